/*
 * Keeps a per-thread stack of callers that CallerScope pushes and pops, and reads its top; null
 * entries and empty accounts both count as local, giving nullopt.
 */
#include "platform/rpc/current_caller.h"

#include <vector>

namespace rpc {

namespace {

std::vector<const Caller*>& Stack() {
  thread_local std::vector<const Caller*> stack;
  return stack;
}

}  // namespace

std::optional<Caller> CurrentCaller() {
  const std::vector<const Caller*>& stack = Stack();
  if (stack.empty() || !stack.back() || stack.back()->account.empty()) return std::nullopt;
  return *stack.back();
}

CallerScope::CallerScope(const Caller* caller) { Stack().push_back(caller); }

CallerScope::~CallerScope() { Stack().pop_back(); }

}  // namespace rpc
