// ChildProcess: a program the activation service started, watched until it ends.
//
// The program is started with posix_spawn (no shell) in a session of its own, so it neither
// shares the service's terminal signals nor ends with it; it inherits the service's environment
// and standard streams, except standard error when the caller gives one (the server's log). Its end is noticed through a pidfd in the event loop (a 100 ms check
// where the kernel has no pidfd), the process is reaped, and the exit handler is called once.
//
// Not API: internal to platform/activation. Thread: the service's apartment. Destroying the
// object stops watching; it never kills the program.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/com/result.h"

class QSocketNotifier;
class QTimer;

namespace activation::client {

class ChildProcess {
 public:
  // status is as waitpid gives it.
  using ExitHandler = std::function<void(pid_t pid, int status)>;

  // Starts argv[0] with argv, with errorFd as its standard error unless it is -1. A program that
  // cannot be started (missing, not executable) fails here with CO_E_SERVER_EXEC_FAILURE and the
  // system's reason.
  static Result<std::unique_ptr<ChildProcess>> Spawn(const std::vector<std::string>& argv, ExitHandler onExit,
                                                     int errorFd = -1);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool running() const { return running_; }
  // Looks at once whether the program has ended (calling the exit handler if so), instead of
  // waiting for the event loop to notice.
  void Poll() { Check(); }

  // "exit code 3", "signal 9": for messages.
  static std::string DescribeStatus(int status);

 private:
  ChildProcess(pid_t pid, ExitHandler onExit);
  void Check();

  pid_t pid_;
  bool running_ = true;
  int pidfd_ = -1;
  ExitHandler onExit_;
  QSocketNotifier* notifier_ = nullptr;
  QTimer* timer_ = nullptr;
};

}  // namespace activation::client
