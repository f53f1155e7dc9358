// The spare frame buffers of a thread: a large buffer serves the next large frame, only buffers
// within the bounds are kept, and a writer that grows into one keeps what it wrote (moving once,
// into the largest).
#include "platform/rpc/internal/wire_buffer.h"

#include <gtest/gtest.h>

namespace rpc {
namespace {

void DropSpares() {
  while (TakeSpareBuffer(0).capacity() > 0) {
  }
}

// The writer holds an 8-byte header and then the numbers 0 to count-1.
void ExpectHeaderThenCounting(const WireWriter& w, uint32_t count) {
  ASSERT_EQ(w.size(), 8 + 4 * size_t{count});
  WireReader r(w.bytes());
  ASSERT_TRUE(r.Skip(8));
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t v = 0;
    ASSERT_TRUE(r.U32(&v));
    ASSERT_EQ(v, i);
  }
}

TEST(SpareBuffersTest, ALargeBufferServesTheNextLargeFrame) {
  DropSpares();
  std::vector<uint8_t> buffer(1u << 20, 0xEE);
  const uint8_t* memory = buffer.data();
  RecycleBuffer(std::move(buffer));
  std::vector<uint8_t> spare = TakeSpareBuffer(512u * 1024u);
  EXPECT_EQ(spare.data(), memory);
  EXPECT_EQ(spare.size(), 1u << 20);  // its size and contents stay as they were
  EXPECT_EQ(spare[12345], 0xEE);
  EXPECT_EQ(TakeSpareBuffer(1).capacity(), 0u);  // handed out once only
}

TEST(SpareBuffersTest, OnlyBuffersWithinTheBoundsAreKept) {
  DropSpares();
  RecycleBuffer(std::vector<uint8_t>(kMinSpareBytes - 1));
  RecycleBuffer(std::vector<uint8_t>(kMaxSpareBytes + 1));
  EXPECT_EQ(TakeSpareBuffer(0).capacity(), 0u);

  // Beyond the count, the largest are kept; a frame gets the smallest that holds it.
  const size_t sizes[] = {100000, 300000, 200000};
  static_assert(kMaxSpareBuffers == 2);
  for (size_t size : sizes) RecycleBuffer(std::vector<uint8_t>(size));
  EXPECT_EQ(TakeSpareBuffer(150000).size(), 200000u);
  EXPECT_EQ(TakeSpareBuffer(150000).size(), 300000u);
  EXPECT_EQ(TakeSpareBuffer(0).capacity(), 0u);
}

TEST(SpareBuffersTest, WriterGrowsIntoASpareAndKeepsWhatItWrote) {
  DropSpares();
  std::vector<uint8_t> buffer(1u << 20, 0xEE);
  const uint8_t* memory = buffer.data();
  RecycleBuffer(std::move(buffer));
  WireWriter w;
  w.Restart(8);
  for (uint32_t i = 0; i < 40000; ++i) w.U32(i);
  EXPECT_EQ(w.data(), memory);
  ExpectHeaderThenCounting(w, 40000);
}

TEST(SpareBuffersTest, AGrowingWriterMovesOnceIntoTheLargestSpare) {
  DropSpares();
  std::vector<uint8_t> small(128u * 1024u, 0x11), large(2u << 20, 0x22);
  const uint8_t* largeMemory = large.data();
  RecycleBuffer(std::move(small));
  RecycleBuffer(std::move(large));
  WireWriter w;
  w.Restart(8);
  for (uint32_t i = 0; i < 20000; ++i) w.U32(i);  // past 64 KiB, within the small spare
  EXPECT_EQ(w.data(), largeMemory);
  for (uint32_t i = 20000; i < 400000; ++i) w.U32(i);  // past the small spare: no further move
  EXPECT_EQ(w.data(), largeMemory);
  ExpectHeaderThenCounting(w, 400000);
  // The small spare is still kept for the next frame.
  EXPECT_EQ(TakeSpareBuffer(0).capacity(), 128u * 1024u);
}

}  // namespace
}  // namespace rpc
