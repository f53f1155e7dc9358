// CallWait: the nested event loop in which an outgoing call waits for its reply.
//
// The loop runs on the apartment's thread with QEventLoop::ExcludeUserInputEvents: it serves
// incoming calls (to any depth), delivers replies, runs timers and paints, but keeps user input
// away from windows until the call is over. Each outgoing call has its own CallWait, so nested
// calls complete inside out: an outer call whose reply has arrived returns only after the inner
// calls that were started on top of it have returned. Nothing here polls; the loop sleeps until
// an event arrives.
#pragma once

#include <QEventLoop>

namespace rpc {

class CallWait {
 public:
  CallWait() = default;
  CallWait(const CallWait&) = delete;
  CallWait& operator=(const CallWait&) = delete;

  // Runs the nested loop until Wake() or until timeoutMs have passed. True when woken.
  bool Run(int timeoutMs);
  // Ends the wait; callable before Run (then Run returns at once) or from inside the loop.
  void Wake();

  // Number of calls now waiting on this thread.
  static int Depth();

 private:
  QEventLoop loop_;
  bool woken_ = false;
};

}  // namespace rpc
