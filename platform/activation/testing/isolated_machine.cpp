/*
 * Gives tests a machine of their own: a fresh directory under /tmp that takes the place of the
 * home, runtime and XDG directories, and the means to start, watch and end programs in it. Begin
 * and Enter point the test process's own environment at the machine and save the old values; a
 * separate machine leaves that environment alone and changes only the one handed to its children.
 * Start, StartClient and Converse record each pid in children_, which tells WaitExit whose exit
 * status it can collect and must keep. End asks the service to stop, kills remaining processes,
 * removes the directory and only then restores the environment, because the earlier steps still
 * depend on it.
 */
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
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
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

// Enter saves these and End puts them back; a separate machine strips them from the environment of
// its children. A variable that Enter sets or unsets has to be listed here, or its changed value
// would outlive the machine in the test process.
constexpr const char* kVariables[] = {"HOME", "XDG_RUNTIME_DIR", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME",
                                      "XDG_CACHE_HOME", "VANTORO_ACTIVATION_PROGRAM", "VANTORO_LAUNCH_TIMEOUT_MS",
                                      "VANTORO_RESTART_GRACE_MS"};

// A file that cannot be opened reads as empty text, which callers treat as a process that has gone
// or a service that is not there. Reading the stream to its end also suits /proc files, which
// report a size of 0.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A NUL-separated /proc file as its parts.
std::vector<std::string> SplitNul(const std::string& text) {
  std::vector<std::string> parts;
  // The NUL ends a part rather than separating two, so "a\0b\0" gives {"a", "b"} with no empty
  // part at the end, while an empty part in the middle is kept.
  for (size_t start = 0; start < text.size();) {
    size_t stop = text.find('\0', start);
    if (stop == std::string::npos) stop = text.size();
    parts.push_back(text.substr(start, stop - start));
    start = stop + 1;
  }
  return parts;
}

// Compares the whole name before the first '=': "HOME=/x" matches HOME, "HOMEPAGE=/x" does not. An
// entry without '=' is taken as a name as it stands.
bool NamedIn(const std::string& entry, const std::vector<std::string>& names) {
  const std::string name = entry.substr(0, entry.find('='));
  for (const std::string& n : names)
    if (name == n) return true;
  return false;
}

// Adds entry (NAME=value) to environment in place of the variable's earlier value.
void Put(std::vector<std::string>& environment, const std::string& entry) {
  const std::string name = entry.substr(0, entry.find('='));
  // The old entry has to go first: with two entries of one name, a lookup that stops at the first
  // match would still find the old value.
  std::erase_if(environment, [&](const std::string& e) { return NamedIn(e, {name}); });
  environment.push_back(entry);
}

// Plain numbers with no destructor: whoever receives them has to close both descriptors. A pid of
// -1 means that nothing was started and there is nothing to close.
struct Spawned {
  pid_t pid = -1;
  int input = -1;   // the test's end of the program's standard input
  int output = -1;  // the test's end of the program's standard output
};

// Starts argv[0] with pipes on its standard input and output; standard error goes to errorFile,
// or stays the test's when errorFile is empty.
Spawned SpawnWithPipes(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                       const std::string& errorFile, const std::string& workingDirectory) {
  Spawned spawned;
  if (argv.empty()) return spawned;
  // Close-on-exec keeps the test's ends out of the child; a child holding the write end of its own
  // input would never see end of file. The copies that dup2 makes on descriptors 0 and 1 do not
  // carry the flag and survive the exec.
  int toChild[2], fromChild[2];
  if (::pipe2(toChild, O_CLOEXEC) != 0) return spawned;
  if (::pipe2(fromChild, O_CLOEXEC) != 0) {
    ::close(toChild[0]);
    ::close(toChild[1]);
    return spawned;
  }
  std::vector<char*> args, env;
  // posix_spawn wants non-const pointers but does not change the strings. They point into argv and
  // environment, which outlive the call.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string& e : environment) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
  if (!errorFile.empty())
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // File actions run in the order they were added, and the exec comes after them: a relative
  // errorFile is opened from the test's directory, but a relative argv[0] is looked up from
  // workingDirectory.
  if (!workingDirectory.empty()) posix_spawn_file_actions_addchdir_np(&actions, workingDirectory.c_str());
  const int error = ::posix_spawn(&spawned.pid, args[0], &actions, nullptr, args.data(), env.data());
  // The child's ends are closed here whether or not the spawn worked. If the test kept the write
  // end of the output pipe, reading the output would never reach end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(toChild[0]);
  ::close(fromChild[1]);
  if (error != 0) {
    ::close(toChild[1]);
    ::close(fromChild[0]);
    std::fprintf(stderr, "cannot start %s: %s\n", args[0], std::strerror(error));
    // After a failed spawn the value of pid is unspecified, so it is set back for the callers'
    // test of pid <= 0.
    spawned.pid = -1;
    return spawned;
  }
  // A program that ends early must not end the test with SIGPIPE on the next command.
  ::signal(SIGPIPE, SIG_IGN);
  spawned.input = toChild[1];
  spawned.output = fromChild[0];
  return spawned;
}

