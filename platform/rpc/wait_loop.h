// CallWait: where an outgoing call waits for its reply.
//
// Two ways to wait, with the same promises: incoming calls are served while the call waits (to
// any depth), no user input reaches a window, the wait ends at its deadline, and at once when it
// is woken (a reply, or the connection's end). Each outgoing call has its own CallWait, so
// nested calls complete inside out: an outer call whose reply has arrived returns only after the
// inner calls that were started on top of it have returned. Neither polls: each sleeps until
// something arrives.
//
//   - Run: a nested event loop with QEventLoop::ExcludeUserInputEvents, which also runs timers
//     and paints. Used by waits that are not on a connection's descriptor.
//   - RunOn: a call on a connection whose transport has a descriptor blocks in one poll on that
//     descriptor and on whatever else may bring an incoming call (the apartment's other
//     connections and its listening socket, and the display connection of a program with
//     windows on a display, once one is registered; windows offscreen have none). What the own descriptor is ready for is handled in the
//     same pass, so a reply is read as the poll returns, with no timer and no wake-up of the
//     event loop. Anything else that is ready gets one pass of the event loop (without user
//     input), as does work the channel put off to the loop (held calls). So that timers are not
//     starved during a long wait, the poll also gives the event loop a pass every
//     kEventLoopSliceMs. When the own connection is the only one that can bring a call (no
//     other connection, no display, only listening sockets besides) and its transport offers
//     it, the wait skips the poll and sleeps in the read itself, bounded by the slice: a round
//     trip is then one write and one read. Listening sockets and timers get their event loop
//     pass once a slice, whether the slice passed idle or busy with incoming calls.
//     When something that may re-enter has no descriptor (a transport
//     without one, or windows without a registered display connection), the wait is Run's.
#pragma once

#include <QEventLoop>
#include <functional>
#include <optional>
#include <vector>

namespace rpc {

class Transport;

// What besides the own connection may bring an incoming call during a wait.
struct WaitSources {
  struct Descriptor {
    int fd;
    bool write;  // bytes queued for it: its writing is due too
    // A listening socket: what it brings (a new connection, whose calls come after its HELLO)
    // may wait for the next slice, so it does not keep a wait from blocking in its own read.
    bool listener = false;
  };
  std::vector<Descriptor> descriptors;
  // Something that may bring one has no descriptor: only the event loop can wait on it.
  bool opaque = false;
  // Another connection holds input already taken from its descriptor: the event loop gets a
  // pass before the wait sleeps.
  bool pending = false;
};

class CallWait {
 public:
  // While a poll-based wait sleeps this long without anything arriving, the event loop gets a
  // pass (timers, deferred deletes).
  static constexpr int kEventLoopSliceMs = 25;

  CallWait() = default;
  CallWait(const CallWait&) = delete;
  CallWait& operator=(const CallWait&) = delete;

  // Runs the nested loop until Wake() or until timeoutMs have passed. True when woken.
  bool Run(int timeoutMs);
  // Waits on own's descriptor (see above) until Wake() or until timeoutMs have passed; others
  // fills in the rest of what may re-enter, asked again on every pass. True when woken.
  bool RunOn(Transport* own, int timeoutMs, const std::function<void(WaitSources*)>& others);
  // Ends the wait; callable before Run (then Run returns at once) or from inside the wait, on the
  // wait's thread.
  void Wake();

  // Number of calls now waiting on this thread.
  static int Depth();

  // The display connection's descriptor of a program with windows (-1: none registered). While
  // windows on a display exist without one, waits run the event loop.
  static void SetDisplayDescriptor(int fd);
  // Called by the channel when it hands work to the event loop (a zero timer) that a waiting
  // call must not sit on: the next pass of a poll-based wait runs the loop once.
  static void NoteDeferredWork();

 private:
  // Made only by Run: a wait on a socket needs no loop object.
  std::optional<QEventLoop> loop_;
  bool woken_ = false;
};

}  // namespace rpc
