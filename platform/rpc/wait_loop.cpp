#include "platform/rpc/wait_loop.h"

#include <QCoreApplication>
#include <QTimer>
#include <QVariant>
#include <cerrno>
#include <chrono>
#include <poll.h>

#include "platform/rpc/transport.h"

namespace rpc {

namespace {
int g_depth = 0;
int g_displayFd = -1;
// Counts the work handed to the event loop; a wait compares it before and after a pass.
uint64_t g_deferred = 0;

struct DepthScope {
  DepthScope() { ++g_depth; }
  ~DepthScope() { --g_depth; }
};

// True when the process has windows on a display (a QGuiApplication on a platform other than the
// display-less ones), whose display connection must be served during a wait. Asked once per
// application: its platform does not change while waits run.
bool HasDisplay() {
  static const QCoreApplication* asked = nullptr;
  static bool display = false;
  QCoreApplication* app = QCoreApplication::instance();
  if (app != asked) {
    asked = app;
    display = false;
    if (app && app->inherits("QGuiApplication")) {
      const QString platform = app->property("platformName").toString();
      display = platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
    }
  }
  return display;
}

// One pass of the event loop, without user input and without blocking.
void EventLoopPass() { QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents); }

// Events posted to this thread (queued calls, zero-time single shots) are delivered in a wait as
// the event loop would deliver them; finding none costs no system call.
void DeliverPosted() { QCoreApplication::sendPostedEvents(); }

// True when nothing but listening sockets may bring work besides the own connection.
bool OnlyListeners(const WaitSources& sources) {
  for (const WaitSources::Descriptor& d : sources.descriptors)
    if (!d.listener) return false;
  return true;
}
}  // namespace

int CallWait::Depth() { return g_depth; }

void CallWait::SetDisplayDescriptor(int fd) { g_displayFd = fd; }

void CallWait::NoteDeferredWork() { ++g_deferred; }

bool CallWait::Run(int timeoutMs) {
  if (woken_) return true;
  bool timedOut = false;
  if (!loop_) loop_.emplace();
  QTimer timer;
  timer.setSingleShot(true);
  timer.setTimerType(Qt::CoarseTimer);
  QObject::connect(&timer, &QTimer::timeout, &*loop_, [&] { timedOut = true; });
  timer.start(timeoutMs);
  DepthScope depth;
  // processEvents rather than exec: once the application is quitting, every exec returns at
  // once, which would turn this wait into a busy loop that never reaches its deadline. Each
  // pass returns after what it dispatched, so a wake from inside it needs no wake-up of the loop.
  while (!woken_ && !timedOut)
    loop_->processEvents(QEventLoop::ExcludeUserInputEvents | QEventLoop::WaitForMoreEvents);
  return woken_;
}

bool CallWait::RunOn(Transport* own, int timeoutMs, const std::function<void(WaitSources*)>& others) {
  using Clock = std::chrono::steady_clock;
  if (woken_) return true;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  DepthScope depth;
  WaitSources sources;
  std::vector<pollfd> fds;
  uint64_t deferredSeen = g_deferred;
  Clock::time_point lastPass = Clock::now();
  while (!woken_) {
    // Asked again on every pass: what was handled may have closed the transport or made new
    // connections.
    const int fd = own->PollDescriptor();
    sources.descriptors.clear();
    sources.opaque = false;
    sources.pending = false;
    if (others) others(&sources);
    const bool windows = HasDisplay();
    if (fd < 0 || sources.opaque || (windows && g_displayFd < 0)) {
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
      if (left <= 0) return false;
      --g_depth;  // Run counts itself
      bool woken = Run(left);
      ++g_depth;
      return woken;
    }
    DeliverPosted();
    if (woken_) break;
    if (g_deferred != deferredSeen) {
      deferredSeen = g_deferred;
      EventLoopPass();
      continue;
    }
    if (own->HasPendingInput()) {
      own->HandleReady(POLLIN);
      continue;
    }
    if (sources.pending) {
      lastPass = Clock::now();
      deferredSeen = g_deferred;
      EventLoopPass();
      continue;
    }
    const Clock::time_point now = Clock::now();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    if (left <= 0) return false;
    // Rounded up, so a deadline a fraction of a millisecond away is not a busy loop.
    const int sliceMs = static_cast<int>(std::min<long long>(left + 1, kEventLoopSliceMs));
    if (!windows && OnlyListeners(sources)) {
      if (now - lastPass >= std::chrono::milliseconds(kEventLoopSliceMs)) {
        // Calls kept coming on the own socket for a whole slice: listeners and timers get their
        // turn all the same.
        lastPass = now;
        deferredSeen = g_deferred;
        EventLoopPass();
        continue;
      }
      const Transport::Receive got = own->ReceiveBlocking(sliceMs);
      if (got == Transport::Receive::kReceived) continue;
      if (got == Transport::Receive::kTimedOut) {
        lastPass = Clock::now();
        deferredSeen = g_deferred;
        EventLoopPass();
        continue;
      }
    }
    fds.clear();
    fds.push_back(pollfd{fd, static_cast<short>(POLLIN | (own->WantsWrite() ? POLLOUT : 0)), 0});
    for (const WaitSources::Descriptor& d : sources.descriptors)
      fds.push_back(pollfd{d.fd, static_cast<short>(POLLIN | (d.write ? POLLOUT : 0)), 0});
    if (windows) fds.push_back(pollfd{g_displayFd, POLLIN, 0});
    int n = ::poll(fds.data(), fds.size(), sliceMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Not expected with valid descriptors; the event loop still serves everything.
      EventLoopPass();
      continue;
    }
    if (fds[0].revents) own->HandleReady(fds[0].revents);
    if (woken_) break;
    bool restReady = n == 0;  // the slice passed: timers may be due
    for (size_t i = 1; i < fds.size() && !restReady; ++i) restReady = fds[i].revents != 0;
    if (restReady) {
      lastPass = Clock::now();
      deferredSeen = g_deferred;
      EventLoopPass();
    }
  }
  return woken_;
}

void CallWait::Wake() { woken_ = true; }

}  // namespace rpc
