/*
 * Builds and takes apart the frames of the byte stream: a header with length, kind and flags, then
 * the body. Received bytes go into FrameAssembler with Append, in pieces of any size, and come out
 * of Next as whole frames. One Append may complete several frames, so Next is called until it
 * returns kNeedMore. Small bodies are collected in buf_, while a large unfinished one is gathered
 * directly in body_.
 */
#include "platform/rpc/internal/frame.h"

#include <algorithm>
#include <cstring>

#include "platform/rpc/internal/wire_buffer.h"

namespace rpc {

namespace {

void WriteHeader(uint8_t* out, FrameKind kind, uint32_t length, uint8_t flags = 0) {
  // The length is written lowest byte first: 300 becomes 44, 1, 0, 0. The last two bytes must be
  // zero, as Next refuses anything else.
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(length >> (8 * i));
  out[4] = static_cast<uint8_t>(kind);
  out[5] = flags;
  out[6] = 0;
  out[7] = 0;
}

// A new FrameKind outside 1 to 8 is refused until this range grows.
bool KnownKind(uint8_t kind) { return kind >= 1 && kind <= 8; }

// Only a reply continues into more frames, and only its MORE frames end or abandon it.
bool FlagsAllowed(uint8_t kind, uint8_t flags) {
  if (flags == 0) return true;
  if (kind == static_cast<uint8_t>(FrameKind::kReply)) return flags == kFrameContinued;
  if (kind == static_cast<uint8_t>(FrameKind::kMore)) return flags == kFrameContinued || flags == kFrameAbandoned;
  return false;
}

}  // namespace

std::vector<uint8_t> EncodeFrame(FrameKind kind, std::span<const uint8_t> body) {
  std::vector<uint8_t> out(kFrameHeaderSize + body.size());
  WriteHeader(out.data(), kind, static_cast<uint32_t>(body.size()));
  if (!body.empty()) std::memcpy(out.data() + kFrameHeaderSize, body.data(), body.size());
  return out;
}

// The caller has left kFrameHeaderSize bytes free at the front; a shorter buffer would make the
// length wrap.
void FinishFrameInPlace(FrameKind kind, std::vector<uint8_t>* bytes, uint8_t flags) {
  WriteHeader(bytes->data(), kind, static_cast<uint32_t>(bytes->size() - kFrameHeaderSize), flags);
}

const char* FrameKindName(FrameKind kind) {
  switch (kind) {
    case FrameKind::kHello: return "HELLO";
    case FrameKind::kCall: return "CALL";
    case FrameKind::kReply: return "REPLY";
    case FrameKind::kRelease: return "RELEASE";
    case FrameKind::kPing: return "PING";
    case FrameKind::kPong: return "PONG";
    case FrameKind::kGoodbye: return "GOODBYE";
    case FrameKind::kMore: return "MORE";
  }
  return "?";
}

void FrameAssembler::Append(std::span<const uint8_t> bytes) {
  if (inBody_) {
    // Takes no more than the body lacks. If 10 bytes are missing and 25 arrive, 10 complete the
    // body and 15 start the next frame in buf_.
    size_t take = std::min(bytes.size(), bodyLength_ - body_.body.size());
    body_.body.insert(body_.body.end(), bytes.begin(), bytes.begin() + static_cast<long>(take));
    bytes = bytes.subspan(take);
    if (bytes.empty()) return;
  }
  if (start_ > 0 && start_ == buf_.size()) {
    buf_.clear();
    start_ = 0;
  }
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

FrameAssembler::Status FrameAssembler::Next(Frame* frame) {
  // An error is final: the stream has lost its frame boundaries, so nothing after it can be read.
  if (!error_.empty()) return Status::kError;
  if (inBody_) {
    if (body_.body.size() < bodyLength_) return Status::kNeedMore;
    inBody_ = false;
    frame->kind = body_.kind;
    frame->flags = bodyFlags_;
    frame->body = std::move(body_.body);
    body_.body = {};
    return Status::kFrame;
  }
  size_t have = buf_.size() - start_;
  if (have < kFrameHeaderSize) return Status::kNeedMore;
  const uint8_t* h = buf_.data() + start_;
  uint32_t length = static_cast<uint32_t>(h[0]) | (static_cast<uint32_t>(h[1]) << 8) |
                    (static_cast<uint32_t>(h[2]) << 16) | (static_cast<uint32_t>(h[3]) << 24);
  if (!KnownKind(h[4])) {
    error_ = "unknown frame kind " + std::to_string(h[4]);
    return Status::kError;
  }
  if (!FlagsAllowed(h[4], h[5]) || h[6] != 0 || h[7] != 0) {
    error_ = "non-zero frame flags";
    return Status::kError;
  }
  if (length > kMaxFrameBody) {
    error_ = "frame of " + std::to_string(length) + " bytes exceeds the limit";
    return Status::kError;
  }
  // have is at least the header size here, so the subtraction cannot wrap.
  if (have - kFrameHeaderSize < length) {
    if (length < kDirectBodyBytes) return Status::kNeedMore;
    // The rest of this body goes straight into its own buffer as it arrives. Its room is only
    // reserved, so a header that announces more than ever comes costs no written memory.
    inBody_ = true;
    bodyLength_ = length;
    body_.kind = static_cast<FrameKind>(h[4]);
    bodyFlags_ = h[5];
    body_.body = TakeSpareBuffer(length);
    body_.body.clear();
    body_.body.reserve(length);
    // Everything after the header belongs to this body, because less than length has arrived. h
    // points into buf_, so the copy must come before the clear.
    body_.body.insert(body_.body.end(), h + kFrameHeaderSize, static_cast<const uint8_t*>(buf_.data() + buf_.size()));
    buf_.clear();
    start_ = 0;
    return Status::kNeedMore;
  }
  frame->kind = static_cast<FrameKind>(h[4]);
  frame->flags = h[5];
  if (length >= kMinSpareBytes) frame->body = TakeSpareBuffer(length);
  frame->body.assign(h + kFrameHeaderSize, h + kFrameHeaderSize + length);
  start_ += kFrameHeaderSize + length;
  // Keep the buffer from growing without bound when frames trickle in.
  if (start_ > 1 << 20 && start_ * 2 > buf_.size()) {
    // Erased only once over 1 MiB is consumed and makes up more than half the buffer, so fewer
    // bytes are moved than were read.
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<long>(start_));
    start_ = 0;
  }
  return Status::kFrame;
}

}  // namespace rpc
