// Internal header, not API: the memory under BSTRs and SAFEARRAYs.
//
// A transfer of many rows makes tens of thousands of small strings and arrays in one burst and
// frees them in the next; malloc serves such bursts slowly (glibc merges its small free blocks
// whenever a large block comes or goes, and the rows then come out of the merged ones piece by
// piece). So freed blocks of up to kMaxCachedBlock bytes are kept per thread, by size class of
// kBlockClassBytes, and handed out again before malloc is asked. A thread keeps at most
// kMaxCachedBytes; beyond that, and for larger blocks, free() takes them. A block may be freed on
// another thread than the one that made it; it joins that thread's cache. A thread's cache goes
// back to malloc when the thread ends.
//
// Under AddressSanitizer the cached blocks and the unused tail of each block are poisoned, so a
// use after free or an overrun is still reported, and a block given back twice aborts. Setting
// VANTORO_NO_BLOCK_CACHE in the environment (read once per process) sends every block straight
// to malloc and free, for tools that watch the heap themselves.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__SANITIZE_ADDRESS__)
#define VANTORO_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VANTORO_ASAN 1
#endif
#endif

namespace automation_detail {

inline constexpr size_t kBlockClassBytes = 16;
inline constexpr size_t kMaxCachedBlock = 512;
inline constexpr size_t kMaxCachedBytes = 32u * 1024u * 1024u;
inline constexpr size_t kBlockClasses = kMaxCachedBlock / kBlockClassBytes;
// What a kept block costs beyond its class size: malloc's header and rounding, and the cache's
// pointer to it. The limit counts it, so it bounds the memory the cache holds.
inline constexpr size_t kBlockOverheadBytes = 24;

// The bytes a kept block of `bytes` counts against the limit (1 to kMaxCachedBlock bytes).
constexpr size_t CachedCost(size_t bytes) {
  return ((bytes - 1) / kBlockClassBytes + 1) * kBlockClassBytes + kBlockOverheadBytes;
}

// The free blocks of one class, as a stack of pointers rather than a list linked through the
// blocks: a block freed long ago is cold, and taking it must not wait for its memory.
struct BlockStack {
  void** items;
  uint32_t count;
  uint32_t capacity;
};

// One thread's cache. Plain data, so that using it needs no initialisation check.
struct ThreadBlockCache {
  enum Mode : uint8_t { kUnknown, kCaching, kOff };  // kOff: disabled, or the thread is ending
  BlockStack classes[kBlockClasses];
  size_t bytes;
  Mode mode;
};
extern thread_local constinit ThreadBlockCache t_blockCache;

void* AllocateBlockSlow(size_t bytes);
void FreeBlockSlow(void* block, size_t bytes);

// A block of at least `bytes` bytes (at least 1), aligned as malloc aligns; null when out of
// memory. Its contents are undefined.
inline void* AllocateBlock(size_t bytes) {
#ifndef VANTORO_ASAN
  // The common case inline: a block of the class is at hand.
  if (bytes - 1 < kMaxCachedBlock) {
    const size_t cls = (bytes - 1) / kBlockClassBytes;
    BlockStack& stack = t_blockCache.classes[cls];
    if (stack.count > 0) {
      t_blockCache.bytes -= CachedCost(bytes);
      return stack.items[--stack.count];
    }
  }
#endif
  return AllocateBlockSlow(bytes);
}

// Gives back a block of AllocateBlock; `bytes` is the size it was asked with. Null is ignored.
inline void FreeBlock(void* block, size_t bytes) {
#ifndef VANTORO_ASAN
  if (bytes - 1 < kMaxCachedBlock && t_blockCache.mode == ThreadBlockCache::kCaching) {
    const size_t cls = (bytes - 1) / kBlockClassBytes;
    BlockStack& stack = t_blockCache.classes[cls];
    if (block && stack.count < stack.capacity && t_blockCache.bytes + CachedCost(bytes) <= kMaxCachedBytes) {
      stack.items[stack.count++] = block;
      t_blockCache.bytes += CachedCost(bytes);
      return;
    }
  }
#endif
  FreeBlockSlow(block, bytes);
}

// The memory this thread's cache holds, as the limit counts it (for tests).
inline size_t CachedBlockBytes() { return t_blockCache.bytes; }
// Whether blocks are cached at all in this process.
bool BlockCacheEnabled();

}  // namespace automation_detail
