// The chunks inside the TLS stream.
#include "platform/remote/tls_chunk.h"

#include <gtest/gtest.h>

namespace remote {
namespace {

// Takes ints so that characters and values above 127 can stand in one list without narrowing
// errors.
std::vector<uint8_t> Bytes(std::initializer_list<int> values) {
  std::vector<uint8_t> out;
  for (int v : values) out.push_back(static_cast<uint8_t>(v));
  return out;
}

TEST(TlsChunk, EncodingIsKindThenLittleEndianLength) {
  const std::vector<uint8_t> body = {'a', 'b', 'c'};
  EXPECT_EQ(EncodeChunk(ChunkKind::kData, body), Bytes({1, 3, 0, 0, 0, 'a', 'b', 'c'}));
  EXPECT_EQ(EncodeChunk(ChunkKind::kPing), Bytes({2, 0, 0, 0, 0}));
}

// Sends four chunks through a fresh reader for each step size; the result must not depend on where
// the cuts fall, even inside a header.
TEST(TlsChunk, ReadsEveryChunkWhateverTheSplit) {
  std::vector<uint8_t> stream;
  const std::string route = "activation";
  AppendChunk(&stream, ChunkKind::kOpen, {reinterpret_cast<const uint8_t*>(route.data()), route.size()});
  AppendChunk(&stream, ChunkKind::kPing, {});
  // Large enough to pass the reader's 64 KiB compaction mark: with step 3, the DATA chunk ends at
  // byte 70025 when 70026 have arrived, so the next Append moves one leftover byte to the front.
  std::vector<uint8_t> big(70000, 0x5A);
  AppendChunk(&stream, ChunkKind::kData, big);
  // The HRESULT 0x80070005 (E_ACCESSDENIED) in little-endian order.
  AppendChunk(&stream, ChunkKind::kRefuse, Bytes({5, 0, 7, 0x80}));
  for (size_t step : {size_t{1}, size_t{3}, size_t{4096}, stream.size()}) {
    ChunkReader reader;
    std::vector<Chunk> chunks;
    std::string why;
    for (size_t i = 0; i < stream.size(); i += step) {
      reader.Append({stream.data() + i, std::min(step, stream.size() - i)});
      Chunk c;
      ChunkReader::Status s;
      while ((s = reader.Next(&c, &why)) == ChunkReader::Status::kChunk) chunks.push_back(c);
      // After each piece the reader must be waiting for more; kMalformed would also end the loop
      // above.
      ASSERT_EQ(s, ChunkReader::Status::kNeedMore) << "step " << step << ": " << why;
    }
    ASSERT_EQ(chunks.size(), 4u) << "step " << step;
    EXPECT_EQ(chunks[0].kind, ChunkKind::kOpen);
    EXPECT_EQ(std::string(chunks[0].body.begin(), chunks[0].body.end()), route);
    EXPECT_EQ(chunks[1].kind, ChunkKind::kPing);
    EXPECT_EQ(chunks[2].body, big);
    EXPECT_EQ(chunks[3].body, Bytes({5, 0, 7, 0x80}));
    EXPECT_EQ(reader.buffered(), 0u);
  }
}

// Each row is a bare five-byte header. The lengths are little-endian: 1, 0, 0x10, 0 is 1 + 16 *
// 65536 = 1048577, one over kMaxDataBody, and 1, 1, 0, 0 is 257, one over kMaxRouteLength.
TEST(TlsChunk, MalformedHeadersTable) {
  struct Row {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string why;
  } rows[] = {
      {"kind zero", Bytes({0, 0, 0, 0, 0}), "unknown chunk kind 0"},
      {"kind seven", Bytes({7, 0, 0, 0, 0}), "unknown chunk kind 7"},
      {"empty data", Bytes({1, 0, 0, 0, 0}), "DATA chunk of 0 bytes"},
      {"data over the limit", Bytes({1, 1, 0, 0x10, 0}), "DATA chunk of 1048577 bytes"},
      {"huge length", Bytes({1, 0xFF, 0xFF, 0xFF, 0xFF}), "DATA chunk of 4294967295 bytes"},
      {"ping with body", Bytes({2, 1, 0, 0, 0}), "PING chunk with a body"},
      {"empty route", Bytes({4, 0, 0, 0, 0}), "OPEN chunk of 0 bytes"},
      {"route too long", Bytes({4, 1, 1, 0, 0}), "OPEN chunk of 257 bytes"},
      {"refuse of two bytes", Bytes({6, 2, 0, 0, 0}), "REFUSE chunk of 2 bytes"},
  };
  for (const Row& row : rows) {
    ChunkReader reader;
    reader.Append(row.bytes);
    Chunk c;
    std::string why;
    // The header alone decides: no body has to arrive for the verdict.
    EXPECT_EQ(reader.Next(&c, &why), ChunkReader::Status::kMalformed) << row.name;
    EXPECT_EQ(why, row.why) << row.name;
    // A valid chunk appended afterwards must not revive the reader, since Append drops it.
    reader.Append(EncodeChunk(ChunkKind::kPing));
    EXPECT_EQ(reader.Next(&c, &why), ChunkReader::Status::kMalformed) << row.name << ": stays malformed";
  }
}

}  // namespace
}  // namespace remote
