#include "platform/rpc/wait_loop.h"

#include <QTimer>

namespace rpc {

namespace {
int g_depth = 0;
}

int CallWait::Depth() { return g_depth; }

bool CallWait::Run(int timeoutMs) {
  if (woken_) return true;
  bool timedOut = false;
  QTimer timer;
  timer.setSingleShot(true);
  timer.setTimerType(Qt::CoarseTimer);
  QObject::connect(&timer, &QTimer::timeout, &loop_, [&] {
    timedOut = true;
    loop_.quit();
  });
  timer.start(timeoutMs);
  ++g_depth;
  // processEvents rather than exec: once the application is quitting, every exec returns at
  // once, which would turn this wait into a busy loop that never reaches its deadline.
  while (!woken_ && !timedOut)
    loop_.processEvents(QEventLoop::ExcludeUserInputEvents | QEventLoop::WaitForMoreEvents);
  --g_depth;
  return woken_;
}

void CallWait::Wake() {
  woken_ = true;
  loop_.quit();
}

}  // namespace rpc
