// The chunks that a TLS link carries inside its encrypted stream (docs/remote.md, "The link"):
// a 5-byte header, kind u8 and body length u32 little-endian, then the body.
//
//   1 DATA     the byte stream of the RPC connection (1 to kMaxDataBody bytes)
//   2 PING     keep-alive probe (empty); answered by PONG
//   3 PONG     (empty)
//   4 OPEN     client to machine, once, first: the route, UTF-8 (1 to kMaxRouteLength bytes)
//   5 WELCOME  machine to client, once, first: the route is open (empty)
//   6 REFUSE   machine to client, once, first and last: i32 HRESULT little-endian
//
// The reader checks every header before it waits for a body, so a peer cannot make it buffer
// more than one maximal chunk. Value types; no threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace remote {

enum class ChunkKind : uint8_t { kData = 1, kPing = 2, kPong = 3, kOpen = 4, kWelcome = 5, kRefuse = 6 };

inline constexpr size_t kChunkHeaderSize = 5;
inline constexpr size_t kMaxDataBody = 1 << 20;
inline constexpr size_t kMaxRouteLength = 256;

struct Chunk {
  ChunkKind kind = ChunkKind::kData;
  std::vector<uint8_t> body;
};

// Appends one encoded chunk to out. A DATA body must be 1 to kMaxDataBody bytes.
void AppendChunk(std::vector<uint8_t>* out, ChunkKind kind, std::span<const uint8_t> body);
std::vector<uint8_t> EncodeChunk(ChunkKind kind, std::span<const uint8_t> body = {});

const char* ChunkKindName(ChunkKind kind);

class ChunkReader {
 public:
  enum class Status { kChunk, kNeedMore, kMalformed };

  void Append(std::span<const uint8_t> bytes);
  // The next complete chunk into *out; kMalformed (with the reason in *why) for an unknown kind or
  // a body length the kind does not allow. After kMalformed the reader stays malformed.
  Status Next(Chunk* out, std::string* why);
  size_t buffered() const { return buffer_.size() - offset_; }

 private:
  std::vector<uint8_t> buffer_;
  size_t offset_ = 0;
  bool malformed_ = false;
  std::string reason_;
};

}  // namespace remote
