// IsolatedMachine: the one machine every process test of the system runs on.
//
// Each test runs under a fresh temporary HOME with its own XDG_RUNTIME_DIR, XDG_DATA_HOME,
// XDG_CONFIG_HOME, XDG_STATE_HOME and XDG_CACHE_HOME, so it has its own registry, its own
// activation service, its own servers and their logs. Programs it starts inherit that
// environment; their standard output and error go to files of the machine.
// The test process has an apartment for the test's length. The end stops the service, kills
// every process the test started (those it tracked, and any other whose environment names the
// test's HOME), and checks that no proxy is left behind. Every wait is bounded.
//
// Not thread-safe (it changes the process's environment); one machine per test.
#pragma once

#include <sys/types.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/com/guid.h"

namespace activation::testing {

// A client process (activation_test_client) driven through its standard input and output.
class ClientProcess {
 public:
  ClientProcess(pid_t pid, int input, int output) : pid_(pid), input_(input), output_(output) {}
  ~ClientProcess();
  ClientProcess(const ClientProcess&) = delete;
  ClientProcess& operator=(const ClientProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Sends one command line.
  void Send(const std::string& command);
  // The next answer line, or "timeout" after timeoutMs.
  std::string Receive(int timeoutMs = 60000);
  std::string Ask(const std::string& command, int timeoutMs = 60000) {
    Send(command);
    return Receive(timeoutMs);
  }
  // SIGKILL, and waits for the end.
  void Kill();

 private:
  pid_t pid_;
  int input_;
  int output_;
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
  IsolatedMachine() = default;
  IsolatedMachine(const IsolatedMachine&) = delete;
  IsolatedMachine& operator=(const IsolatedMachine&) = delete;

  // Makes the directories, sets the variables and the apartment; a message on failure.
  std::string Begin();
  // Lets go of everything; the number of proxies that were left behind.
  int End();

  static std::string BuildDir();
  static std::string BuildProgram(const std::string& name);  // build/bin/<name>
  static std::string TestProgram(const std::string& name);   // build/tests/<name>
  static std::string ServiceProgram();                        // build/bin/vantoro-activation

  // Writes CLSID\{clsid}\LocalServer32 (and the class key) into the test's registry.
  bool RegisterLocalServer(const CLSID& clsid, const std::string& entry);
  // The test server's LocalServer32 entry, with extra arguments.
  static std::string TestServerEntry(const std::string& arguments = "");

  std::unique_ptr<ClientProcess> StartClient();
  // Starts the activation service (the program returns once the service has published its
  // reference); the service's process id, or 0 when it did not start.
  int StartService();
  // Asks the running service to stop and waits for its end; true when it stopped or none ran.
  bool StopService();
  // The running service's process id from activation.ref, or 0.
  int ServicePid() const;
  std::string RuntimeDirectory() const;

  // Processes to kill at the end.
  void Track(pid_t pid) { tracked_.push_back(pid); }
  static bool Alive(pid_t pid);
  // True when pid ended within timeoutMs (a child of the test is reaped).
  static bool WaitForExit(pid_t pid, int timeoutMs);
  // Runs a program to its end (at most timeoutMs, killed after); its exit status or -1.
  static int RunProgram(const std::vector<std::string>& argv, int timeoutMs = 20000);
  // Starts argv[0] with argv, tracked; its standard output and error go to files of this machine.
  // extraEnvironment (NAME=value strings) is added to the environment. -1 when it cannot start.
  pid_t Start(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnvironment = {});
  // What a program that Start made wrote to standard output and error so far.
  std::string OutputOf(pid_t pid) const;
  std::string ErrorsOf(pid_t pid) const;
  // Starts a program and waits for its end (at most timeoutMs; killed after). A program that
  // cannot be started gives exited false with exit code -1.
  Outcome Run(const std::vector<std::string>& argv, int timeoutMs = 20000,
              const std::vector<std::string>& extraEnvironment = {});
  // Checks condition a bounded number of short rounds, at most timeoutMs; whether it held.
  static bool WaitUntil(const std::function<bool()>& condition, int timeoutMs = 20000);
  // Processes whose environment names this test's HOME (the test process itself excluded).
  std::vector<pid_t> ProcessesOfThisTest() const;

  const std::string& root() const { return root_; }

 private:
  std::string OutputFile(pid_t pid, const char* stream) const;

  std::string root_;
  std::vector<pid_t> tracked_;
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