// Signal 0 only checks that the process can be signalled. Zero and negative numbers are turned
// away first because kill takes them as process groups.
bool ProcessAlive(pid_t pid) {
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  // A zombie has ended too.
  std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
  // Gone meanwhile (reaped after the signal test), or a zombie: it has ended either way.
  size_t close = stat.rfind(')');
  // The state letter stands two characters after the ')' that closes the program name. The name
  // may hold parentheses itself, so the last one counts: "42 (a) b) Z 1" gives 'Z'.
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  return stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

}  // namespace

ClientProcess::ClientProcess(ClientProcess&& other) noexcept
    : pid_(other.pid_),
      input_(other.input_),
      output_(other.output_),
      atEnd_(other.atEnd_),
      buffer_(std::move(other.buffer_)) {
  // The emptied source must neither close the descriptors nor kill the process when it is
  // destroyed; both now belong to the new object.
  other.pid_ = -1;
  other.input_ = -1;
  other.output_ = -1;
}

// Closing the input first lets a program that reads commands see their end. With kKill the process
// is then killed and reaped; otherwise it runs on, and waiting for it is left to the machine.
ClientProcess::~ClientProcess() {
  CloseInput();
  if (output_ >= 0) ::close(output_);
  if (atEnd_ == AtEnd::kKill) Kill();
}

// Sends one command as one line, and nothing once the input is closed. The result of the write is
// not reported; a program that has gone shows in the next Receive.
void ClientProcess::Send(const std::string& command) {
  if (input_ < 0) return;
  std::string line = command + "\n";
  (void)!::write(input_, line.data(), line.size());
}

void ClientProcess::CloseInput() {
  if (input_ >= 0) ::close(input_);
  // The number may soon belong to another file, so it is forgotten at once; this also makes a
  // second call, such as the destructor's, do nothing.
  input_ = -1;
}

// Gives the next line without its newline, or the word "timeout" or "closed" in its place. A read
// may bring more or less than a line: after "ok\nne" the call gives "ok", and "ne" stays in
// buffer_ until the rest arrives.
std::string ClientProcess::Receive(int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // The buffer is searched before the clock and the descriptor are looked at, so a line that has
    // already arrived is given even with no time left or after the program closed its output.
    size_t end = buffer_.find('\n');
    if (end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return line;
    }
    // Worked out anew each round, so interrupted polls and partial lines do not stretch the total
    // wait.
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    if (left <= 0) return "timeout";
    if (output_ < 0) return "closed";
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

// Kills and reaps, so no zombie stays behind. The status is dropped here: a later WaitExit for the
// same child finds nothing to reap and gives -1.
void ClientProcess::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // Once reaped, the number can be given to another process; forgetting it keeps a second Kill
  // from hitting that one.
  pid_ = -1;
}

// Makes the directories without touching the test's environment. A constructor has no result to
// give, so the message of Create is thrown.
IsolatedMachine::IsolatedMachine(Separate) {
  if (std::string failure = Create(); !failure.empty()) throw std::runtime_error(failure);
}

// End empties root_, so a test that called End itself does not run it again here.
IsolatedMachine::~IsolatedMachine() {
  if (!root_.empty()) End();
}

// Gives an empty string on success and the reason otherwise, as Enter and Begin do.
std::string IsolatedMachine::Create() {
  char pattern[] = "/tmp/vantoro-activation-test-XXXXXX";
  if (!::mkdtemp(pattern)) return std::string("cannot make a temporary directory: ") + std::strerror(errno);
  // Set at once, so that a later End finds the tree to remove even when a directory below it
  // cannot be made.
  root_ = pattern;
  std::error_code failed;
  for (const std::string& dir : {RuntimeDir(), DataHome(), ConfigHome(), StateHome(), CacheHome(), root_ + "/output"})
    std::filesystem::create_directories(dir, failed);
  if (failed) return "cannot make the machine's directories: " + failed.message();
  // The activation service refuses a runtime directory that others can open.
  ::chmod(RuntimeDir().c_str(), 0700);
  return {};
}

