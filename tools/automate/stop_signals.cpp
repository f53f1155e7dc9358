/*
 * Passes signals from a handler to a callback through a pipe that a socket notifier watches. The
 * pipe and the saved actions are globals because a signal handler receives no context pointer, and
 * g_pipe[0] >= 0 marks them as taken. The pipe is made before the handlers are installed, and they
 * are restored before it is closed, so OnSignal has an open descriptor to write to.
 */
#include "tools/automate/stop_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace {

int g_pipe[2] = {-1, -1};
struct sigaction g_oldInt, g_oldTerm;

void OnSignal(int signal) {
  // The handler can interrupt code that is about to read errno, and write may change it.
  const int saved = errno;
  unsigned char byte = static_cast<unsigned char>(signal);
  // A full pipe already holds a pending stop; losing this byte changes nothing.
  ssize_t ignored = write(g_pipe[1], &byte, 1);
  (void)ignored;
  errno = saved;
}

}  // namespace

StopSignals::StopSignals(std::function<void(int)> onStop) : onStop_(std::move(onStop)) {
  if (g_pipe[0] >= 0) return;  // another instance is active
  if (pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    g_pipe[0] = g_pipe[1] = -1;
    return;
  }
  struct sigaction action = {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, &g_oldInt);
  sigaction(SIGTERM, &action, &g_oldTerm);
  notifier_ = std::make_unique<QSocketNotifier>(g_pipe[0], QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] {
    unsigned char byte = 0;
    // The pipe is emptied in one go, so several signals waiting together give one call, with the
    // last number.
    int signal = 0;
    while (read(g_pipe[0], &byte, 1) == 1) signal = byte;
    if (signal != 0 && onStop_) onStop_(signal);
  });
  installed_ = true;
}

StopSignals::~StopSignals() {
  if (!installed_) return;
  notifier_.reset();
  sigaction(SIGINT, &g_oldInt, nullptr);
  sigaction(SIGTERM, &g_oldTerm, nullptr);
  close(g_pipe[0]);
  close(g_pipe[1]);
  g_pipe[0] = g_pipe[1] = -1;
}
