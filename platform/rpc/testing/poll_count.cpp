#include "platform/rpc/testing/poll_count.h"

#include <atomic>
#include <dlfcn.h>

namespace {
std::atomic<uint64_t> g_polls{0};
}

// Declared without <poll.h>: a fortified build makes that header's poll an inline wrapper, which
// this definition would clash with. The C linkage matches the C library's symbol.
extern "C" int poll(void* fds, unsigned long count, int timeoutMs) {
  using Poll = int (*)(void*, unsigned long, int);
  static const Poll real = reinterpret_cast<Poll>(::dlsym(RTLD_NEXT, "poll"));
  g_polls.fetch_add(1, std::memory_order_relaxed);
  return real(fds, count, timeoutMs);
}

namespace rpc::testing {

uint64_t PollsMade() { return g_polls.load(std::memory_order_relaxed); }

}  // namespace rpc::testing
