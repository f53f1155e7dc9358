/*
 * Starts a program and reports its end once to a handler. Spawn creates the process and wraps it
 * in an object that watches a pidfd, or polls every 100 ms where none can be had; both ways lead
 * to Check, which reaps the process and calls the handler. The creating thread needs a running Qt
 * event loop. Destroying the object only ends the watching: the process is neither killed nor
 * reaped.
 */
#include "platform/activation/client/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <QTimer>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace activation::client {

namespace {

int OpenPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
#else
  (void)pid;
  return -1;
#endif
}

}  // namespace

Result<std::unique_ptr<ChildProcess>> ChildProcess::Spawn(const std::vector<std::string>& argv, ExitHandler onExit,
                                                          int errorFd) {
  if (argv.empty()) return MakeError(CO_E_SERVER_EXEC_FAILURE, "no program to start");
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGCHLD);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGHUP);
  // Blocked and ignored signals are inherited through exec, so without these two settings the
  // program could start deaf to SIGTERM, for example.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#ifdef POSIX_SPAWN_SETSID
  flags |= POSIX_SPAWN_SETSID;
#endif
  posix_spawnattr_setflags(&attr, flags);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (errorFd >= 0) posix_spawn_file_actions_adddup2(&actions, errorFd, STDERR_FILENO);
  pid_t pid = -1;
  // posix_spawn returns the error number itself, and does not search PATH for args[0].
  int error = ::posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (error != 0)
    return MakeError(CO_E_SERVER_EXEC_FAILURE, "cannot start " + argv[0] + ": " + std::strerror(error));
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid, std::move(onExit)));
}

ChildProcess::ChildProcess(pid_t pid, ExitHandler onExit)
    : pid_(pid), onExit_(std::move(onExit)) {
  pidfd_ = OpenPidfd(pid);
  if (pidfd_ >= 0) {
    notifier_ = new QSocketNotifier(pidfd_, QSocketNotifier::Read);
    QObject::connect(notifier_, &QSocketNotifier::activated, [this] { Check(); });
  } else {
    // Without pidfds the end is found by a periodic look; nothing else needs it.
    timer_ = new QTimer();
    timer_->setInterval(100);
    QObject::connect(timer_, &QTimer::timeout, [this] { Check(); });
    timer_->start();
  }
}

ChildProcess::~ChildProcess() {
  delete notifier_;
  delete timer_;
  if (pidfd_ >= 0) ::close(pidfd_);
}

void ChildProcess::Check() {
  // A notification already under way may arrive after the end was reported.
  if (!running_) return;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == 0) return;
  if (r < 0 && errno == EINTR) return;
  // Reaped now, or by someone else (ECHILD): either way it has ended.
  running_ = false;
  // A pidfd stays readable once the process has ended, so an enabled notifier would fire without
  // pause.
  if (notifier_) notifier_->setEnabled(false);
  if (timer_) timer_->stop();
  // The real status is lost here, and DescribeStatus will say "exit code 0".
  if (r < 0) status = 0;
  // The handler may destroy this object: it runs from a copy, and nothing here is touched after.
  ExitHandler handler = onExit_;
  if (handler) handler(pid_, status);
}

// On Linux, status 256 gives "exit code 1" and status 9 gives "signal 9".
std::string ChildProcess::DescribeStatus(int status) {
  if (WIFEXITED(status)) return "exit code " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

}  // namespace activation::client
