/*
 * Encodes chunks into a byte vector and parses them back out of a stream that arrives in arbitrary
 * pieces. A caller feeds received bytes to Append, then calls Next until it stops returning
 * kChunk. Next judges each header through Allowed, which holds the length limits; encoding leaves
 * those limits to the caller. The first bad header is final: its reason is kept, and later bytes
 * are ignored.
 */
#include "platform/remote/tls_chunk.h"

namespace remote {

namespace {

// The body lengths each kind allows; false for an unknown kind.
bool Allowed(uint8_t kind, uint32_t length, std::string* why) {
  // A value outside the enum matches no case and ends at the unknown-kind message, so the cast
  // needs no range check first.
  switch (static_cast<ChunkKind>(kind)) {
    case ChunkKind::kData:
      if (length >= 1 && length <= kMaxDataBody) return true;
      *why = "DATA chunk of " + std::to_string(length) + " bytes";
      return false;
    case ChunkKind::kPing:
    case ChunkKind::kPong:
    case ChunkKind::kWelcome:
      if (length == 0) return true;
      *why = std::string(ChunkKindName(static_cast<ChunkKind>(kind))) + " chunk with a body";
      return false;
    case ChunkKind::kOpen:
      if (length >= 1 && length <= kMaxRouteLength) return true;
      *why = "OPEN chunk of " + std::to_string(length) + " bytes";
      return false;
    case ChunkKind::kRefuse:
      if (length == 4) return true;
      *why = "REFUSE chunk of " + std::to_string(length) + " bytes";
      return false;
  }
  *why = "unknown chunk kind " + std::to_string(kind);
  return false;
}

}  // namespace

const char* ChunkKindName(ChunkKind kind) {
  switch (kind) {
    case ChunkKind::kData: return "DATA";
    case ChunkKind::kPing: return "PING";
    case ChunkKind::kPong: return "PONG";
    case ChunkKind::kOpen: return "OPEN";
    case ChunkKind::kWelcome: return "WELCOME";
    case ChunkKind::kRefuse: return "REFUSE";
  }
  return "?";
}

void AppendChunk(std::vector<uint8_t>* out, ChunkKind kind, std::span<const uint8_t> body) {
  const uint32_t length = static_cast<uint32_t>(body.size());
  out->push_back(static_cast<uint8_t>(kind));
  // Least significant byte first: a body of 70000 bytes (0x11170) has the length bytes 0x70 0x11
  // 0x01 0x00.
  for (int shift = 0; shift < 32; shift += 8) out->push_back(static_cast<uint8_t>(length >> shift));
  out->insert(out->end(), body.begin(), body.end());
}

std::vector<uint8_t> EncodeChunk(ChunkKind kind, std::span<const uint8_t> body) {
  std::vector<uint8_t> out;
  out.reserve(kChunkHeaderSize + body.size());
  AppendChunk(&out, kind, body);
  return out;
}

void ChunkReader::Append(std::span<const uint8_t> bytes) {
  if (malformed_) return;
  // Consumed bytes are dropped before the buffer grows, so it holds at most one chunk plus what
  // arrived with it.
  if (offset_ > 0 && (offset_ == buffer_.size() || offset_ >= 64 * 1024)) {
    // Waiting until offset_ reaches the end or 64 KiB avoids moving the tail for each small chunk.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(offset_));
    offset_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

ChunkReader::Status ChunkReader::Next(Chunk* out, std::string* why) {
  if (malformed_) {
    *why = reason_;
    return Status::kMalformed;
  }
  if (buffered() < kChunkHeaderSize) return Status::kNeedMore;
  const uint8_t* p = buffer_.data() + offset_;
  const uint32_t length = static_cast<uint32_t>(p[1]) | static_cast<uint32_t>(p[2]) << 8 |
                          static_cast<uint32_t>(p[3]) << 16 | static_cast<uint32_t>(p[4]) << 24;
  if (!Allowed(p[0], length, &reason_)) {
    malformed_ = true;
    buffer_.clear();
    offset_ = 0;
    *why = reason_;
    return Status::kMalformed;
  }
  // Nothing is consumed here: offset_ still points at the header, which the next call parses
  // again.
  if (buffered() < kChunkHeaderSize + length) return Status::kNeedMore;
  out->kind = static_cast<ChunkKind>(p[0]);
  // p points into buffer_, so the body is copied out; a later Append may move or erase those
  // bytes.
  out->body.assign(p + kChunkHeaderSize, p + kChunkHeaderSize + length);
  offset_ += kChunkHeaderSize + length;
  return Status::kChunk;
}

}  // namespace remote
