/*
 * Builds a small network on one machine, with a holder process for each host and one more for the
 * switch, each cloned into new process, mount, UTS and network namespaces that last while it
 * lives. A holder reports its setup over one pipe and then waits on a second, which the test keeps
 * open as its lifeline. Start creates the switch and its bridge before any host, then wires each
 * host in by running ip inside the namespaces through host_enter. Failures travel as text, with an
 * empty string for success. Stop kills the holders and then scans /proc for processes still in
 * their namespaces.
 */
#include "tests/network/virtual_network.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace nettest {

namespace {

using Clock = std::chrono::steady_clock;

// Bounds one poll for the report; a poll interrupted by a signal starts again with the full time.
constexpr int kHolderReadyMs = 10000;
constexpr int kLeftoverWaitMs = 5000;
constexpr const char* kBridge = "br0";

// What a holder tells the test once it is ready, or which step failed and why.
enum class HolderStep : int { kReady, kPrivateMounts, kMountProc, kHostName };
// Sent as raw bytes, which works because both ends run the same program image. It is far smaller
// than a pipe's atomic write size, so it arrives whole or not at all.
struct HolderReport {
  HolderStep step;
  int error;
};

// Read by the holder from its own copy of the test's memory: clone is called without CLONE_VM, so
// these pointers stay valid there even after StartHolder returns.
struct HolderArguments {
  int ready;    // write end: the report
  int control;  // read end: the test closes the other end to end the holder
  const char* hostName;
  size_t hostNameLength;
};

// The holder, PID 1 of its namespaces. It runs in a copy of the test process that was made
// without exec, so it calls nothing but system calls (no allocation, no locks).
int HolderMain(void* raw) {
  const auto* args = static_cast<const HolderArguments*>(raw);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  HolderReport report{HolderStep::kReady, 0};
  // Mounts made here must not reach the machine's own mount namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    report = {HolderStep::kPrivateMounts, errno};
  // A /proc of this process namespace, so that process ids read from it mean the host's own.
  else if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
    report = {HolderStep::kMountProc, errno};
  else if (::sethostname(args->hostName, args->hostNameLength) != 0)
    report = {HolderStep::kHostName, errno};
  (void)!::write(args->ready, &report, sizeof report);
  // _exit skips the exit handlers and stream buffers copied from the test, which belong to the
  // original process.
  if (report.step != HolderStep::kReady) ::_exit(1);
  // Nothing of the test's may stay open here: a pipe end kept by the holder would keep a
  // program of the test from seeing its end of input.
  const int control = args->control;
  const int devNull = ::open("/dev/null", O_RDWR);
  for (int fd = 0; fd <= 2; ++fd) ::dup2(devNull, fd);
  // Closes everything from 3 up except control: with control 7, first 3 to 6, then 8 and above.
  // That includes the holder's inherited copy of the control pipe's write end; with it open, the
  // poll below would never see the test close the pipe. Close-on-exec does not help, as the holder
  // never calls exec.
  if (control > 3) ::close_range(3, static_cast<unsigned>(control - 1), 0);
  ::close_range(static_cast<unsigned>(control + 1), ~0U, 0);
  for (;;) {
    pollfd p{control, POLLIN, 0};
    // Nothing is written to this pipe here, so a result above 0 means hangup. The 200 ms limit
    // makes the loop come round to reap orphans even while the pipe stays quiet.
    if (::poll(&p, 1, 200) > 0) ::_exit(0);  // closed by the test, or the test is gone
    // Orphans of the host come to PID 1.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }
}

// Each text completes the sentence "cannot ... in the namespaces of HOST" that StartHolder builds.
const char* StepText(HolderStep step) {
  switch (step) {
    case HolderStep::kReady: return "start";
    case HolderStep::kPrivateMounts: return "make the mounts private";
    case HolderStep::kMountProc: return "mount /proc";
    case HolderStep::kHostName: return "set the host name";
  }
  return "start";
}

// The inode number identifies the namespace: two processes share one when their numbers match. 0
// means it could not be read, for instance because the process has ended.
ino_t NamespaceInode(pid_t pid, const char* kind) {
  struct stat st{};
  if (::stat(("/proc/" + std::to_string(pid) + "/ns/" + kind).c_str(), &st) != 0) return 0;
  return st.st_ino;
}

// Processes (other than this one) in one of the given network or process namespaces.
std::vector<pid_t> ProcessesIn(const std::vector<ino_t>& networks, const std::vector<ino_t>& processes) {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (!proc) return found;
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    // Keeps only entries that are whole numbers: "1234" passes, while "self" yields 0 and is
    // skipped.
    if (pid <= 0 || *end != '\0' || pid == ::getpid()) continue;
    const ino_t network = NamespaceInode(static_cast<pid_t>(pid), "net");
    const ino_t process = NamespaceInode(static_cast<pid_t>(pid), "pid");
    // The test for 0 matters on both sides: an unread namespace in the list would otherwise match
    // every process whose own could not be read.
    for (ino_t n : networks)
      if (n && n == network) found.push_back(static_cast<pid_t>(pid));
    for (ino_t p : processes)
      if (p && p == process) found.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return found;
}

std::string IpProgram() {
  for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
    if (::access(path, X_OK) == 0) return path;
  return "";
}

}  // namespace

std::string HostEnterProgram() {
  const char* build = std::getenv("VANTORO_BUILD_DIR");
  return std::string(build ? build : ".") + "/tests/host_enter";
}

// Runs argv[0], which must be present and is taken as a path without a PATH search, and gathers
// standard output and error together in output. One deadline covers both reading and waiting;
// finished is set only if the program ended by itself and was reaped in time.
CommandResult RunCommand(const std::vector<std::string>& argv, int timeoutMs) {
  CommandResult result;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    result.output = std::string("cannot make a pipe: ") + std::strerror(errno);
    return result;
  }
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // posix_spawn returns its error number instead of setting errno.
  if (rc != 0) {
    ::close(out[0]);
    result.output = "cannot start " + argv[0] + ": " + std::strerror(rc);
    return result;
  }
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  bool open = true;
  // Reading ends when the last write end closes; the parent's own copy had to be closed above for
  // that. A descendant that keeps the output open holds the loop until the deadline.
  while (open) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{out[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char chunk[1024];
    const ssize_t n = ::read(out[0], chunk, sizeof chunk);
    if (n <= 0) open = false;
    else result.output.append(chunk, static_cast<size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  // End of output is not end of program, so the exit is polled for separately. On timeout the
  // blocking waitpid after the kill leaves no zombie.
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      result.finished = true;
      break;
    }
    if (Clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Follows the shell's convention: exit status 3 gives 3, death by SIGKILL (9) gives 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
  return result;
}

std::string VirtualNetwork::StartHolder(const std::string& hostName, NamespaceSet* holder) {
  int ready[2], control[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return std::string("cannot make a pipe: ") + std::strerror(errno);
  if (::pipe2(control, O_CLOEXEC) != 0) {
    ::close(ready[0]);
    ::close(ready[1]);
    return std::string("cannot make a pipe: ") + std::strerror(errno);
  }
  HolderArguments args{ready[1], control[0], hostName.c_str(), hostName.size()};
  // clone takes the top of the stack, which grows downwards. The holder uses its own copy of this
  // memory, so freeing the vector on return does not touch it.
  std::vector<char> stack(256 * 1024);
  const pid_t pid = ::clone(HolderMain, stack.data() + stack.size(),
                            CLONE_NEWPID | CLONE_NEWNS | CLONE_NEWUTS | CLONE_NEWNET | SIGCHLD, &args);
  // Saved before the closes, which may overwrite errno. Closing ready[1] here also lets a holder
  // that dies early show up at once as end of file instead of after the full wait.
  const int cloneError = errno;
  ::close(ready[1]);
  ::close(control[0]);
  if (pid < 0) {
    ::close(ready[0]);
    ::close(control[1]);
    return std::string("cannot make namespaces for ") + hostName + " (clone: " + std::strerror(cloneError) + ")";
  }
  // Filled in before the wait, so that KillHolder can clean up if the report is bad or never
  // comes.
  holder->name = hostName;
  holder->pid = pid;
  holder->control = control[1];

  HolderReport report{HolderStep::kReady, EIO};
  pollfd p{ready[0], POLLIN, 0};
  int polled;
  while ((polled = ::poll(&p, 1, kHolderReadyMs)) < 0 && errno == EINTR) {
  }
  const bool heard = polled > 0 && ::read(ready[0], &report, sizeof report) == static_cast<ssize_t>(sizeof report);
  ::close(ready[0]);
  if (!heard || report.step != HolderStep::kReady) {
    KillHolder(holder);
    if (!heard) return "the namespaces of " + hostName + " did not come up";
    return "cannot " + std::string(StepText(report.step)) + " in the namespaces of " + hostName + ": " +
           std::strerror(report.error);
  }
  // Read while the holder lives: Stop needs these numbers after the kill, when /proc/PID is gone.
  holder->network = NamespaceInode(pid, "net");
  holder->processes = NamespaceInode(pid, "pid");
  return "";
}

void VirtualNetwork::KillHolder(NamespaceSet* holder) {
  if (holder->control >= 0) ::close(holder->control);
  holder->control = -1;
  // Besides skipping a holder already reaped, this guards the kill below: kill with -1 would
  // signal every process root may reach, and with 0 the test's own group.
  if (holder->pid <= 0) return;
  ::kill(holder->pid, SIGKILL);
  // The end of a process namespace's PID 1 waits for the end of every process in it.
  int status = 0;
  while (::waitpid(holder->pid, &status, 0) < 0 && errno == EINTR) {
  }
  holder->pid = -1;
}

// Only the network namespace is joined, so process ids in args are those the test sees. On failure
// the text carries the whole command and its status; 127 can come from host_enter itself.
std::string VirtualNetwork::Ip(const NamespaceSet& holder, const std::vector<std::string>& args) {
  static const std::string ip = IpProgram();
  if (ip.empty()) return "no ip program (install iproute2)";
  std::vector<std::string> argv = {HostEnterProgram(), "--network", std::to_string(holder.pid), ip};
  argv.insert(argv.end(), args.begin(), args.end());
  const CommandResult result = RunCommand(argv);
  if (result.finished && result.status == 0) return "";
  std::string command = "ip";
  for (const std::string& a : args) command += " " + a;
  return command + " in " + holder.name + " failed (" + std::to_string(result.status) + "): " + result.output;
}

std::string VirtualNetwork::Address(int host) const { return "10.213.0." + std::to_string(host + 1); }

std::string VirtualNetwork::NetworkNamespaceFile(int host) const {
  return "/proc/" + std::to_string(Holder(host)) + "/ns/net";
}

std::string VirtualNetwork::Start(const std::vector<std::string>& hostNames) {
  if (::geteuid() != 0) return "needs root: it makes network namespaces, veth pairs and a bridge";
  if (::access(HostEnterProgram().c_str(), X_OK) != 0) return "no helper " + HostEnterProgram();
  std::string failure = StartHolder("switch", &switch_);
  if (failure.empty()) failure = Ip(switch_, {"link", "add", "name", kBridge, "type", "bridge"});
  if (failure.empty()) failure = Ip(switch_, {"link", "set", kBridge, "up"});
  for (size_t i = 0; failure.empty() && i < hostNames.size(); ++i) {
    hosts_.emplace_back();
    failure = StartHolder(hostNames[i], &hosts_.back());
    if (!failure.empty()) {
      // StartHolder has already cleaned up after itself, so hosts_ keeps only holders that came
      // up.
      hosts_.pop_back();
      break;
    }
    const NamespaceSet& host = hosts_.back();
    const std::string port = "port" + std::to_string(i);
    // Run from the switch: the first command makes the cable with one end here and puts the other,
    // eth0, straight into the host's namespace. Only then can the port join the bridge and the
    // host configure its eth0.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"link", "add", "name", port, "type", "veth", "peer", "name", "eth0", "netns", std::to_string(host.pid)},
             {"link", "set", port, "master", kBridge, "up"}}) {
      if (failure.empty()) failure = Ip(switch_, args);
    }
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"addr", "add", Address(static_cast<int>(i)) + "/24", "dev", "eth0"},
             {"link", "set", "eth0", "up"},
             {"link", "set", "lo", "up"}}) {
      if (failure.empty()) failure = Ip(host, args);
    }
  }
  if (!failure.empty()) Stop();
  return failure;
}

// Acts on the switch's end of the cable, so the host keeps its interface and address but loses its
// carrier.
std::string VirtualNetwork::SetCable(int host, bool plugged) {
  return Ip(switch_, {"link", "set", "port" + std::to_string(host), plugged ? "up" : "down"});
}

std::vector<pid_t> VirtualNetwork::Stop() {
  // Collected before the kills and the reset below, which discard the numbers the scan needs.
  std::vector<ino_t> networks = {switch_.network}, processes = {switch_.processes};
  for (const NamespaceSet& holder : hosts_) {
    networks.push_back(holder.network);
    processes.push_back(holder.processes);
  }
  for (NamespaceSet& holder : hosts_) KillHolder(&holder);
  KillHolder(&switch_);
  hosts_.clear();
  switch_ = NamespaceSet{};
  // What joined a host's network without its process namespace (host_enter itself) ends with its
  // program, a moment later; a zombie holds no namespace.
  std::vector<pid_t> left;
  const auto deadline = Clock::now() + std::chrono::milliseconds(kLeftoverWaitMs);
  // Scans at least once and returns the last result, so an empty list means that scan found nobody
  // left.
  for (;;) {
    left = ProcessesIn(networks, processes);
    if (left.empty() || Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return left;
}

}  // namespace nettest
