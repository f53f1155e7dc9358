// IsClassServed against real processes: a server that registered its class object and has no
// object in the running object table yet (a server its user started), and classes whose
// LocalServer32 programs must never be started by the question.
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "contract/ActivationTest_TLB.h"
#include "platform/activation/client/class_served.h"
#include "platform/activation/client/running_object_table.h"
#include "platform/activation/protocol/dispatch_object.h"
#include "platform/activation/testing/isolated_machine.h"

extern char** environ;

namespace activation::testing {
namespace {

// A class whose LocalServer32 leaves a file behind and then stays a while, so that a start is
// seen both as a process of the test and as the file.
const CLSID kTracedClass = GuidLiteral("{44444444-0000-0000-0000-0000000000A1}");

// Asks until the answer is wanted, a bounded number of rounds (the service learns registrations
// and ends of processes asynchronously).
bool AnswersWithin(const CLSID& clsid, HRESULT wanted) {
  for (int round = 0; round < 400; ++round) {
    HRESULT hr = IsClassServed(clsid);
    if (hr == wanted) return true;
    if (FAILED(hr)) {
      ADD_FAILURE() << "IsClassServed gave " << HResultHex(hr) << " " << activation::protocol::TakeErrorDescription();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

class ClassServedTest : public ActivationProcessTest {
 protected:
  void SetUp() override {
    ActivationProcessTest::SetUp();
    ASSERT_EQ(RunProgram({TestProgram("activation_test_server"), "-RegServer"}), 0);
    trace_ = root() + "/started";
    ASSERT_TRUE(RegisterLocalServer(kTracedClass, "/bin/sh -c \"touch " + trace_ + "; sleep 30\""));
  }

  // Starts the test server as its user would, without -Embedding: it registers its class object
  // at once and makes no object until a client asks for one.
  pid_t StartServerByHand() {
    std::string program = TestProgram("activation_test_server");
    char* argv[] = {program.data(), nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) != 0) return -1;
    Track(pid);
    return pid;
  }

  // The processes of this test other than the service and those given.
  std::vector<pid_t> OthersThan(std::vector<pid_t> known) const {
    known.push_back(ServicePid());
    std::vector<pid_t> others;
    for (pid_t pid : ProcessesOfThisTest())
      if (std::find(known.begin(), known.end(), pid) == known.end()) others.push_back(pid);
    return others;
  }

  bool Traced() const { return std::filesystem::exists(trace_); }

  std::string trace_;
};

TEST_F(ClassServedTest, WithoutAServiceNothingIsServedAndNoServiceIsStarted) {
  EXPECT_EQ(IsClassServed(CLSID_TestServer), S_FALSE);
  EXPECT_EQ(IsClassServed(kTracedClass), S_FALSE);
  EXPECT_EQ(ServicePid(), 0) << "the question started the activation service";
  EXPECT_EQ(ProcessesOfThisTest(), std::vector<pid_t>{}) << "the question started a process";
  EXPECT_FALSE(Traced());
}

TEST_F(ClassServedTest, AReferenceOfAKilledServiceServesNothingAndNoServiceIsStarted) {
  ASSERT_EQ(RunProgram({ServiceProgram()}), 0);
  int killed = ServicePid();
  ASSERT_GT(killed, 0);
  ::kill(killed, SIGKILL);
  ASSERT_TRUE(WaitForExit(killed, 20000));
  ASSERT_EQ(ServicePid(), killed) << "the killed service's reference is meant to stay behind";

  EXPECT_EQ(IsClassServed(CLSID_TestServer), S_FALSE);
  EXPECT_EQ(IsClassServed(kTracedClass), S_FALSE);
  EXPECT_EQ(ServicePid(), killed) << "the question started the activation service";
  EXPECT_EQ(ProcessesOfThisTest(), std::vector<pid_t>{}) << "the question started a process";
  EXPECT_FALSE(Traced());
}

TEST_F(ClassServedTest, AServerThatRegisteredItsClassObjectServesItUntilItEnds) {
  pid_t server = StartServerByHand();
  ASSERT_GT(server, 0);
  ASSERT_TRUE(AnswersWithin(CLSID_TestServer, S_OK)) << "the running server's class object is not seen";
  ComPtr<IUnknown> running;
  EXPECT_EQ(GetActiveObject(CLSID_TestServer, nullptr, running.put()), MK_E_UNAVAILABLE)
      << "the server has an object in the running object table: the case this question is for is not shown";

  // A class that nobody offers is not served, and the question does not start its program.
  EXPECT_EQ(IsClassServed(kTracedClass), S_FALSE);
  EXPECT_EQ(OthersThan({server}), std::vector<pid_t>{}) << "the question started a server";

  ::kill(server, SIGKILL);
  ASSERT_TRUE(WaitForExit(server, 20000));
  EXPECT_TRUE(AnswersWithin(CLSID_TestServer, S_FALSE)) << "the ended server's class object is still seen";
  EXPECT_EQ(OthersThan({}), std::vector<pid_t>{}) << "the question started a server in place of the ended one";
  EXPECT_FALSE(Traced());
}

}  // namespace
}  // namespace activation::testing
