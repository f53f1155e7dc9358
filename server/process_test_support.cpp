/*
 * Runs programs for a test under a temporary home directory and collects their exit status and
 * output. Start and Converse both build the child's environment and arguments, spawn it and add an
 * entry to started_; Start sends the output to numbered files, while Converse hands pipes to a
 * Conversation for line-by-line exchange. WaitExit and Kill mark an entry as reaped once its
 * status is collected, so that the pid is not waited for as a child again. Processes that the
 * children start in turn are found through /proc by their HOME entry. The destructor kills first,
 * then restores the variables that Enter changed, then removes the directory.
 */
#include "server/process_test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace proctest {

namespace {

// Variables a started program never inherits from the test: the machine gives its own, and the
// display is chosen per start.
bool Replaced(const std::string& entry) {
  static const char* const kNames[] = {"HOME",           "XDG_CONFIG_HOME", "XDG_DATA_HOME",   "XDG_RUNTIME_DIR",
                                       "XDG_CACHE_HOME", "XDG_STATE_HOME",  "DISPLAY",         "WAYLAND_DISPLAY",
                                       "QT_QPA_PLATFORM"};
  // An entry without '=' makes find return npos, so the whole entry is taken as the name. Names
  // are compared whole: HOMEPAGE=x is kept although it begins with HOME.
  const std::string name = entry.substr(0, entry.find('='));
  return std::any_of(std::begin(kNames), std::end(kNames), [&](const char* n) { return name == n; });
}

// Reads to the end of the stream instead of asking for a size first, as files under /proc report a
// size of 0. A file that cannot be opened gives "".
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A NUL-separated /proc file as its parts.
std::vector<std::string> SplitNul(const std::string& text) {
  // Each NUL closes a part, so empty parts in the middle survive: "a\0\0b\0" gives "a", "" and
  // "b". This keeps empty command-line arguments in place.
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\0') {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  // Text after the last NUL is a part too; text that ends in NUL adds no empty part here.
  if (start < text.size()) parts.push_back(text.substr(start));
  return parts;
}

bool IsZombie(pid_t pid) {
  const std::string stat = ReadAll("/proc/" + std::to_string(pid) + "/stat");
  // The line reads "pid (name) state ...", and the name may itself hold blanks and parentheses, so
  // the last ')' is the one that counts. In "42 (a) b) Z 1" the state is the Z two characters
  // after it. A process that is gone gives an empty text and so false.
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && (stat[close + 2] == 'Z' || stat[close + 2] == 'X');
}

}  // namespace

TestMachine::TestMachine() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vantoro-machine-XXXXXX").string();
  // mkdtemp replaces the X's in place, so pattern holds the real path only after this call.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary directory");
  root_ = pattern;
  home_ = root_ + "/home";
  // The output directory must exist before the first start, since the spawn actions create files
  // in it but no directories.
  for (const std::string& dir : {home_, ConfigHome(), DataHome(), RuntimeDir(), root_ + "/cache", root_ + "/state",
                                 root_ + "/output"})
    std::filesystem::create_directories(dir);
  // The activation service refuses a runtime directory that others can open.
  ::chmod(RuntimeDir().c_str(), 0700);
}

TestMachine::~TestMachine() {
  KillEverything();
  // Restored newest first, so that after two calls of Enter the value saved by the first call, the
  // one from before the machine, is set last and stays.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second)
      setenv(it->first.c_str(), it->second->c_str(), 1);
    else
      unsetenv(it->first.c_str());
  }
  // The error code overload keeps a failed removal from throwing out of the destructor, which
  // would end the test program.
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

// Each call replaces the whole settings file. The stream is closed on return, so a program started
// afterwards reads the complete text.
void TestMachine::SetPartDbPath(const std::string& directory) const {
  std::filesystem::create_directories(ConfigHome() + "/vantoro");
  std::ofstream out(ConfigHome() + "/vantoro/vantoro.conf", std::ios::trunc);
  out << "[PartDB]\nPATH=" << directory << "\n";
}

