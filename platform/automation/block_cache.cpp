#include "platform/automation/block_cache.h"

#include <cstdio>
#include <cstdlib>

#ifdef VANTORO_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace automation_detail {

thread_local constinit ThreadBlockCache t_blockCache{};

namespace {

size_t ClassOf(size_t bytes) { return (bytes - 1) / kBlockClassBytes; }
size_t ClassBytes(size_t cls) { return (cls + 1) * kBlockClassBytes; }

void Poison(const void* p, size_t n) {
#ifdef VANTORO_ASAN
  ASAN_POISON_MEMORY_REGION(p, n);
#else
  (void)p;
  (void)n;
#endif
}

void Unpoison(const void* p, size_t n) {
#ifdef VANTORO_ASAN
  ASAN_UNPOISON_MEMORY_REGION(p, n);
#else
  (void)p;
  (void)n;
#endif
}

bool IsPoisoned(const void* p) {
#ifdef VANTORO_ASAN
  return __asan_address_is_poisoned(p) != 0;
#else
  (void)p;
  return false;
#endif
}

// Gives the thread's cache back to malloc as the thread ends; from then on blocks go straight
// to free().
struct Drain {
  ~Drain() {
    ThreadBlockCache& cache = t_blockCache;
    cache.mode = ThreadBlockCache::kOff;
    for (size_t c = 0; c < kBlockClasses; ++c) {
      BlockStack& stack = cache.classes[c];
      for (uint32_t i = 0; i < stack.count; ++i) {
        Unpoison(stack.items[i], ClassBytes(c));
        std::free(stack.items[i]);
      }
      std::free(stack.items);
      stack = BlockStack{};
    }
    cache.bytes = 0;
  }
};

bool ReadEnabled() {
  const char* off = std::getenv("VANTORO_NO_BLOCK_CACHE");
  return !(off && *off);
}

// Decides, on a thread's first freed block, whether the thread caches.
void StartThread() {
  if (!BlockCacheEnabled()) {
    t_blockCache.mode = ThreadBlockCache::kOff;
    return;
  }
  thread_local Drain drain;
  (void)drain;
  t_blockCache.mode = ThreadBlockCache::kCaching;
}

// Room for one more pointer on the stack; false when there is no memory for it.
bool MakeRoom(BlockStack* stack) {
  if (stack->count < stack->capacity) return true;
  const uint32_t capacity = stack->capacity ? stack->capacity * 2 : 256;
  void* items = std::realloc(stack->items, capacity * sizeof(void*));
  if (!items) return false;
  stack->items = static_cast<void**>(items);
  stack->capacity = capacity;
  return true;
}

}  // namespace

bool BlockCacheEnabled() {
  static const bool enabled = ReadEnabled();
  return enabled;
}

void* AllocateBlockSlow(size_t bytes) {
  if (bytes == 0) bytes = 1;
  if (bytes > kMaxCachedBlock || !BlockCacheEnabled()) return std::malloc(bytes);
  const size_t cls = ClassOf(bytes);
  ThreadBlockCache& cache = t_blockCache;
  BlockStack& stack = cache.classes[cls];
  if (stack.count > 0) {
    void* block = stack.items[--stack.count];
    cache.bytes -= CachedCost(bytes);
    Unpoison(block, bytes);
    return block;
  }
  // Every block of a class has the class's size, so any request of the class may reuse it.
  void* block = std::malloc(ClassBytes(cls));
  if (block) Poison(static_cast<char*>(block) + bytes, ClassBytes(cls) - bytes);
  return block;
}

void FreeBlockSlow(void* block, size_t bytes) {
  if (!block) return;
  if (bytes == 0) bytes = 1;
  if (bytes > kMaxCachedBlock || !BlockCacheEnabled()) return std::free(block);
  const size_t cls = ClassOf(bytes);
  if (IsPoisoned(block)) {
    std::fprintf(stderr, "block cache: block %p given back twice\n", block);
    std::abort();
  }
  ThreadBlockCache& cache = t_blockCache;
  if (cache.mode == ThreadBlockCache::kUnknown) StartThread();
  BlockStack& stack = cache.classes[cls];
  if (cache.mode != ThreadBlockCache::kCaching || cache.bytes + CachedCost(bytes) > kMaxCachedBytes ||
      !MakeRoom(&stack)) {
    Unpoison(block, ClassBytes(cls));
    return std::free(block);
  }
  stack.items[stack.count++] = block;
  cache.bytes += CachedCost(bytes);
  Poison(block, ClassBytes(cls));
}

}  // namespace automation_detail
