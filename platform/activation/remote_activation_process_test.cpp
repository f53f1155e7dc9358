// Activation on another machine, with two simulated machines on loopback: this test process is
// the client machine "machine-a" (its own configuration home), and the test's activation service
// with its own home is "machine-b", whose entry point listens on a free loopback port. Objects
// are made on machine-b over TLS, called across, and every kind of refusal reaches the client as
// E_ACCESSDENIED.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "contract/ActivationTest_TLB.h"
#include "platform/activation/dispatch_object.h"
#include "platform/com/activation.h"
#include "platform/com/com_ptr.h"
#include "platform/com/hresult.h"
#include "tests/activation/activation_fixture.h"
#include "tests/activation/test_server_calls.h"

namespace activationtest {
namespace {

// A TCP port that was free a moment ago on the loopback address.
int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  if (fd >= 0) ::close(fd);
  return port;
}

class RemoteActivationTest : public ActivationProcessTest {
 protected:
  void SetUp() override {
    ActivationProcessTest::SetUp();
    if (HasFatalFailure()) return;
    configB_ = root() + "/config";
    configA_ = root() + "/machine-a/config";
    int port = FreeLoopbackPort();
    ASSERT_GT(port, 0);

    // Machine B: identity, accounts with each combination of rights, remote access on.
    AsMachine(configB_);
    ASSERT_EQ(Remote({"init", "--machine-name", "machine-b", "--address", "127.0.0.1", "--port",
                      std::to_string(port)}),
              0);
    ASSERT_EQ(RunProgram({TestProgram("activation_test_server"), "-RegServer"}), 0);
    for (const auto& [account, rights] : {std::pair<std::string, std::vector<std::string>>{"alice", {"--launch", "--access"}},
                                          {"bob", {"--access"}},
                                          {"carol", {"--launch"}},
                                          {"dave", {"--launch", "--access"}}}) {
      std::vector<std::string> args = {"add-account", account, "--output", Bundle(account)};
      args.insert(args.end(), rights.begin(), rights.end());
      ASSERT_EQ(Remote(args), 0) << account;
    }
    ASSERT_EQ(Remote({"configure", "--listen-address", "127.0.0.1", "--keepalive", "5"}), 0);
    ASSERT_EQ(Remote({"enable"}), 0);
    ASSERT_EQ(RunProgram({ServiceProgram()}), 0) << "machine-b's service starts with its entry point";

    // Machine A: logins, one machine name per account.
    AsMachine(configA_);
    ASSERT_EQ(Remote({"init", "--machine-name", "machine-a"}), 0);
    ASSERT_EQ(Remote({"import-login", Bundle("alice"), "--name", "machine-b"}), 0);
    ASSERT_EQ(Remote({"import-login", Bundle("bob"), "--name", "machine-b-bob"}), 0);
    ASSERT_EQ(Remote({"import-login", Bundle("carol"), "--name", "machine-b-carol"}), 0);
    ASSERT_EQ(Remote({"import-login", Bundle("dave"), "--name", "machine-b-dave"}), 0);
    // Dave's certificate stops being an account of machine B.
    AsMachine(configB_);
    ASSERT_EQ(Remote({"remove-account", "dave"}), 0);
    AsMachine(configA_);
  }

  void TearDown() override {
    AsMachine(configB_);
    ActivationProcessTest::TearDown();
  }

  static void AsMachine(const std::string& config) { ::setenv("XDG_CONFIG_HOME", config.c_str(), 1); }
  std::string Bundle(const std::string& account) const { return root() + "/" + account + ".login"; }
  int Remote(std::vector<std::string> args) {
    args.insert(args.begin(), BuildDir() + "/bin/vantoro-remote");
    return RunProgram(args);
  }

  // CoCreateInstanceEx of the test server on a machine; *hr is the call's result.
  ComPtr<IUnknown> CreateOn(const std::u16string& machine, HRESULT* hr) {
    std::u16string name = machine;
    COSERVERINFO info{0, name.data(), nullptr, 0};
    MULTI_QI entry{&IID_IDispatch, nullptr, S_OK};
    *hr = CoCreateInstanceEx(CLSID_TestServer, nullptr, CLSCTX_REMOTE_SERVER, &info, 1, &entry);
    EXPECT_EQ(entry.hr, *hr);
    return ComPtr<IUnknown>::Attach(entry.pItf);
  }

  std::string configA_;
  std::string configB_;
};

TEST_F(RemoteActivationTest, EachRemoteClientGetsANewObjectOfTheServerOnTheOtherMachine) {
  HRESULT hr = S_OK;
  ComPtr<IUnknown> first = CreateOn(u"machine-b", &hr);
  ASSERT_EQ(hr, S_OK) << HResultHex(hr) << " " << activation::TakeErrorDescription();
  ComPtr<IUnknown> second = CreateOn(u"MACHINE-B", &hr);
  ASSERT_EQ(hr, S_OK) << HResultHex(hr) << " " << activation::TakeErrorDescription();

  Result<int> pid = TestServerProcessId(first.get());
  ASSERT_TRUE(pid.ok()) << HResultHex(pid.code());
  EXPECT_NE(pid.value(), static_cast<int>(::getpid()));
  Track(pid.value());
  Result<int> secondPid = TestServerProcessId(second.get());
  ASSERT_TRUE(secondPid.ok()) << HResultHex(secondPid.code());
  EXPECT_EQ(secondPid.value(), pid.value()) << "one server process on machine-b serves both";
  Result<int> count = TestServerObjectCount(first.get());
  ASSERT_TRUE(count.ok()) << HResultHex(count.code());
  EXPECT_EQ(count.value(), 2) << "two activations are two objects, never a running one";

  first = nullptr;
  second = nullptr;
  EXPECT_TRUE(WaitForExit(pid.value(), 45000)) << "the server started by COM ends with its last object";
}

struct RefusalRow {
  const char* name;
  std::u16string machine;
};

class RemoteRefusalTest : public RemoteActivationTest, public ::testing::WithParamInterface<RefusalRow> {};

TEST_P(RemoteRefusalTest, IsAccessDeniedAndLeavesNoObject) {
  const RefusalRow& row = GetParam();
  HRESULT hr = S_OK;
  ComPtr<IUnknown> object = CreateOn(row.machine, &hr);
  EXPECT_EQ(hr, E_ACCESSDENIED) << row.name << ": got " << HResultHex(hr) << " "
                                << activation::TakeErrorDescription();
  EXPECT_EQ(object.get(), nullptr) << row.name;
}

INSTANTIATE_TEST_SUITE_P(Rows, RemoteRefusalTest,
                         ::testing::Values(RefusalRow{"no_login_for_the_machine", u"machine-c"},
                                           RefusalRow{"account_without_launch_right", u"machine-b-bob"},
                                           RefusalRow{"account_without_access_right", u"machine-b-carol"},
                                           RefusalRow{"removed_account", u"machine-b-dave"}),
                         [](const ::testing::TestParamInfo<RefusalRow>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace activationtest