std::string IsolatedMachine::Enter() {
  // All values are saved before the first is changed. They are copied because setenv may
  // invalidate what getenv returned.
  for (const char* name : kVariables) {
    const char* value = std::getenv(name);
    // The marker keeps a variable that was not set apart from one set to an empty value; End
    // unsets the first and restores the second.
    savedEnvironment_.emplace_back(name, value ? value : std::string("\x01unset"));
  }
  // From here on Environment takes the process's own variables as the machine's, and
  // RegisterLocalServer uses Registry::ForUser.
  entered_ = true;
  // A separate machine may be entered too; its directories exist already.
  if (root_.empty())
    if (std::string failure = Create(); !failure.empty()) return failure;
  ::setenv("HOME", root_.c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", RuntimeDir().c_str(), 1);
  ::setenv("XDG_DATA_HOME", DataHome().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", ConfigHome().c_str(), 1);
  ::setenv("XDG_STATE_HOME", StateHome().c_str(), 1);
  ::setenv("XDG_CACHE_HOME", CacheHome().c_str(), 1);
  ::setenv("VANTORO_ACTIVATION_PROGRAM", ServiceProgram().c_str(), 1);
  ::unsetenv("VANTORO_LAUNCH_TIMEOUT_MS");
  ::unsetenv("VANTORO_RESTART_GRACE_MS");
  return {};
}

// The environment comes first, so whatever the apartment or later code reads from it already names
// this machine.
std::string IsolatedMachine::Begin() {
  if (std::string failure = Enter(); !failure.empty()) return failure;
  HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  // Only S_OK will do: S_FALSE, the COM answer for a thread that is initialised already, would
  // mean the test does not begin with a new apartment.
  if (hr != S_OK) return "CoInitializeEx gave " + HResultHex(hr);
  // Tells End that it owes a CoUninitialize and a count of proxies.
  apartment_ = true;
  return {};
}

// Gives copies of the strings, so callers must keep the vector alive while they use pointers into
// it.
std::vector<std::string> IsolatedMachine::Environment(Display display) const {
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) environment.emplace_back(*e);
  // An entered machine needs nothing here, as environ already holds its values. For a separate one
  // the listed variables are replaced; the two VANTORO_*_MS times are removed and not set again,
  // which matches what Enter does.
  if (!entered_) {
    const std::vector<std::string> machines(std::begin(kVariables), std::end(kVariables));
    std::erase_if(environment, [&](const std::string& e) { return NamedIn(e, machines); });
    environment.push_back("HOME=" + root_);
    environment.push_back("XDG_RUNTIME_DIR=" + RuntimeDir());
    environment.push_back("XDG_DATA_HOME=" + DataHome());
    environment.push_back("XDG_CONFIG_HOME=" + ConfigHome());
    environment.push_back("XDG_STATE_HOME=" + StateHome());
    environment.push_back("XDG_CACHE_HOME=" + CacheHome());
    environment.push_back("VANTORO_ACTIVATION_PROGRAM=" + ServiceProgram());
  }
  // kInherited keeps the test's display. Any other choice first removes all three variables, so a
  // program without kOffscreen is given no display at all.
  if (display != Display::kInherited)
    std::erase_if(environment, [](const std::string& e) {
      return NamedIn(e, {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"});
    });
  if (display == Display::kOffscreen) environment.push_back("QT_QPA_PLATFORM=offscreen");
  return environment;
}

bool IsolatedMachine::WriteConfigFile(const std::string& relativePath, const std::string& text) const {
  // relativePath must really be relative: joining with an absolute path would drop ConfigHome and
  // write outside the machine.
  const std::filesystem::path file = std::filesystem::path(ConfigHome()) / relativePath;
  std::error_code failed;
  std::filesystem::create_directories(file.parent_path(), failed);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  return !failed && out.good();
}

// Gives the number of proxies still alive once the apartment's own holders were reset; 0 when
// Begin made no apartment. Call it before the test's apartment is ended by other means.
int IsolatedMachine::End() {
  int leftBehind = 0;
  if (apartment_) {
    // What the test's apartment holds goes first, so the check below sees only leftovers.
    activation::client::ServiceLink::Instance().Reset();
    activation::client::LocalClassObjects::Instance().ResetForTesting();
    activation::client::LocalRunningObjects::Instance().ResetForTesting();
    // Deferred deletions otherwise wait for an event loop; sending them now keeps objects that are
    // only waiting to be deleted out of the count.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // Counted before CoUninitialize, so nothing that call may release can hide a proxy the test
    // still held.
    leftBehind = rpc::ProxyManager::LiveCount();
    CoUninitialize();
    apartment_ = false;
  }

  if (!root_.empty()) {
    // Runs the service program with --stop, which finds the service through its reference file.
    // The directory and the environment must therefore still be in place.
    StopService();
    // Bounded: a process that keeps starting others cannot hold the end forever.
    std::vector<pid_t> victims = tracked_;
    for (int round = 0; round < 5; ++round) {
      // The first round takes the tracked pids and those found by their HOME; later rounds catch
      // only what was started meanwhile. A pid listed twice does no harm, as the second wait finds
      // it ended.
      for (pid_t pid : ProcessesOfThisTest()) victims.push_back(pid);
      if (victims.empty()) break;
      for (pid_t pid : victims) ::kill(pid, SIGKILL);
      for (pid_t pid : victims) WaitForExit(pid, 5000);
      victims.clear();
    }
    tracked_.clear();
    children_.clear();
    // Pids are reused, so a status kept from this machine could otherwise answer for a process of
    // the next one.
    reaped_.clear();
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
    // Marks the machine as ended for the destructor and makes a later Enter create a new
    // directory.
    root_.clear();
  }
  // Comes after the programs were stopped, because an entered machine hands its children the
  // process's own environment.
  for (const auto& [name, value] : savedEnvironment_) {
    if (value == "\x01unset")
      ::unsetenv(name.c_str());
    else
      ::setenv(name.c_str(), value.c_str(), 1);
  }
  savedEnvironment_.clear();
  entered_ = false;
  return leftBehind;
}

// An empty VANTORO_BUILD_DIR counts as not set. Without it the path is taken two levels up from
// the test's executable: /b/tests/t gives /b.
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
  // Quotes keep a path with spaces apart from the arguments that follow: /my
  // b/tests/activation_test_server with -x becomes "/my b/tests/activation_test_server" -x.
  if (entry.find(' ') != std::string::npos) entry = "\"" + entry + "\"";
  return arguments.empty() ? entry : entry + " " + arguments;
}

bool IsolatedMachine::RegisterLocalServer(const CLSID& clsid, const std::string& entry) {
  // The process's environment names this machine only after Enter; a separate machine has to be
  // reached through its own UserRegistry instead.
  Result<Registry> registry = entered_ ? Registry::ForUser() : Result<Registry>(UserRegistry());
  if (!registry) return false;
  std::string key = "CLSID\\" + GuidToString(clsid);
  // The command line is written only when the class itself was; false can therefore leave the
  // first value in place.
  return registry.value().SetValue(key, "Test class").ok() &&
         registry.value().SetValue(key + "\\LocalServer32", entry).ok();
}

// Gives null when the program cannot be started. The returned object takes over both pipe ends,
// and the client's standard error stays the test's.
std::unique_ptr<ClientProcess> IsolatedMachine::StartClient() {
  Spawned spawned = SpawnWithPipes({TestProgram("activation_test_client")}, Environment(), "", workingDirectory_);
  if (spawned.pid <= 0) return nullptr;
  Track(spawned.pid);
  children_.push_back(spawned.pid);
  return std::make_unique<ClientProcess>(spawned.pid, spawned.input, spawned.output);
}

ClientProcess IsolatedMachine::Converse(const std::vector<std::string>& argv, Display display) {
  std::filesystem::create_directories(root_ + "/output");
  // One fixed name serves until the pid is known, so a start must reach its rename before the next
  // one begins.
  const std::string pending = root_ + "/output/starting.err";
  Spawned spawned = SpawnWithPipes(argv, Environment(display), pending, workingDirectory_);
  // Stands for a program that did not start: Send does nothing and Receive gives "closed", so the
  // caller needs no null check.
  if (spawned.pid <= 0) return ClientProcess(-1, -1, -1, ClientProcess::AtEnd::kCloseOnly);
  // The child has its own descriptor of the file; renaming it does not disturb its writes.
  std::filesystem::rename(pending, OutputFile(spawned.pid, "err"));
  Track(spawned.pid);
  children_.push_back(spawned.pid);
  return ClientProcess(spawned.pid, spawned.input, spawned.output, ClientProcess::AtEnd::kCloseOnly);
}

// The program returns 0 only once a service is ready, so the pid can be read straight away. 0
// means that the start failed or no pid was found.
int IsolatedMachine::StartService() {
  if (RunHere({ServiceProgram()}) != 0) return 0;
  return ServicePid();
}

// Also true when no service was running, since the program exits with 0 then too.
bool IsolatedMachine::StopService() { return RunHere({ServiceProgram(), "--stop"}) == 0; }

std::string IsolatedMachine::RuntimeDirectory() const { return RuntimeDir() + "/vantoro"; }

// The first line of the file is the object reference and the pid follows on the second:
// "REF\n4242\n" gives 4242. A missing file or a missing second line gives 0.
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
  // A pidfd becomes readable when its process ends, and works for processes that are not children
  // of the test. Without one, the process is looked at every 10 ms.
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
  // Only a child can be reaped; for any other process waitpid fails, status keeps the caller's
  // value and ProcessAlive decides.
  if (::waitpid(pid, status, WNOHANG) == pid) return true;
  return !ProcessAlive(pid);
}

}  // namespace

