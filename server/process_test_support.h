// Test support for the server programs' process tests: a simulated user of a machine with a home
// of its own, and the processes a test starts there.
//
// A TestMachine makes a temporary directory holding HOME and every XDG base directory
// (XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_RUNTIME_DIR, XDG_CACHE_HOME, XDG_STATE_HOME), so the
// registry, the settings file, the parts table and the activation service's sockets of a test
// are its own and never the user's. Programs are started with that environment, either offscreen
// (QT_QPA_PLATFORM=offscreen) or with no display at all, where boxes go to standard error.
//
// Cleaning up: when the machine goes, every process still running that the test started, and
// every process whose environment names this machine's HOME (the activation service and the
// servers that COM launched for the test), is killed, and the directory is removed.
//
// Every wait is bounded; nothing here busy-waits without a bound. Not thread-safe; one machine
// per test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace proctest {

using namespace std::chrono_literals;

enum class Display {
  kOffscreen,  // QT_QPA_PLATFORM=offscreen: windows and boxes are real, nobody sees them
  kNone,       // no DISPLAY, WAYLAND_DISPLAY or QT_QPA_PLATFORM: the program picks offscreen itself
               // and writes its boxes to standard error
};

// What a finished program left.
struct Outcome {
  bool exited = false;  // false: still running at the deadline (it was killed)
  int exitCode = -1;    // the exit status, or 128 + the signal that ended it
  std::string out;
  std::string err;
};

// A program started with pipes on its standard input and output, driven one line at a time.
// Movable, not copyable; closes its ends of the pipes when it goes (the process itself belongs
// to its machine, which kills it if it still runs at the end).
class Conversation {
 public:
  Conversation(pid_t pid, int toChild, int fromChild) : pid_(pid), toChild_(toChild), fromChild_(fromChild) {}
  Conversation(Conversation&& other) noexcept;
  Conversation& operator=(Conversation&&) = delete;
  Conversation(const Conversation&) = delete;
  ~Conversation();

  pid_t pid() const { return pid_; }
  // Writes command as one line and returns the next line the program writes, without its line
  // break; "" when none comes by the deadline or the program ends first.
  std::string Ask(const std::string& command, std::chrono::milliseconds timeout = 60s);
  // Ends the program's input, after which it finishes what it does.
  void CloseInput();

 private:
  pid_t pid_;
  int toChild_;
  int fromChild_;
  std::string buffer_;
};

class TestMachine {
 public:
  TestMachine();
  ~TestMachine();
  TestMachine(const TestMachine&) = delete;
  TestMachine& operator=(const TestMachine&) = delete;

  const std::string& Root() const { return root_; }
  const std::string& Home() const { return home_; }
  std::string ConfigHome() const { return root_ + "/config"; }
  std::string DataHome() const { return root_ + "/data"; }
  std::string RuntimeDir() const { return root_ + "/runtime"; }

  // Points the PATH setting of "PartDB" at directory (vantoro.conf in ConfigHome).
  void SetPartDbPath(const std::string& directory) const;

  // The environment of programs started on this machine, as NAME=value strings.
  std::vector<std::string> Environment(Display display) const;
  // Gives this process the machine's environment, so that its own COM calls (a test acting as
  // a client) reach this machine's registry and activation service. Undone by the destructor.
  void Enter();

  // Starts program with args; its standard output and error go to files of this machine.
  // extraEnvironment (NAME=value strings) is added to the machine's environment, e.g. the
  // DISPLAY of an X server the test runs.
  pid_t Start(const std::string& program, const std::vector<std::string>& args, Display display,
              const std::vector<std::string>& extraEnvironment = {});
  // Waits until pid has ended and gives its exit status; nullopt when it still runs at the
  // deadline. Works for processes this test did not start itself too, whose status belongs to
  // their parent: they give 0 once they have ended.
  std::optional<int> WaitExit(pid_t pid, std::chrono::milliseconds timeout = 20s);
  // Whether pid is running (a zombie counts as ended).
  static bool Running(pid_t pid);
  // Kills pid (SIGKILL) and reaps it when it is a child.
  void Kill(pid_t pid);
  // Starts program with pipes on its standard input and output (offscreen).
  Conversation Converse(const std::string& program, const std::vector<std::string>& args);
  // Starts program and waits for its end; a program still running at the deadline is killed.
  Outcome Run(const std::string& program, const std::vector<std::string>& args, Display display,
              std::chrono::milliseconds timeout = 20s);
  // What pid wrote to standard output and error so far (for pids that Start made).
  std::string OutputOf(pid_t pid) const;
  std::string ErrorsOf(pid_t pid) const;

  // The running processes of this machine (their environment names its HOME) whose program
  // file is program.
  std::vector<pid_t> ProcessesOf(const std::string& program) const;
  // The arguments pid was started with, without the program.
  static std::vector<std::string> ArgumentsOf(pid_t pid);

 private:
  struct Started {
    pid_t pid;
    std::string out, err;
    bool reaped = false;
  };
  Started* Find(pid_t pid);
  const Started* Find(pid_t pid) const;
  void KillEverything();

  std::string root_;
  std::string home_;
  std::vector<Started> started_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;  // variables Enter changed
  int sequence_ = 0;
};

// The path of a program of the build (build/bin/<name>), from VANTORO_BUILD_DIR, and of a test
// program (build/tests/<name>).
std::string BuildProgram(const std::string& name);
std::string TestProgram(const std::string& name);

// Reads a text file; "" when it is missing.
std::string ReadText(const std::string& path);

// Waits, a bounded number of short rounds, until condition holds; returns whether it did.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 20s);

}  // namespace proctest
