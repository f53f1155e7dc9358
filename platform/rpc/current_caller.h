// Who is calling: the caller of the incoming call the current thread serves, as the connection
// that delivered the call knows it. A server records it (the movement journal) or decides on it.
//
// Each connection carries the caller its transport admitted: a link that the server's process
// accepted from another machine names the account of the peer's certificate and the peer's
// machine; a connection over the apartment's Unix socket is local and names nobody. While a call
// is served its caller is on the thread's stack, so nested calls (a sink's call back inside a
// broadcast, a chain through another apartment) each see their own caller, and the serving call
// sees its own again once they have returned.
#pragma once

#include <optional>
#include <string>

namespace rpc {

struct Caller {
  std::string account;  // as remote.conf names it
  std::string machine;  // the peer's machine: its address when the link gives no name
};

// The caller of the innermost call this thread serves; nothing for a local caller and outside
// any served call.
std::optional<Caller> CurrentCaller();

// Puts caller (null: a local one) on the thread's stack for its lifetime. The channel makes one
// around every call it serves; caller must outlive the scope.
class CallerScope {
 public:
  explicit CallerScope(const Caller* caller);
  ~CallerScope();
  CallerScope(const CallerScope&) = delete;
  CallerScope& operator=(const CallerScope&) = delete;
};

}  // namespace rpc
