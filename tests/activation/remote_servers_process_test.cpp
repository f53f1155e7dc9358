// The system's own servers on another machine, driven by automate on this one, over the two
// simulated machines of remote_machines_test_support.h: the presence check answers across, a
// change reaches only the sinks of the object it was made through, and a client killed with
// SIGKILL releases its object there, so the server COM started ends.
#include <signal.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/activation/remote_machines_test_support.h"
#include "platform/activation/testing/child_process.h"

namespace activation::testing {
namespace {

using activation::testing::ChildProcess;

constexpr int kCallTimeoutMs = 60000;

class RemoteServersTest : public RemoteProgramsTest {
 protected:
  // Machine-b: both servers registered, and its part server's table holding the sample parts.
  void PrepareMachineB() override { RegisterWithSampleTable({"vantoro", "oskarn"}); }

  // automate on machine-a.
  std::unique_ptr<ChildProcess> Automate(std::vector<std::string> words, const std::string& input = {}) {
    words.insert(words.begin(), BuildDir() + "/bin/automate");
    auto child = std::make_unique<ChildProcess>(words, input);
    EXPECT_TRUE(child->Started());
    if (child->Started()) Track(child->Pid());
    return child;
  }

  static bool Watching(ChildProcess& watch) {
    return watch.WaitFor([&] { return watch.Err().find("automate: watching") != std::string::npos; }, kCallTimeoutMs);
  }

  // The part server processes running for this test.
  std::vector<pid_t> PartServers() const {
    std::vector<pid_t> servers;
    for (pid_t pid : ProcessesOfThisTest())
      if (IsolatedMachine::ProcessName(pid) == "vantoro") servers.push_back(pid);
    return servers;
  }

};

TEST_F(RemoteServersTest, PresenceCheckOnTheOtherMachineAnswersTrue) {
  auto plain = Automate({"--machine", "machine-b", "Oskarn.SimpleOskarn", "AreYouThere"});
  EXPECT_EQ(plain->Wait(kCallTimeoutMs), 0) << plain->Err();
  EXPECT_EQ(plain->Out(), "true\n");
  auto typed = Automate({"--typed", "--machine=MACHINE-B", "Oskarn.SimpleOskarn", "AreYouThere"});
  EXPECT_EQ(typed->Wait(kCallTimeoutMs), 0) << typed->Err();
  EXPECT_EQ(typed->Out(), "{\"vt\":\"BOOL\",\"value\":true}\n");
}

TEST_F(RemoteServersTest, MachineWithoutALoginIsAccessDenied) {
  auto refused = Automate({"--machine", "machine-c", "Oskarn.SimpleOskarn", "AreYouThere"});
  EXPECT_EQ(refused->Wait(kCallTimeoutMs), 1) << refused->Err();
  EXPECT_EQ(refused->Out(), "");
  for (const char* line : {"automate: create Oskarn.SimpleOskarn on machine-c failed", "hresult: 0x80070005",
                           "text: Access is denied."})
    EXPECT_NE(refused->Err().find(std::string(line) + "\n"), std::string::npos) << "expected: " << line << "\n"
                                                                                << refused->Err();
}

TEST_F(RemoteServersTest, ChangeReachesOnlyTheSinksOfTheObjectItWasMadeThrough) {
  // Another object of the same server on machine-b, with a sink of its own.
  auto other = Automate({"watch", "--machine", "machine-b", "Vantoro.PartServer"});
  ASSERT_TRUE(Watching(*other)) << other->Err();

  // The server calls the sinks before AddPart returns, so the session prints the event first.
  auto session = Automate({"session", "--machine", "machine-b", "Vantoro.PartServer"},
                          "AddPart [0,1,2,3,4] [\"RMT-1\",\"Remote widget\",2.5,5,1]\nGetPart \"RMT-1\" [0,3]\n");
  EXPECT_EQ(session->Wait(kCallTimeoutMs), 0) << session->Err();
  EXPECT_EQ(IsolatedMachine::Lines(session->Out()),
            (std::vector<std::string>{
                R"({"event":"OnAdd","dispid":1,"args":[[0,1,2,3,4],["RMT-1","Remote widget",2.5,5,1]]})",
                R"({"line":1,"call":"AddPart","result":null})",
                R"({"line":2,"call":"GetPart","result":["RMT-1",5]})",
            }))
      << session->Err();

  // A broadcast to the other sink would have been delivered before AddPart returned.
  other->Signal(SIGTERM);
  EXPECT_EQ(other->Wait(kCallTimeoutMs), 0) << other->Err();
  EXPECT_EQ(other->Out(), "") << "the other object's sink saw a change made through another object";
}

TEST_F(RemoteServersTest, KilledClientReleasesItsObjectAndTheServerEnds) {
  auto watch = Automate({"watch", "--machine", "machine-b", "Vantoro.PartServer"});
  ASSERT_TRUE(Watching(*watch)) << watch->Err();
  std::vector<pid_t> servers = PartServers();
  ASSERT_EQ(servers.size(), 1u) << "machine-b's COM started one part server";
  Track(servers[0]);

  watch->Signal(SIGKILL);
  EXPECT_EQ(watch->Wait(kCallTimeoutMs), 128 + SIGKILL);
  // The link ends at once (the kernel closes the socket) or, at the latest, by keep-alive; then
  // the object is released and the server, which COM started, ends with its last object. The
  // activation service let go of its own proxy when the client closed its activation link.
  EXPECT_TRUE(WaitForExit(servers[0], kReleaseBoundMs))
      << "the part server on machine-b still runs " << kReleaseBoundMs << " ms after its only client was killed";
}

}  // namespace
}  // namespace activation::testing
