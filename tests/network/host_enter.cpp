// host_enter: runs a program inside a host of the network tests (virtual_network.h).
//
//   host_enter HOLDER PROGRAM [ARGS...]
//       joins the network, UTS, process and mount namespaces of process HOLDER and runs PROGRAM
//       as a child, which is then a process of that host (its process ids, its /proc, its host
//       name, its interfaces). host_enter forwards the ordinary ending signals to the child,
//       waits for it and ends the same way; killed itself, it takes the child with it.
//   host_enter --network HOLDER PROGRAM [ARGS...]
//       joins only the network namespace and becomes PROGRAM; for ip, whose "netns PID"
//       arguments name processes as the test sees them.
//
// The environment and the working directory are passed on unchanged. Exit status 127 when
// something could not be done, with the reason on standard error.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr int kFailed = 127;

pid_t g_child = -1;

int Fail(const std::string& what) {
  std::fprintf(stderr, "host_enter: %s: %s\n", what.c_str(), std::strerror(errno));
  return kFailed;
}

void Forward(int signal) {
  if (g_child > 0) ::kill(g_child, signal);
}

constexpr int kForwarded[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2};

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  const bool networkOnly = argc > 1 && std::strcmp(argv[1], "--network") == 0;
  if (networkOnly) ++first;
  if (argc - first < 2) {
    std::fprintf(stderr, "usage: host_enter [--network] HOLDER PROGRAM [ARGS...]\n");
    return 2;
  }
  const std::string holder = argv[first];
  char** program = argv + first + 1;

  const char* kinds[] = {"net", "uts", "pid", "mnt"};
  const int kindCount = networkOnly ? 1 : 4;
  int fds[4] = {-1, -1, -1, -1};
  // Every namespace is opened before any is joined: the mount namespace brings another /proc.
  for (int i = 0; i < kindCount; ++i) {
    fds[i] = ::open(("/proc/" + holder + "/ns/" + kinds[i]).c_str(), O_RDONLY | O_CLOEXEC);
    if (fds[i] < 0) return Fail(std::string("cannot open the ") + kinds[i] + " namespace of " + holder);
  }
  char cwd[PATH_MAX];
  const bool haveCwd = ::getcwd(cwd, sizeof cwd) != nullptr;
  for (int i = 0; i < kindCount; ++i) {
    if (::setns(fds[i], 0) != 0) return Fail(std::string("cannot join the ") + kinds[i] + " namespace of " + holder);
    ::close(fds[i]);
  }
  // Joining a mount namespace moves to its root.
  if (haveCwd && ::chdir(cwd) != 0) return Fail(std::string("cannot return to ") + cwd);

  if (networkOnly) {
    ::execvp(program[0], program);
    return Fail(std::string("cannot run ") + program[0]);
  }

  // Only children enter a process namespace.
  g_child = ::fork();
  if (g_child < 0) return Fail("cannot fork");
  if (g_child == 0) {
    // A parent killed before this line cannot be seen from inside the namespace (getppid() says
    // 0 for a parent outside it); such a child still ends with its host.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::execvp(program[0], program);
    std::fprintf(stderr, "host_enter: cannot run %s: %s\n", program[0], std::strerror(errno));
    ::_exit(kFailed);
  }
  for (int signal : kForwarded) {
    struct sigaction action{};
    action.sa_handler = Forward;
    ::sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(signal, &action, nullptr);
  }
  // The child holds the standard streams; the test must see their end when the child's come.
  const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devNull >= 0) {
    ::dup2(devNull, STDIN_FILENO);
    ::dup2(devNull, STDOUT_FILENO);
  }
  int status = 0;
  while (::waitpid(g_child, &status, 0) < 0) {
    if (errno != EINTR) return Fail("cannot wait for the program");
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  const int signal = WTERMSIG(status);
  struct sigaction fallback{};
  fallback.sa_handler = SIG_DFL;
  ::sigaction(signal, &fallback, nullptr);
  sigset_t unblock;
  ::sigemptyset(&unblock);
  ::sigaddset(&unblock, signal);
  ::sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
  ::raise(signal);
  return 128 + signal;
}
