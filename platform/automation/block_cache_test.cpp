// The per-thread cache under BSTRs and SAFEARRAYs: freed blocks come back for any size of their
// class, each thread keeps its own within the limit, and (with AddressSanitizer) a block freed
// twice or used after it was freed is still caught.
#include "platform/automation/block_cache.h"

#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace automation_detail;

TEST(BlockCache, FreedBlockServesAnySizeOfItsClass) {
  if (!BlockCacheEnabled()) GTEST_SKIP() << "VANTORO_NO_BLOCK_CACHE is set";
  for (size_t cls = 0; cls < kBlockClasses; ++cls) {
    const size_t smallest = cls * kBlockClassBytes + 1;
    const size_t largest = (cls + 1) * kBlockClassBytes;
    void* first = AllocateBlock(smallest);
    ASSERT_NE(first, nullptr) << "class of " << largest;
    std::memset(first, 0xA5, smallest);
    const size_t before = CachedBlockBytes();
    FreeBlock(first, smallest);
    EXPECT_EQ(CachedBlockBytes(), before + largest + kBlockOverheadBytes) << "class of " << largest;
    void* again = AllocateBlock(largest);
    EXPECT_EQ(again, first) << "class of " << largest;
    EXPECT_EQ(CachedBlockBytes(), before) << "class of " << largest;
    // The whole class size is usable (AddressSanitizer checks the writes).
    std::memset(again, 0x5A, largest);
    FreeBlock(again, largest);
  }
}

TEST(BlockCache, LargerBlocksAreNotKept) {
  const size_t before = CachedBlockBytes();
  void* block = AllocateBlock(kMaxCachedBlock + 1);
  ASSERT_NE(block, nullptr);
  std::memset(block, 1, kMaxCachedBlock + 1);
  FreeBlock(block, kMaxCachedBlock + 1);
  EXPECT_EQ(CachedBlockBytes(), before);
}

TEST(BlockCache, AThreadKeepsNoMoreThanTheLimit) {
  if (!BlockCacheEnabled()) GTEST_SKIP() << "VANTORO_NO_BLOCK_CACHE is set";
  // On a thread of its own, so the test starts from an empty cache and leaves none behind.
  std::thread([] {
    const size_t cost = CachedCost(kMaxCachedBlock);
    std::vector<void*> blocks(kMaxCachedBytes / cost + 100);
    for (void*& b : blocks) b = AllocateBlock(kMaxCachedBlock);
    for (void* b : blocks) FreeBlock(b, kMaxCachedBlock);
    EXPECT_LE(CachedBlockBytes(), kMaxCachedBytes);
    EXPECT_GT(CachedBlockBytes(), kMaxCachedBytes - cost);
  }).join();
}

TEST(BlockCache, BlockFreedOnAnotherThreadJoinsThatThreadsCache) {
  if (!BlockCacheEnabled()) GTEST_SKIP() << "VANTORO_NO_BLOCK_CACHE is set";
  void* block = AllocateBlock(40);
  const size_t mine = CachedBlockBytes();
  size_t theirs = 0;
  std::thread([&] {
    FreeBlock(block, 40);
    theirs = CachedBlockBytes();
  }).join();
  // The other thread's cache went back to malloc as it ended (the leak check sees it).
  EXPECT_EQ(theirs, CachedCost(40));
  EXPECT_EQ(CachedBlockBytes(), mine);
}

#ifdef VANTORO_ASAN
TEST(BlockCacheDeathTest, BlockFreedTwiceAborts) {
  EXPECT_DEATH(
      {
        void* block = AllocateBlock(24);
        FreeBlock(block, 24);
        FreeBlock(block, 24);
      },
      "given back twice");
}

TEST(BlockCacheDeathTest, UseOfACachedBlockIsReported) {
  EXPECT_DEATH(
      {
        auto* block = static_cast<volatile char*>(AllocateBlock(24));
        FreeBlock(const_cast<char*>(block), 24);
        block[3] = 1;
      },
      "use-after-poison");
}
#endif

}  // namespace
