// Frames: the 8-byte header and body that every message of a connection travels in, and the
// assembler that cuts a byte stream into frames (docs/wire-protocol.md, "Framing").
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <vector>

namespace rpc {

enum class FrameKind : uint8_t {
  kHello = 1,
  kCall = 2,
  kReply = 3,
  kRelease = 4,
  kPing = 5,
  kPong = 6,
  kGoodbye = 7,
  // The rest of a reply that travels in several frames (docs/wire-protocol.md).
  kMore = 8,
};

// Frame flags: more frames of this message follow; the message is abandoned (MORE only).
inline constexpr uint8_t kFrameContinued = 1;
inline constexpr uint8_t kFrameAbandoned = 2;

inline constexpr size_t kFrameHeaderSize = 8;
inline constexpr uint32_t kMaxFrameBody = 64u * 1024u * 1024u;

struct Frame {
  FrameKind kind = FrameKind::kHello;
  uint8_t flags = 0;
  std::vector<uint8_t> body;
};

// The header and body of one frame, ready to send.
std::vector<uint8_t> EncodeFrame(FrameKind kind, std::span<const uint8_t> body);
// Appends the frame header in front of a body that was written with kFrameHeaderSize bytes of
// room at its start (avoids copying large bodies).
void FinishFrameInPlace(FrameKind kind, std::vector<uint8_t>* bytesWithRoom, uint8_t flags = 0);

const char* FrameKindName(FrameKind kind);

// Cuts a byte stream into frames. Not thread-safe; one per connection.
//
// Small frames are cut out of one buffer. The body of a large frame that has not arrived whole
// is copied straight into a buffer of its own as its bytes come (one copy instead of two, and no
// buffer that grows by doubling); that buffer becomes the frame's body.
class FrameAssembler {
 public:
  enum class Status { kNeedMore, kFrame, kError };

  // A body this large that is still incomplete gets its own buffer.
  static constexpr size_t kDirectBodyBytes = 64u * 1024u;

  void Append(std::span<const uint8_t> bytes);
  // Takes the next complete frame. kError is final: the stream cannot be resynchronised, and
  // error() says why.
  Status Next(Frame* frame);
  const std::string& error() const { return error_; }
  // Bytes received and not yet handed out as frames.
  size_t buffered() const { return buf_.size() - start_ + (inBody_ ? kFrameHeaderSize + body_.body.size() : 0); }

 private:
  std::vector<uint8_t> buf_;
  size_t start_ = 0;
  // The large frame being received, while inBody_; bodyLength_ is its whole length.
  bool inBody_ = false;
  Frame body_;
  uint8_t bodyFlags_ = 0;
  size_t bodyLength_ = 0;
  std::string error_;
};

}  // namespace rpc
