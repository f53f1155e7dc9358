// The environment of the activation tests and benchmarks that start real processes.
//
// Each test runs under a fresh temporary HOME with its own XDG_RUNTIME_DIR, XDG_DATA_HOME,
// XDG_CONFIG_HOME and XDG_STATE_HOME, so it has its own registry, its own activation service, its
// own servers and their logs.
// The test process has an apartment for the test's length. The end stops the service, kills
// every process the test started (those it tracked, and any other whose environment names the
// test's HOME), and checks that no proxy is left behind. Every wait is bounded.
#pragma once

#include <sys/types.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/com/guid.h"

namespace activationtest {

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

class TestEnvironment {
 public:
  TestEnvironment() = default;
  TestEnvironment(const TestEnvironment&) = delete;
  TestEnvironment& operator=(const TestEnvironment&) = delete;

  // Makes the directories, sets the variables and the apartment; a message on failure.
  std::string Begin();
  // Lets go of everything; the number of proxies that were left behind.
  int End();

  static std::string BuildDir();
  static std::string TestProgram(const std::string& name);  // build/tests/<name>
  static std::string ServiceProgram();                       // build/bin/vantoro-activation

  // Writes CLSID\{clsid}\LocalServer32 (and the class key) into the test's registry.
  bool RegisterLocalServer(const CLSID& clsid, const std::string& entry);
  // The test server's LocalServer32 entry, with extra arguments.
  static std::string TestServerEntry(const std::string& arguments = "");

  std::unique_ptr<ClientProcess> StartClient();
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
  // Processes whose environment names this test's HOME (the test process itself excluded).
  std::vector<pid_t> ProcessesOfThisTest() const;

  const std::string& root() const { return root_; }

 private:
  std::string root_;
  std::vector<pid_t> tracked_;
  std::vector<std::pair<std::string, std::string>> savedEnvironment_;
};

class ActivationProcessTest : public ::testing::Test, public TestEnvironment {
 protected:
  void SetUp() override {
    std::string failure = Begin();
    ASSERT_EQ(failure, "");
  }
  void TearDown() override { EXPECT_EQ(End(), 0) << "proxies left behind"; }
};

}  // namespace activationtest
