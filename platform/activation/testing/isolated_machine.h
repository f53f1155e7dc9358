// IsolatedMachine: the one machine every process test of the system runs on.
//
// Each machine is a fresh temporary HOME with its own XDG_RUNTIME_DIR, XDG_DATA_HOME,
// XDG_CONFIG_HOME, XDG_STATE_HOME and XDG_CACHE_HOME, so it has its own registry, its own
// activation service, its own servers and their logs. Programs it starts get its environment;
// their standard output and error go to files of the machine.
//
// Two ways to have one:
//  - Begin() (or ActivationProcessTest): the test process itself enters the machine, its
//    environment becomes the machine's and it has an apartment for the test's length (Enter():
//    the environment without the apartment). Programs inherit the test's environment as it is
//    when they start. One such machine at a time.
//  - IsolatedMachine(kSeparate): a machine beside others (a simulated user or host); the test
//    process's environment is left alone and each program gets the machine's environment
//    explicitly (Environment()). Any number of them per test.
// The end (End(), or the destructor) stops the machine's activation service, kills every process
// the machine started (those it tracked, and any other whose environment names its HOME),
// removes its directory and, for an entered machine, gives the environment back and checks that
// no proxy is left behind. Every wait is bounded.
//
// Not thread-safe (an entered machine changes the process's environment).
#pragma once

#include <sys/types.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/com/guid.h"
#include "platform/registry/registry.h"

namespace activation::testing {

// What a program started with a display gets (Start, Run, Converse).
enum class Display {
  kInherited,  // DISPLAY, WAYLAND_DISPLAY and QT_QPA_PLATFORM as the test has them
  kOffscreen,  // QT_QPA_PLATFORM=offscreen: windows and boxes are real, nobody sees them
  kNone,       // no DISPLAY, WAYLAND_DISPLAY or QT_QPA_PLATFORM: a program of the system picks
               // offscreen itself and writes its boxes to standard error
};

// A program driven through its standard input and output one line at a time: the test client
// (StartClient), or any program Converse started. Movable, not copyable.
class ClientProcess {
 public:
  // What the object's end does to the process: kill it (and wait for its end), or only close
  // the pipes, leaving the process to finish or to be killed with its machine.
  enum class AtEnd { kKill, kCloseOnly };

  ClientProcess(pid_t pid, int input, int output, AtEnd atEnd = AtEnd::kKill)
      : pid_(pid), input_(input), output_(output), atEnd_(atEnd) {}
  ClientProcess(ClientProcess&& other) noexcept;
  ClientProcess& operator=(ClientProcess&&) = delete;
  ~ClientProcess();
  ClientProcess(const ClientProcess&) = delete;
  ClientProcess& operator=(const ClientProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Sends one command line.
  void Send(const std::string& command);
  // The next answer line without its line break, or "timeout" after timeoutMs, or "closed" when
  // the program closed its output (ended) first.
  std::string Receive(int timeoutMs = 60000);
  std::string Ask(const std::string& command, int timeoutMs = 60000) {
    Send(command);
    return Receive(timeoutMs);
  }
  // Ends the program's input, after which it finishes what it does.
  void CloseInput();
  // SIGKILL, and waits for the end.
  void Kill();

 private:
  pid_t pid_;
  int input_;
  int output_;
  AtEnd atEnd_;
  std::string buffer_;
};

// What a finished program left.
struct Outcome {
  bool exited = false;  // false: still running at the deadline (it was killed)
  int exitCode = -1;    // the exit status, or 128 + the signal that ended it
  std::string out;
  std::string err;
};

class IsolatedMachine {
 public:
  // The tag of a machine beside others, whose programs get its environment explicitly.
  enum Separate { kSeparate };

  // A machine that Begin() makes and enters.
  IsolatedMachine() = default;
  // A separate machine, made at once; the test process's environment is left alone. Throws
  // std::runtime_error when its directory cannot be made.
  explicit IsolatedMachine(Separate);
  // Ends the machine if End() has not.
  ~IsolatedMachine();
  IsolatedMachine(const IsolatedMachine&) = delete;
  IsolatedMachine& operator=(const IsolatedMachine&) = delete;

  // Makes the directories, gives the test process the machine's environment and an apartment;
  // a message on failure.
  std::string Begin();
  // The same without the apartment, for a test that has its own or none. A separate machine
  // may be entered as well (its programs then inherit the test's environment, now the
  // machine's); End() gives the environment back.
  std::string Enter();
  // Lets go of everything; the number of proxies that were left behind (0 for a separate
  // machine, which has no apartment).
  int End();

  static std::string BuildDir();
  static std::string BuildProgram(const std::string& name);  // build/bin/<name>
  static std::string TestProgram(const std::string& name);   // build/tests/<name>
  static std::string ServiceProgram();                        // build/bin/vantoro-activation

  // The machine's directories: HOME, and the XDG base directories below it.
  const std::string& root() const { return root_; }
  const std::string& home() const { return root_; }
  std::string ConfigHome() const { return root_ + "/config"; }
  std::string DataHome() const { return root_ + "/data"; }
  std::string StateHome() const { return root_ + "/state"; }
  std::string CacheHome() const { return root_ + "/cache"; }
  std::string RuntimeDir() const { return root_ + "/run"; }  // XDG_RUNTIME_DIR
  // The machine's registry (as a program of the machine finds it).
  Registry UserRegistry() const { return Registry(DataHome() + "/vantoro/registry.reg"); }
  // Writes text to the file at relativePath below XDG_CONFIG_HOME (e.g. "vantoro/vantoro.conf"),
  // replacing it; false when it cannot be written.
  bool WriteConfigFile(const std::string& relativePath, const std::string& text) const;

