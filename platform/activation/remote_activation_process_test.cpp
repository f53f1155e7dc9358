// Activation on another machine, with two simulated machines on loopback
// (remote_machines_test_support.h): objects are made on machine-b over TLS, called across, and
// every kind of refusal reaches the client as E_ACCESSDENIED.
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "contract/ActivationTest_TLB.h"
#include "platform/activation/dispatch_object.h"
#include "platform/activation/remote_machines_test_support.h"
#include "platform/com/activation.h"
#include "platform/com/com_ptr.h"
#include "platform/com/hresult.h"
#include "tests/activation/activation_fixture.h"
#include "tests/activation/test_server_calls.h"

namespace activationtest {
namespace {

// Activates the same class twice on machine-b, compares the process id and object count the two
// objects report, then drops both and waits for the server to exit. The simulated machines share
// one host, so process ids can be compared directly.
TEST_F(RemoteActivationTest, EachRemoteClientGetsANewObjectOfTheServerOnTheOtherMachine) {
  HRESULT hr = S_OK;
  ComPtr<IUnknown> first = CreateOn(u"machine-b", &hr);
  ASSERT_EQ(hr, S_OK) << HResultHex(hr) << " " << activation::TakeErrorDescription();
  // The upper-case spelling must reach the same machine, which the equal process ids below
  // confirm.
  ComPtr<IUnknown> second = CreateOn(u"MACHINE-B", &hr);
  ASSERT_EQ(hr, S_OK) << HResultHex(hr) << " " << activation::TakeErrorDescription();

  Result<int> pid = TestServerProcessId(first.get());
  ASSERT_TRUE(pid.ok()) << HResultHex(pid.code());
  EXPECT_NE(pid.value(), static_cast<int>(::getpid()));
  Track(pid.value());
  Result<int> secondPid = TestServerProcessId(second.get());
  ASSERT_TRUE(secondPid.ok()) << HResultHex(secondPid.code());
  EXPECT_EQ(secondPid.value(), pid.value()) << "one server process on machine-b serves both";
  // Asked through the first object alone, the count must still include the second, because one
  // process holds both.
  Result<int> count = TestServerObjectCount(first.get());
  ASSERT_TRUE(count.ok()) << HResultHex(count.code());
  EXPECT_EQ(count.value(), 2) << "two activations are two objects, never a running one";

  // Both references have to go before the wait, since one object left alive would keep the server
  // running.
  first = nullptr;
  second = nullptr;
  EXPECT_TRUE(WaitForExit(pid.value(), 45000)) << "the server started by COM ends with its last object";
}

// One refused activation. The name becomes part of the generated test's name, so it must be unique
// among the rows and hold only letters, digits and underscores.
struct RefusalRow {
  const char* name;
  std::u16string machine;
};

class RemoteRefusalTest : public RemoteActivationTest, public ::testing::WithParamInterface<RefusalRow> {};

TEST_P(RemoteRefusalTest, IsAccessDeniedAndLeavesNoObject) {
  const RefusalRow& row = GetParam();
  // Starting from S_OK makes the test fail if CreateOn leaves the code unset.
  HRESULT hr = S_OK;
  ComPtr<IUnknown> object = CreateOn(row.machine, &hr);
  EXPECT_EQ(hr, E_ACCESSDENIED) << row.name << ": got " << HResultHex(hr) << " "
                                << activation::TakeErrorDescription();
  EXPECT_EQ(object.get(), nullptr) << row.name;
}

// The function at the end names each test after its row, for example
// Rows/RemoteRefusalTest.IsAccessDeniedAndLeavesNoObject/removed_account.
INSTANTIATE_TEST_SUITE_P(Rows, RemoteRefusalTest,
                         ::testing::Values(RefusalRow{"no_login_for_the_machine", u"machine-c"},
                                           RefusalRow{"account_without_launch_right", u"machine-b-bob"},
                                           RefusalRow{"account_without_access_right", u"machine-b-carol"},
                                           RefusalRow{"removed_account", u"machine-b-dave"}),
                         [](const ::testing::TestParamInfo<RefusalRow>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace activationtest
