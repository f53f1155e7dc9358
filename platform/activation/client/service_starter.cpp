/*
 * Launches the activation service's program and blocks until that process exits. Exit status 0
 * counts as ready, so the service itself has to go on in another process. ServiceProgramPath
 * chooses the program, StartService spawns it, and WaitForExit limits the wait and collects the
 * status.
 */
#include "platform/activation/client/service_starter.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/activation/client/child_process.h"

extern char** environ;

namespace activation::client {

namespace {

constexpr int kStartWaitMs = 15000;

// A directory can pass the X_OK test too, hence the check for a regular file.
bool IsExecutable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// readlink adds no terminating zero, so the length it returns marks the end. "/opt/app/bin/tool"
// gives "/opt/app/bin", and a failure gives an empty string.
std::string OwnDirectory() {
  char buffer[4096];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return {};
  std::string path(buffer, static_cast<size_t>(n));
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Waits for pid to end, at most timeoutMs; true with its status when it did.
bool WaitForExit(pid_t pid, int timeoutMs, int* status) {
#ifdef SYS_pidfd_open
  // The descriptor becomes readable when the process ends, which gives poll something to wait on
  // with a time limit.
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    pollfd p{fd, POLLIN, 0};
    int r;
    do {
      r = ::poll(&p, 1, timeoutMs);
    } while (r < 0 && errno == EINTR);
    ::close(fd);
    // After a timeout the child is still running and not reaped; the caller has to end it and wait
    // again.
    if (r == 0) return false;
  }
#else
  (void)timeoutMs;
#endif
  pid_t r;
  do {
    r = ::waitpid(pid, status, 0);
  } while (r < 0 && errno == EINTR);
  return r == pid;
}

}  // namespace

std::string ServiceProgramPath() {
  // Taken as it stands, so a wrong path shows up as a spawn error in StartService.
  if (const char* explicitPath = std::getenv("VANTORO_ACTIVATION_PROGRAM"); explicitPath && *explicitPath)
    return explicitPath;
  std::string own = OwnDirectory();
  if (!own.empty()) {
    for (const std::string& candidate : {own + "/" + kServiceProgramName, own + "/../bin/" + kServiceProgramName})
      if (IsExecutable(candidate)) return candidate;
  }
  // A bare name without a slash makes StartService search PATH through posix_spawnp.
  return kServiceProgramName;
}

Result<void> StartService() {
  std::string program = ServiceProgramPath();
  // argv points into program, which must stay unchanged until the spawn returns.
  std::vector<char*> argv{program.data(), nullptr};
  // The service must not inherit this program's blocked or ignored signals: it ends on SIGTERM.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD}) sigaddset(&defaults, signal);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int error = program.find('/') == std::string::npos
                  ? ::posix_spawnp(&pid, program.c_str(), nullptr, &attr, argv.data(), environ)
                  : ::posix_spawn(&pid, program.c_str(), nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (error != 0)
    return MakeError(CO_E_SERVER_EXEC_FAILURE,
                     "cannot start the activation service " + program + ": " + std::strerror(error));
  int status = 0;
  if (!WaitForExit(pid, kStartWaitMs, &status)) {
    ::kill(pid, SIGKILL);
    // Reaps the killed child, so that no zombie remains.
    WaitForExit(pid, kStartWaitMs, &status);
    return MakeError(CO_E_SERVER_EXEC_FAILURE, "the activation service " + program + " did not get ready in time");
  }
  // An end by a signal counts as a failure, like a non-zero status.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return MakeError(CO_E_SERVER_EXEC_FAILURE, "the activation service " + program + " could not start (" +
                                                   ChildProcess::DescribeStatus(status) + ")");
  return {};
}

}  // namespace activation::client