// Reaps a child and drops its status, after which WaitExit can only give -1 for it. Use WaitExit
// where the exit code matters.
bool IsolatedMachine::WaitForExit(pid_t pid, int timeoutMs) {
  int status = 0;
  return WaitForEnd(pid, timeoutMs, &status);
}

namespace {

// Gives the exit code, or -1 when the program could not start, was ended by a signal or ran out of
// time. The program shares the test's standard streams, and environment must end with a null
// pointer.
int RunWith(const std::vector<std::string>& argv, char* const* environment, int timeoutMs) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environment) != 0) return -1;
  int status = 0;
  if (!WaitForEnd(pid, timeoutMs, &status)) {
    ::kill(pid, SIGKILL);
    // Waits again after the kill so that the program is reaped and leaves no zombie.
    WaitForEnd(pid, 5000, &status);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

// Uses the test process's own environment, which is the machine's only after Enter; RunHere suits
// a separate machine as well.
int IsolatedMachine::RunProgram(const std::vector<std::string>& argv, int timeoutMs) {
  return RunWith(argv, environ, timeoutMs);
}

int IsolatedMachine::RunHere(const std::vector<std::string>& argv, int timeoutMs) const {
  const std::vector<std::string> environment = Environment();
  std::vector<char*> env;
  for (const std::string& e : environment) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);
  return RunWith(argv, env.data(), timeoutMs);
}