  // The environment of the programs this machine starts, as NAME=value strings: for an entered
  // machine the test process's own; for a separate one the test's with the machine's HOME, XDG
  // directories and activation program in place of the test's (and the service's time limits
  // of the test dropped). display changes DISPLAY, WAYLAND_DISPLAY and QT_QPA_PLATFORM.
  std::vector<std::string> Environment(Display display = Display::kInherited) const;

  // Programs this machine starts from now on start in directory ("": the test's own, the
  // default), as a user's programs start in the folder the user is in.
  void SetWorkingDirectory(const std::string& directory) { workingDirectory_ = directory; }

  // Writes CLSID\{clsid}\LocalServer32 (and the class key) into the machine's registry.
  bool RegisterLocalServer(const CLSID& clsid, const std::string& entry);
  // The test server's LocalServer32 entry, with extra arguments.
  static std::string TestServerEntry(const std::string& arguments = "");

  // Starts the test client (activation_test_client) with pipes on its standard input and output;
  // its errors go to the test's. The object's end kills it.
  std::unique_ptr<ClientProcess> StartClient();
  // Starts argv[0] with argv and pipes on its standard input and output; its errors go to a file
  // of the machine (ErrorsOf). The object's end closes the pipes only; the process is the
  // machine's. A process whose pid() is -1 did not start.
  ClientProcess Converse(const std::vector<std::string>& argv, Display display = Display::kOffscreen);
  // Starts this machine's activation service (the program returns once the service has
  // published its reference); the service's process id, or 0 when it did not start.
  int StartService();
  // Asks the machine's running service to stop and waits for its end; true when it stopped or
  // none ran.
  bool StopService();
  // The running service's process id from activation.ref, or 0.
  int ServicePid() const;
  // The runtime directory of the system's programs on this machine: RuntimeDir()/vantoro.
  std::string RuntimeDirectory() const;

  // Processes to kill at the end.
  void Track(pid_t pid) { tracked_.push_back(pid); }
  static bool Alive(pid_t pid);
  // True when pid ended within timeoutMs (a child of the test is reaped).
  static bool WaitForExit(pid_t pid, int timeoutMs);
  // Waits until pid has ended (at most timeoutMs) and gives its exit status (128 + the signal
  // that ended it); nullopt when it still runs at the deadline. A process the machine did not
  // start gives 0 once it has ended: its status belongs to its parent.
  std::optional<int> WaitExit(pid_t pid, int timeoutMs = 20000);
  // Kills pid (SIGKILL) and waits, bounded, for its end.
  void Kill(pid_t pid);
  // Runs a program with the test process's environment to its end (at most timeoutMs, killed
  // after); its exit status or -1.
  static int RunProgram(const std::vector<std::string>& argv, int timeoutMs = 20000);
  // Starts argv[0] with argv and the machine's environment, tracked; its standard output and
  // error go to files of this machine. extraEnvironment (NAME=value strings) replaces or adds
  // variables. -1 when it cannot start.
  pid_t Start(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnvironment = {}) {
    return Start(argv, Display::kInherited, extraEnvironment);
  }
  pid_t Start(const std::vector<std::string>& argv, Display display,
              const std::vector<std::string>& extraEnvironment = {});
  // What a program that Start or Converse made wrote to standard output and error so far.
  std::string OutputOf(pid_t pid) const;
  std::string ErrorsOf(pid_t pid) const;
  // Starts a program and waits for its end (at most timeoutMs; killed after). A program that
  // cannot be started gives exited false with exit code -1.
  Outcome Run(const std::vector<std::string>& argv, int timeoutMs = 20000,
              const std::vector<std::string>& extraEnvironment = {}) {
    return Run(argv, Display::kInherited, timeoutMs, extraEnvironment);
  }
  Outcome Run(const std::vector<std::string>& argv, Display display, int timeoutMs = 20000,
              const std::vector<std::string>& extraEnvironment = {});
  // Checks condition a bounded number of short rounds, at most timeoutMs; whether it held.
  static bool WaitUntil(const std::function<bool()>& condition, int timeoutMs = 20000);
  // Processes whose environment names this machine's HOME (the test process itself excluded).
  std::vector<pid_t> ProcessesOfThisTest() const;
  // The running processes of this machine whose program file is program ("": all of them).
  std::vector<pid_t> ProcessesOf(const std::string& program) const;
  // The arguments pid was started with, without the program.
  static std::vector<std::string> ArgumentsOf(pid_t pid);
  // A text file's contents; "" when it is missing.
  static std::string ReadText(const std::string& path);
  // The short name of a process (/proc/PID/comm), or "" when it is gone.
  static std::string ProcessName(pid_t pid);
  // text split at its line ends, without them.
  static std::vector<std::string> Lines(const std::string& text);

 private:
  std::string Create();
  std::string OutputFile(pid_t pid, const char* stream) const;
  int RunHere(const std::vector<std::string>& argv, int timeoutMs = 20000) const;

  std::string root_;
  std::string workingDirectory_;
  bool entered_ = false;    // the test process has the machine's environment
  bool apartment_ = false;  // and an apartment that End() lets go of
  std::vector<pid_t> tracked_;
  std::vector<pid_t> children_;                // the processes this machine started itself
  std::vector<std::pair<pid_t, int>> reaped_;  // children WaitExit reaped, with their status
  std::vector<std::pair<std::string, std::string>> savedEnvironment_;
};

class ActivationProcessTest : public ::testing::Test, public IsolatedMachine {
 protected:
  void SetUp() override {
    std::string failure = Begin();
    ASSERT_EQ(failure, "");
  }
  void TearDown() override { EXPECT_EQ(End(), 0) << "proxies left behind"; }
};

}  // namespace activation::testing
