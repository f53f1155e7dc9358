#include "platform/activation/testing/isolated_machine.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEvent>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <cstdio>

#include "platform/activation/client/local_class_objects.h"
#include "platform/activation/client/running_object_table_process.h"
#include "platform/activation/client/service_link.h"
#include "platform/rpc/apartment.h"
#include "platform/registry/registry.h"
#include "platform/rpc/proxy_manager.h"

extern char** environ;

namespace activation::testing {

namespace {

constexpr const char* kVariables[] = {"HOME", "XDG_RUNTIME_DIR", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME",
                                      "XDG_CACHE_HOME", "VANTORO_ACTIVATION_PROGRAM", "VANTORO_LAUNCH_TIMEOUT_MS",
                                      "VANTORO_RESTART_GRACE_MS"};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool ProcessAlive(pid_t pid) {
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  // A zombie has ended too.
  std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
  // Gone meanwhile (reaped after the signal test), or a zombie: it has ended either way.
  size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  return stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

}  // namespace

ClientProcess::~ClientProcess() {
  if (input_ >= 0) ::close(input_);
  if (output_ >= 0) ::close(output_);
  Kill();
}

void ClientProcess::Send(const std::string& command) {
  std::string line = command + "\n";
  (void)!::write(input_, line.data(), line.size());
}

std::string ClientProcess::Receive(int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    size_t end = buffer_.find('\n');
    if (end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return line;
    }
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    if (left <= 0) return "timeout";
    pollfd p{output_, POLLIN, 0};
    int r = ::poll(&p, 1, left);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return "timeout";
    char chunk[256];
    ssize_t n = ::read(output_, chunk, sizeof chunk);
    if (n <= 0) return "closed";
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

void ClientProcess::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

std::string IsolatedMachine::Begin() {
  for (const char* name : kVariables) {
    const char* value = std::getenv(name);
    savedEnvironment_.emplace_back(name, value ? value : std::string("\x01unset"));
  }
  char pattern[] = "/tmp/vantoro-activation-test-XXXXXX";
  if (!::mkdtemp(pattern)) return std::string("cannot make a temporary directory: ") + std::strerror(errno);
  root_ = pattern;
  std::filesystem::create_directories(root_ + "/run");
  ::chmod((root_ + "/run").c_str(), 0700);
  ::setenv("HOME", root_.c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (root_ + "/run").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root_ + "/data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root_ + "/config").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (root_ + "/state").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (root_ + "/cache").c_str(), 1);
  ::setenv("VANTORO_ACTIVATION_PROGRAM", ServiceProgram().c_str(), 1);
  ::unsetenv("VANTORO_LAUNCH_TIMEOUT_MS");
  ::unsetenv("VANTORO_RESTART_GRACE_MS");
  HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (hr != S_OK) return "CoInitializeEx gave " + HResultHex(hr);
  return {};
}

int IsolatedMachine::End() {
  // What the test's apartment holds goes first, so the check below sees only leftovers.
  activation::client::ServiceLink::Instance().Reset();
  activation::client::LocalClassObjects::Instance().ResetForTesting();
  activation::client::LocalRunningObjects::Instance().ResetForTesting();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  int leftBehind = rpc::ProxyManager::LiveCount();
  CoUninitialize();

  StopService();
  std::vector<pid_t> victims = tracked_;
  for (pid_t pid : ProcessesOfThisTest()) victims.push_back(pid);
  for (pid_t pid : victims) ::kill(pid, SIGKILL);
  for (pid_t pid : victims) WaitForExit(pid, 5000);
  tracked_.clear();

  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
  for (const auto& [name, value] : savedEnvironment_) {
    if (value == "\x01unset")
      ::unsetenv(name.c_str());
    else
      ::setenv(name.c_str(), value.c_str(), 1);
  }
  savedEnvironment_.clear();
  return leftBehind;
}

std::string IsolatedMachine::BuildDir() {
  if (const char* dir = std::getenv("VANTORO_BUILD_DIR"); dir && *dir) return dir;
  // Run by hand: the test lives in <build>/tests.
  return std::filesystem::canonical("/proc/self/exe").parent_path().parent_path().string();
}

std::string IsolatedMachine::BuildProgram(const std::string& name) { return BuildDir() + "/bin/" + name; }

std::string IsolatedMachine::TestProgram(const std::string& name) { return BuildDir() + "/tests/" + name; }

std::string IsolatedMachine::ServiceProgram() { return BuildDir() + "/bin/vantoro-activation"; }

std::string IsolatedMachine::TestServerEntry(const std::string& arguments) {
  std::string entry = TestProgram("activation_test_server");
  if (entry.find(' ') != std::string::npos) entry = "\"" + entry + "\"";
  return arguments.empty() ? entry : entry + " " + arguments;
}

bool IsolatedMachine::RegisterLocalServer(const CLSID& clsid, const std::string& entry) {
  Result<Registry> registry = Registry::ForUser();
  if (!registry) return false;
  std::string key = "CLSID\\" + GuidToString(clsid);
  return registry.value().SetValue(key, "Test class").ok() &&
         registry.value().SetValue(key + "\\LocalServer32", entry).ok();
}

std::unique_ptr<ClientProcess> IsolatedMachine::StartClient() {
  int toChild[2], fromChild[2];
  if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) return nullptr;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
  std::string program = TestProgram("activation_test_client");
  char* argv[] = {program.data(), nullptr};
  pid_t pid = -1;
  int error = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(toChild[0]);
  ::close(fromChild[1]);
  if (error != 0) {
    ::close(toChild[1]);
    ::close(fromChild[0]);
    std::fprintf(stderr, "cannot start %s: %s\n", program.c_str(), std::strerror(error));
    return nullptr;
  }
  Track(pid);
  return std::make_unique<ClientProcess>(pid, toChild[1], fromChild[0]);
}

int IsolatedMachine::StartService() {
  if (RunProgram({ServiceProgram()}) != 0) return 0;
  return ServicePid();
}

bool IsolatedMachine::StopService() { return RunProgram({ServiceProgram(), "--stop"}) == 0; }

std::string IsolatedMachine::RuntimeDirectory() const { return root_ + "/run/vantoro"; }

int IsolatedMachine::ServicePid() const {
  std::string text = ReadAll(RuntimeDirectory() + "/activation.ref");
  size_t line = text.find('\n');
  if (line == std::string::npos) return 0;
  return std::atoi(text.c_str() + line + 1);
}

bool IsolatedMachine::Alive(pid_t pid) { return ProcessAlive(pid); }

namespace {

// Waits until pid has ended (at most timeoutMs); a child of the test is reaped and its status
// stored. True when it has ended.
bool WaitForEnd(pid_t pid, int timeoutMs, int* status) {
  if (pid <= 0) return true;
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, timeoutMs) < 0 && errno == EINTR) {
    }
    ::close(fd);
  } else {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (ProcessAlive(pid) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (::waitpid(pid, status, WNOHANG) == pid) return true;
  return !ProcessAlive(pid);
}

}  // namespace

bool IsolatedMachine::WaitForExit(pid_t pid, int timeoutMs) {
  int status = 0;
  return WaitForEnd(pid, timeoutMs, &status);
}

int IsolatedMachine::RunProgram(const std::vector<std::string>& argv, int timeoutMs) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  if (!WaitForEnd(pid, timeoutMs, &status)) {
    ::kill(pid, SIGKILL);
    WaitForEnd(pid, 5000, &status);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string IsolatedMachine::OutputFile(pid_t pid, const char* stream) const {
  return root_ + "/output/" + std::to_string(pid) + "." + stream;
}

pid_t IsolatedMachine::Start(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnvironment) {
  if (argv.empty()) return -1;
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) environment.emplace_back(*e);
  for (const std::string& extra : extraEnvironment) {
    const std::string name = extra.substr(0, extra.find('=') + 1);
    std::erase_if(environment, [&](const std::string& e) { return e.compare(0, name.size(), name) == 0; });
    environment.push_back(extra);
  }
  std::vector<char*> args, env;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string& e : environment) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);

