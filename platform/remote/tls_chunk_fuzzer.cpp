// Fuzz target of the chunk reader: any bytes, in any split, end in chunks, a wait for more or a
// verdict of malformed data, never in a crash or an unbounded buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/remote/tls_chunk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  remote::ChunkReader reader;
  // The first byte chooses how the rest is split, as a socket might deliver it.
  const size_t step = size > 0 ? 1 + data[0] % 64 : 1;
  remote::Chunk chunk;
  std::string why;
  for (size_t i = size > 0 ? 1 : 0; i < size; i += step) {
    const size_t n = step < size - i ? step : size - i;
    reader.Append({data + i, n});
    for (;;) {
      auto status = reader.Next(&chunk, &why);
      if (status != remote::ChunkReader::Status::kChunk) break;
      if (chunk.body.size() > remote::kMaxDataBody) std::abort();
    }
    if (reader.buffered() > remote::kChunkHeaderSize + remote::kMaxDataBody + 64) std::abort();
  }
  return 0;
}