std::vector<std::string> TestMachine::Environment(Display display) const {
  std::vector<std::string> env;
  // The inherited values are dropped before the machine's own are appended, so none of these names
  // appears twice. For kNone nothing is added for the display, which leaves all three display
  // variables unset.
  for (char** e = environ; *e; ++e)
    if (!Replaced(*e)) env.emplace_back(*e);
  env.push_back("HOME=" + home_);
  env.push_back("XDG_CONFIG_HOME=" + ConfigHome());
  env.push_back("XDG_DATA_HOME=" + DataHome());
  env.push_back("XDG_RUNTIME_DIR=" + RuntimeDir());
  env.push_back("XDG_CACHE_HOME=" + root_ + "/cache");
  env.push_back("XDG_STATE_HOME=" + root_ + "/state");
  if (display == Display::kOffscreen) env.push_back("QT_QPA_PLATFORM=offscreen");
  return env;
}

void TestMachine::Enter() {
  // Built before the first setenv below, so the values come from one consistent state of the
  // environment.
  const std::vector<std::string> env = Environment(Display::kOffscreen);
  for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR", "XDG_CACHE_HOME",
                           "XDG_STATE_HOME", "QT_QPA_PLATFORM"}) {
    const char* old = std::getenv(name);
    // The old value is copied, as setenv may invalidate the pointer from getenv. A variable that
    // was not set is kept as nullopt, so that the destructor unsets it instead of leaving it
    // empty.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    const std::string prefix = std::string(name) + "=";
    for (const std::string& entry : env)
      if (entry.rfind(prefix, 0) == 0) setenv(name, entry.substr(prefix.size()).c_str(), 1);
  }
}

Conversation::Conversation(Conversation&& other) noexcept
    : pid_(other.pid_), toChild_(other.toChild_), fromChild_(other.fromChild_), buffer_(std::move(other.buffer_)) {
  // The descriptors now belong to the new object; -1 keeps the destructor of the old one from
  // closing them.
  other.toChild_ = -1;
  other.fromChild_ = -1;
}

Conversation::~Conversation() {
  CloseInput();
  if (fromChild_ >= 0) ::close(fromChild_);
}

void Conversation::CloseInput() {
  if (toChild_ >= 0) ::close(toChild_);
  // Makes a second call harmless, such as the one from the destructor. Closing the same number
  // twice could hit a descriptor opened in between.
  toChild_ = -1;
}