// Nothing means still running when the time was up. A child gives its exit code, or 128 plus the
// signal number, so SIGKILL (9) gives 137; -1 means that its status was collected elsewhere. Any
// other process gives 0 once it has ended, as its status cannot be had.
std::optional<int> IsolatedMachine::WaitExit(pid_t pid, int timeoutMs) {
  timeoutMs = std::max(timeoutMs, 0);  // a deadline already past still looks once
  for (const auto& [done, status] : reaped_)
    if (done == pid) return status;
  const bool own = std::find(children_.begin(), children_.end(), pid) != children_.end();
  int status = 0;
  if (own) {
    // Only the first wait of a child has its status; later ones find it here.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      const pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid) break;
      if (done < 0 && errno != EINTR) return -1;  // reaped elsewhere: the status is lost
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      // The poll only sleeps until the process ends or the time is up; its result is not needed,
      // because the waitpid at the top of the loop decides.
      int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
      if (fd >= 0) {
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(left.count()));
        ::close(fd);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    reaped_.emplace_back(pid, code);
    return code;
  }
  if (!WaitForEnd(pid, timeoutMs, &status)) return std::nullopt;
  return 0;
}

void IsolatedMachine::Kill(pid_t pid) {
  // kill with -1 would signal every process the user may signal, and with 0 the test's own group.
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  // WaitExit goes first so that a child's status is kept in reaped_ for later calls; the second
  // wait only adds time when the first ran out.
  if (!WaitExit(pid, 5000)) WaitForExit(pid, 5000);
}

std::string IsolatedMachine::OutputFile(pid_t pid, const char* stream) const {
  return root_ + "/output/" + std::to_string(pid) + "." + stream;
}

