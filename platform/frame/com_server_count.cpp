/*
 * Keeps the process-wide object count as one atomic number and reports each accepted change to an
 * optional hook.
 */
#include "platform/frame/com_server_count.h"

#include <atomic>

namespace {

std::atomic<LONG> g_objectCount{0};
std::atomic<ComServerCountHook> g_hook{nullptr};

}  // namespace

LONG CountComServerObject(TObjectCountChange change) {
  LONG count;
  if (change == TObjectCountChange::Created) {
    count = g_objectCount.fetch_add(1) + 1;
  } else {
    LONG current = g_objectCount.load();
    // A failed exchange reloads current, so the zero check is repeated on the fresh value; a plain
    // fetch_sub could pass below zero.
    do {
      if (current <= 0) return 0;
    } while (!g_objectCount.compare_exchange_weak(current, current - 1));
    count = current - 1;
  }
  if (ComServerCountHook hook = g_hook.load()) hook(count);
  return count;
}

LONG ComServerObjectCount() { return g_objectCount.load(); }

ComServerCountHook SetComServerCountHook(ComServerCountHook hook) { return g_hook.exchange(hook); }
