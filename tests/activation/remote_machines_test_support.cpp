/*
 * Test fixtures that act as a client on machine-a against an activation service on machine-b, told
 * apart by XDG_CONFIG_HOME. SetUp prepares machine-b, lets a derived fixture add to it through
 * PrepareMachineB, starts the service, then imports the logins and leaves machine-a current for
 * the test body. RemoteProgramsTest wraps those steps in an offscreen Qt platform and can register
 * programs with a sample table.
 */
#include "tests/activation/remote_machines_test_support.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <utility>

#include "contract/ActivationTest_TLB.h"

namespace activation::testing {

void RemoteActivationTest::SetUp() {
  ActivationProcessTest::SetUp();
  // A failed ASSERT in the base SetUp returns only from that function, so it has to be checked
  // here.
  if (HasFatalFailure()) return;
  configB_ = root() + "/config";
  configA_ = root() + "/machine-a/config";
  int port = FreeLoopbackPort();
  ASSERT_GT(port, 0);
  const std::string keepAlive = std::to_string(kKeepAliveSeconds);

  // Machine B: identity, accounts with each combination of rights, remote access on.
  AsMachine(configB_);
  ASSERT_EQ(Remote({"init", "--machine-name", "machine-b", "--address", "127.0.0.1", "--port",
                    std::to_string(port)}),
            0);
  ASSERT_EQ(RunProgram({TestProgram("activation_test_server"), "-RegServer"}), 0);
  // Dave gets the same rights as alice, so after his removal below only the missing account sets
  // him apart.
  for (const auto& [account, rights] : {std::pair<std::string, std::vector<std::string>>{"alice", {"--launch", "--access"}},
                                        {"bob", {"--access"}},
                                        {"carol", {"--launch"}},
                                        {"dave", {"--launch", "--access"}}}) {
    std::vector<std::string> args = {"add-account", account, "--output", Bundle(account)};
    args.insert(args.end(), rights.begin(), rights.end());
    ASSERT_EQ(Remote(args), 0) << account;
  }
  ASSERT_EQ(Remote({"configure", "--listen-address", "127.0.0.1", "--keepalive", keepAlive}), 0);
  ASSERT_EQ(Remote({"enable"}), 0);
  // Runs under machine-b's home and before the service starts. Its ASSERTs return only from the
  // override, hence the check that follows.
  PrepareMachineB();
  if (HasFatalFailure()) return;
  ASSERT_EQ(RunProgram({ServiceProgram()}), 0) << "machine-b's service starts with its entry point";

  // Machine A: logins, one machine name per account; the same keep-alive bound as machine-b.
  AsMachine(configA_);
  ASSERT_EQ(Remote({"init", "--machine-name", "machine-a"}), 0);
  ASSERT_EQ(Remote({"configure", "--keepalive", keepAlive}), 0);
  // All four names lead to the same machine; the name a test passes selects the account it logs in
  // with.
  ASSERT_EQ(Remote({"import-login", Bundle("alice"), "--name", "machine-b"}), 0);
  ASSERT_EQ(Remote({"import-login", Bundle("bob"), "--name", "machine-b-bob"}), 0);
  ASSERT_EQ(Remote({"import-login", Bundle("carol"), "--name", "machine-b-carol"}), 0);
  ASSERT_EQ(Remote({"import-login", Bundle("dave"), "--name", "machine-b-dave"}), 0);
  // Dave's certificate stops being an account of machine B.
  AsMachine(configB_);
  // Removed after the import and with the service already running, so machine-a still holds a
  // login that machine-b no longer lists.
  ASSERT_EQ(Remote({"remove-account", "dave"}), 0);
  AsMachine(configA_);
}

void RemoteActivationTest::TearDown() {
  // The base teardown must run as the machine that started the service.
  AsMachine(configB_);
  ActivationProcessTest::TearDown();
}

void RemoteActivationTest::AsMachine(const std::string& config) { ::setenv("XDG_CONFIG_HOME", config.c_str(), 1); }

int RemoteActivationTest::Remote(std::vector<std::string> args) {
  args.insert(args.begin(), BuildDir() + "/bin/vantoro-remote");
  return RunProgram(args);
}

ComPtr<IUnknown> RemoteActivationTest::CreateOn(const std::u16string& machine, HRESULT* hr) {
  // COSERVERINFO takes a non-const name pointer, so it gets a local copy.
  std::u16string name = machine;
  COSERVERINFO info{0, name.data(), nullptr, 0};
  MULTI_QI entry{&IID_IDispatch, nullptr, S_OK};
  *hr = CoCreateInstanceEx(CLSID_TestServer, nullptr, CLSCTX_REMOTE_SERVER, &info, 1, &entry);
  // With a single requested interface, the overall result and the entry's result must agree.
  EXPECT_EQ(entry.hr, *hr);
  // Attach takes over the returned reference without adding one; a failed call yields a null
  // pointer.
  return ComPtr<IUnknown>::Attach(entry.pItf);
}

void RemoteProgramsTest::SetUp() {
  // Left empty when the variable was unset, which tells TearDown to unset it again.
  if (const char* display = std::getenv("QT_QPA_PLATFORM")) savedDisplay_ = display;
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  RemoteActivationTest::SetUp();
}

void RemoteProgramsTest::TearDown() {
  RemoteActivationTest::TearDown();
  if (savedDisplay_) ::setenv("QT_QPA_PLATFORM", savedDisplay_->c_str(), 1);
  else ::unsetenv("QT_QPA_PLATFORM");
}

void RemoteProgramsTest::RegisterWithSampleTable(const std::vector<std::string>& programs) {
  for (const std::string& program : programs) ASSERT_EQ(RunProgram({BuildDir() + "/bin/" + program, "/regserver"}), 0);
  const std::string parts = root() + "/machine-b/parts";
  std::filesystem::create_directories(parts);
  std::filesystem::create_directories(configB_ + "/vantoro");
  // The temporary stream closes at the end of this statement, so the settings are on disk before
  // partdb runs.
  std::ofstream(configB_ + "/vantoro/vantoro.conf") << "[PartDB]\nPATH=" << parts << "\n";
  ASSERT_EQ(RunProgram({BuildDir() + "/bin/partdb", "create", "--sample"}), 0);
}

}  // namespace activation::testing