std::string Conversation::Ask(const std::string& command, std::chrono::milliseconds timeout) {
  if (toChild_ < 0 || fromChild_ < 0) return {};
  const std::string line = command + "\n";
  if (::write(toChild_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return {};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The buffer is searched before reading, as one read can bring several lines. After "ok 0\nok
    // 1\n" this call returns "ok 0" and the next Ask returns "ok 1" without reading. Answers are
    // matched to commands by order alone.
    const size_t end = buffer_.find('\n');
    if (end != std::string::npos) {
      std::string answer = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return answer;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd fd{fromChild_, POLLIN, 0};
    // One wait lasts at most a second, which also keeps the value within int; the loop then works
    // out the remaining time anew. A wait cut short by a signal is simply repeated.
    const int ready = ::poll(&fd, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) return {};
    if (ready <= 0) continue;
    char chunk[512];
    const ssize_t n = ::read(fromChild_, chunk, sizeof chunk);
    if (n <= 0) return {};  // the program ended
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

Conversation TestMachine::Converse(const std::string& program, const std::vector<std::string>& args) {
  int input[2], output[2];
  // With O_CLOEXEC the child keeps only the copies that dup2 puts on its standard input and
  // output. If it or a program started later inherited the write end of the input, CloseInput
  // would not bring the end of input.
  if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error("cannot make pipes");
  Started started;
  const std::string base = root_ + "/output/" + std::to_string(++sequence_);
  // Standard output goes to the pipe, so this file is not created and OutputOf gives "" for such a
  // pid. Standard error does go to its file.
  started.out = base + ".out";
  started.err = base + ".err";
  std::vector<std::string> env = Environment(Display::kOffscreen);
  std::vector<char*> envp;
  // The arrays hold pointers into the strings, so env and argStrings must stay unchanged until
  // posix_spawn has returned. Both arrays end with a null pointer.
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStrings{program};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, started.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(input[0]);
  ::close(output[1]);
  // This process has closed its copies of the child's ends by now. Keeping the write end of the
  // output open would stop Ask from seeing the end of the file when the program ends. posix_spawn
  // returns the error number itself, hence strerror(rc) and not errno.
  if (rc != 0) {
    ::close(input[1]);
    ::close(output[0]);
    throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
  }
  // A program that ends early must not kill the test with SIGPIPE on the next write.
  ::signal(SIGPIPE, SIG_IGN);
  started.pid = pid;
  started_.push_back(std::move(started));
  return Conversation(pid, input[1], output[0]);
}

pid_t TestMachine::Start(const std::string& program, const std::vector<std::string>& args, Display display,
                        const std::vector<std::string>& extraEnvironment) {
  Started started;
  // Numbered by a counter shared with Converse, because the paths are needed before the pid is
  // known. The second start on a machine writes output/2.out and output/2.err.
  const std::string base = root_ + "/output/" + std::to_string(++sequence_);
  started.out = base + ".out";
  started.err = base + ".err";

  std::vector<std::string> env = Environment(display);
  // Appended without replacing anything, so this suits names that Environment leaves out, such as
  // DISPLAY.
  env.insert(env.end(), extraEnvironment.begin(), extraEnvironment.end());
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStrings{program};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A program that reads its standard input gets the end of file at once instead of waiting on the
  // test's terminal.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, started.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, started.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
  started.pid = pid;
  started_.push_back(std::move(started));
  return pid;
}

// The pointer leads into started_ and is valid only until the next Start or Converse, which may
// move the entries.
TestMachine::Started* TestMachine::Find(pid_t pid) {
  for (Started& s : started_)
    if (s.pid == pid) return &s;
  return nullptr;
}

const TestMachine::Started* TestMachine::Find(pid_t pid) const {
  for (const Started& s : started_)
    if (s.pid == pid) return &s;
  return nullptr;
}

std::optional<int> TestMachine::WaitExit(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  Started* own = Find(pid);
  for (;;) {
    // A child's status can be collected just once, so waitpid is used only until the entry is
    // reaped. After that, and for processes that are not in started_, only Running can tell. A
    // reaped child gives -1, as its status has already been handed out.
    if (own && !own->reaped) {
      int status = 0;
      const pid_t done = waitpid(pid, &status, WNOHANG);
      if (done == pid) {
        own->reaped = true;
        // An exit with code 3 gives 3; an end by SIGKILL, signal 9, gives 137.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
    } else if (!Running(pid)) {
      // Not our child: its exit status belongs to its parent.
      return own ? std::optional<int>(-1) : std::optional<int>(0);
    }
    // Checked after the process, so even a timeout of 0 looks once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

bool TestMachine::Running(pid_t pid) {
  if (pid <= 0) return false;
  // Signal 0 only tests whether the process exists. Other errors, such as a lack of permission,
  // mean that it does, so only ESRCH counts as ended.
  if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
  return !IsZombie(pid);
}

void TestMachine::Kill(pid_t pid) {
  // For kill, 0 means the caller's process group and -1 every process it may signal, so such
  // values must not get through.
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  Started* own = Find(pid);
  if (own && !own->reaped) {
    int status = 0;
    // May block, as SIGKILL cannot be caught. Without this call the child would stay a zombie.
    waitpid(pid, &status, 0);
    own->reaped = true;
  } else {
    // A process that a process of this test started (and that may be our child after all).
    int status = 0;
    // At most 250 rounds of 20 ms, about 5 seconds. For a process that is not a child waitpid just
    // fails.
    for (int round = 0; round < 250 && Running(pid); ++round) {
      waitpid(pid, &status, WNOHANG);
      std::this_thread::sleep_for(20ms);
    }
    // Running already gives false for a zombie, so the loop can stop before a child is reaped;
    // this collects it.
    waitpid(pid, &status, WNOHANG);
  }
}

Outcome TestMachine::Run(const std::string& program, const std::vector<std::string>& args, Display display,
                         std::chrono::milliseconds timeout) {
  const pid_t pid = Start(program, args, display);
  Outcome outcome;
  const std::optional<int> code = WaitExit(pid, timeout);
  if (code) {
    outcome.exited = true;
    outcome.exitCode = *code;
  } else {
    // exited stays false and exitCode -1, which tells a timeout from a real end.
    Kill(pid);
  }
  // Read only after the process has ended, so its own output is complete.
  outcome.out = OutputOf(pid);
  outcome.err = ErrorsOf(pid);
  return outcome;
}

std::string TestMachine::OutputOf(pid_t pid) const {
  const Started* s = Find(pid);
  return s ? ReadAll(s->out) : std::string();
}

std::string TestMachine::ErrorsOf(pid_t pid) const {
  const Started* s = Find(pid);
  return s ? ReadAll(s->err) : std::string();
}

std::vector<pid_t> TestMachine::ProcessesOf(const std::string& program) const {
  std::vector<pid_t> found;
  std::error_code ec;
  const std::filesystem::path wanted = std::filesystem::weakly_canonical(program, ec);
  DIR* proc = opendir("/proc");
  if (!proc) return found;
  const std::string homeEntry = "HOME=" + home_;
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    // Skips entries that are not processes: "self" gives 0, and a name with anything after the
    // digits leaves *end non-zero.
    if (pid <= 0 || *end != '\0') continue;
    const std::string dir = std::string("/proc/") + entry->d_name;
    // A process that has ended or may not be read gives no entries and is passed over. The HOME
    // entry is compared whole, so a longer path that begins the same does not match.
    const std::vector<std::string> env = SplitNul(ReadAll(dir + "/environ"));
    if (std::find(env.begin(), env.end(), homeEntry) == env.end()) continue;
    // An empty program means any program of this machine; KillEverything relies on it. Otherwise
    // the kernel's link names the resolved file, which is why wanted was made canonical.
    if (!program.empty()) {
      std::error_code linkError;
      const std::filesystem::path exe = std::filesystem::read_symlink(dir + "/exe", linkError);
      if (linkError || exe != wanted) continue;
    }
    if (Running(static_cast<pid_t>(pid))) found.push_back(static_cast<pid_t>(pid));
  }
  closedir(proc);
  return found;
}

std::vector<std::string> TestMachine::ArgumentsOf(pid_t pid) {
  std::vector<std::string> args = SplitNul(ReadAll("/proc/" + std::to_string(pid) + "/cmdline"));
  // The first part is the program's name. A process that has ended gives an empty list, the same
  // as one without arguments.
  if (!args.empty()) args.erase(args.begin());
  return args;
}

void TestMachine::KillEverything() {
  for (Started& s : started_)
    if (!s.reaped) Kill(s.pid);
  // What the test's processes started in turn: the activation service and launched servers.
  // Bounded: a process that keeps starting others cannot hold the clean-up forever.
  for (int round = 0; round < 5; ++round) {
    // Searched anew each round to catch processes started since the last one. This process is left
    // out of the killing, as it may itself have been started with this HOME.
    const std::vector<pid_t> left = ProcessesOf("");
    if (left.empty()) break;
    for (pid_t pid : left)
      if (pid != ::getpid()) Kill(pid);
  }
}

std::string BuildProgram(const std::string& name) {
  const char* build = std::getenv("VANTORO_BUILD_DIR");
  // Without the variable the path is relative to the working directory: "./bin/" and the name.
  return std::string(build ? build : ".") + "/bin/" + name;
}

std::string TestProgram(const std::string& name) {
  const char* build = std::getenv("VANTORO_BUILD_DIR");
  return std::string(build ? build : ".") + "/tests/" + name;
}

std::string ReadText(const std::string& path) { return ReadAll(path); }

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Tested before the deadline, so condition runs at least once even with a timeout of 0. A slow
    // condition is not interrupted and can overrun the timeout.
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

}  // namespace proctest