  // The files are named by the process id only once it is known; until then by a sequence.
  std::filesystem::create_directories(root_ + "/output");
  const std::string pending = root_ + "/output/starting";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (pending + ".out").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (pending + ".err").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int error = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    std::fprintf(stderr, "cannot start %s: %s\n", args[0], std::strerror(error));
    return -1;
  }
  // The child has its own descriptors of the files; renaming them does not disturb its writes.
  std::filesystem::rename(pending + ".out", OutputFile(pid, "out"));
  std::filesystem::rename(pending + ".err", OutputFile(pid, "err"));
  Track(pid);
  return pid;
}

std::string IsolatedMachine::OutputOf(pid_t pid) const { return ReadAll(OutputFile(pid, "out")); }

std::string IsolatedMachine::ErrorsOf(pid_t pid) const { return ReadAll(OutputFile(pid, "err")); }

Outcome IsolatedMachine::Run(const std::vector<std::string>& argv, int timeoutMs,
                             const std::vector<std::string>& extraEnvironment) {
  Outcome outcome;
  const pid_t pid = Start(argv, extraEnvironment);
  if (pid <= 0) return outcome;
  int status = 0;
  outcome.exited = WaitForEnd(pid, timeoutMs, &status);
  if (!outcome.exited) {
    ::kill(pid, SIGKILL);
    WaitForEnd(pid, 5000, &status);
  } else if (WIFEXITED(status)) {
    outcome.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    outcome.exitCode = 128 + WTERMSIG(status);
  }
  outcome.out = OutputOf(pid);
  outcome.err = ErrorsOf(pid);
  return outcome;
}

bool IsolatedMachine::WaitUntil(const std::function<bool()>& condition, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (int round = 0; round < timeoutMs / 10 + 1; ++round) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

std::vector<pid_t> IsolatedMachine::ProcessesOfThisTest() const {
  std::vector<pid_t> found;
  std::string mark = "HOME=" + root_;
  DIR* proc = ::opendir("/proc");
  if (!proc) return found;
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (!end || *end || pid <= 0 || pid == ::getpid()) continue;
    std::string environment = ReadAll("/proc/" + std::string(entry->d_name) + "/environ");
    for (size_t start = 0; start < environment.size();) {
      size_t stop = environment.find('\0', start);
      if (stop == std::string::npos) stop = environment.size();
      if (environment.compare(start, stop - start, mark) == 0) {
        found.push_back(static_cast<pid_t>(pid));
        break;
      }
      start = stop + 1;
    }
  }
  ::closedir(proc);
  return found;
}

}  // namespace activation::testing