pid_t IsolatedMachine::Start(const std::vector<std::string>& argv, Display display,
                             const std::vector<std::string>& extraEnvironment) {
  if (argv.empty()) return -1;
  std::vector<std::string> environment = Environment(display);
  // Put in last, so an extra entry wins over the machine's own. One that replaces HOME also hides
  // the program from ProcessesOfThisTest.
  for (const std::string& extra : extraEnvironment) Put(environment, extra);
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
  // A program that reads its input sees end of file at once instead of waiting on the test's
  // terminal.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (pending + ".out").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (pending + ".err").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!workingDirectory_.empty()) posix_spawn_file_actions_addchdir_np(&actions, workingDirectory_.c_str());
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
  // Makes WaitExit treat the pid as a child whose status it has to reap and keep.
  children_.push_back(pid);
  return pid;
}

// Reads the file as it stands: a running program gives what it has written so far, and after End
// there is nothing left to read.
std::string IsolatedMachine::OutputOf(pid_t pid) const { return ReadAll(OutputFile(pid, "out")); }

std::string IsolatedMachine::ErrorsOf(pid_t pid) const { return ReadAll(OutputFile(pid, "err")); }

Outcome IsolatedMachine::Run(const std::vector<std::string>& argv, Display display, int timeoutMs,
                             const std::vector<std::string>& extraEnvironment) {
  Outcome outcome;
  const pid_t pid = Start(argv, display, extraEnvironment);
  if (pid <= 0) return outcome;
  const std::optional<int> code = WaitExit(pid, timeoutMs);
  if (code) {
    outcome.exited = true;
    outcome.exitCode = *code;
  } else {
    // Killed before its files are read, so the outcome of a program that ran out of time still
    // holds what it wrote until then.
    Kill(pid);
  }
  outcome.out = OutputOf(pid);
  outcome.err = ErrorsOf(pid);
  return outcome;
}

bool IsolatedMachine::WaitUntil(const std::function<bool()>& condition, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // Both the number of rounds and the clock bound the wait: 100 ms allows at most 11 rounds, fewer
  // when the condition itself is slow.
  for (int round = 0; round < timeoutMs / 10 + 1; ++round) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A last look, for a condition that came true during the final sleep. The condition is thus
  // called again after giving false and must allow that.
  return condition();
}

std::vector<pid_t> IsolatedMachine::ProcessesOfThisTest() const {
  std::vector<pid_t> found;
  if (root_.empty()) return found;
  // Children inherit HOME, so this also finds processes that the test's programs started
  // themselves. The whole entry is compared, not just its beginning.
  const std::string mark = "HOME=" + root_;
  DIR* proc = ::opendir("/proc");
  if (!proc) return found;
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    // Skips names that are not numbers, such as "self", and the test itself, which carries the
    // same HOME only by way of setenv and must not be killed by End.
    if (!end || *end || pid <= 0 || pid == ::getpid()) continue;
    const std::vector<std::string> environment = SplitNul(ReadAll("/proc/" + std::string(entry->d_name) + "/environ"));
    if (std::find(environment.begin(), environment.end(), mark) != environment.end())
      found.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return found;
}

// An empty program name gives all living processes of the machine.
std::vector<pid_t> IsolatedMachine::ProcessesOf(const std::string& program) const {
  std::vector<pid_t> found;
  std::error_code ignored;
  // /proc/<pid>/exe holds the path with its links resolved, so the wanted path is resolved too
  // before the two are compared.
  const std::filesystem::path wanted = std::filesystem::weakly_canonical(program, ignored);
  for (pid_t pid : ProcessesOfThisTest()) {
    if (!program.empty()) {
      std::error_code unreadable;
      const std::filesystem::path exe =
          std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", unreadable);
      if (unreadable || exe != wanted) continue;
    }
    if (ProcessAlive(pid)) found.push_back(pid);
  }
  return found;
}

std::vector<std::string> IsolatedMachine::ArgumentsOf(pid_t pid) {
  std::vector<std::string> args = SplitNul(ReadAll("/proc/" + std::to_string(pid) + "/cmdline"));
  // The first part is the program's own name: "prog\0-a\0b\0" gives {"-a", "b"}. A process that
  // has gone gives an empty list.
  if (!args.empty()) args.erase(args.begin());
  return args;
}

std::string IsolatedMachine::ReadText(const std::string& path) { return ReadAll(path); }

// The kernel keeps only 15 characters of the name, so activation_test_server and
// activation_test_client both read "activation_test".
std::string IsolatedMachine::ProcessName(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

std::vector<std::string> IsolatedMachine::Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // A final newline adds no empty line, but empty lines in between are kept: "a\n\nb\n" gives
  // {"a", "", "b"}.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace activation::testing
