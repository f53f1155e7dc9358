// The [Events] Scope setting of the part server on another machine, driven by automate on this
// one over the two simulated machines of remote_machines_test_support.h: with Scope=table two
// remote clients on two objects hear each other's changes, the running server follows a change of
// the setting, and a change partdb writes straight into the table file reaches the sinks too. The
// movement journal names the remote account and its machine for a remote client's change.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/activation/testing/child_process.h"
#include "tests/activation/remote_machines_test_support.h"

namespace activation::testing {
namespace {

constexpr int kCallTimeoutMs = 60000;

class RemoteEventScopeTest : public RemoteProgramsTest {
 protected:
  void PrepareMachineB() override { RegisterWithSampleTable({"vantoro"}); }

  // Rewrites machine-b's settings file with the scope; the table stays where it is.
  void SetScope(const std::string& scope) {
    const std::string file = configB_ + "/vantoro/vantoro.conf";
    const std::string next = file + ".new";
    std::ofstream(next) << "[PartDB]\nPATH=" << root() << "/machine-b/parts\n[Events]\nScope=" << scope << "\n";
    std::filesystem::rename(next, file);
  }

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

  // A session on another object of machine-b's part server that adds one part.
  void AddThroughAnotherObject(const std::string& number) {
    auto session = Automate({"session", "--machine", "machine-b", "Vantoro.PartServer"},
                            "AddPart [0,1,2,3,4] [\"" + number + "\",\"Remote widget\",2.5,5,1]\n");
    EXPECT_EQ(session->Wait(kCallTimeoutMs), 0) << session->Err();
  }
};

TEST_F(RemoteEventScopeTest, TableScopeTellsEveryObjectsSinksAndTheServerFollowsTheSetting) {
  auto watch = Automate({"watch", "--machine", "machine-b", "Vantoro.PartServer"});
  ASSERT_TRUE(Watching(*watch)) << watch->Err();

  // The specified rule first: the other object's sink hears nothing.
  AddThroughAnotherObject("RMT-OBJ");
  // Then the same running server, told by its settings file.
  SetScope("table");
  AddThroughAnotherObject("RMT-TBL");
  EXPECT_TRUE(watch->WaitFor([&] { return watch->Out().find("RMT-TBL") != std::string::npos; }, kCallTimeoutMs))
      << watch->Out();
  SetScope("object");
  AddThroughAnotherObject("RMT-OBJ2");

  // Each broadcast reached the watching sink, if at all, before its AddPart returned.
  watch->Signal(SIGTERM);
  EXPECT_EQ(watch->Wait(kCallTimeoutMs), 0) << watch->Err();
  EXPECT_EQ(IsolatedMachine::Lines(watch->Out()),
            std::vector<std::string>{
                R"({"event":"OnAdd","dispid":1,"args":[[0,1,2,3,4],["RMT-TBL","Remote widget",2.5,5,1]]})"});
}

TEST_F(RemoteEventScopeTest, PartdbWritingStraightIntoTheTableReachesTheSinks) {
  SetScope("table");
  auto watch = Automate({"watch", "--machine", "machine-b", "Vantoro.PartServer"});
  ASSERT_TRUE(Watching(*watch)) << watch->Err();

  const std::string file = root() + "/machine-b/received.csv";
  std::ofstream(file) << "PARTNO,ONHAND\r\nNUT-M6,2600\r\nNEW-9,3\r\n";
  AsMachine(configB_);
  const int status = RunProgram({BuildDir() + "/bin/partdb", "import", "--straight", file});
  AsMachine(configA_);
  ASSERT_EQ(status, 0);

  const std::string modified = R"({"event":"OnModify","dispid":3,"args":["NUT-M6",[3],[2600]]})";
  const std::string added = R"({"event":"OnAdd","dispid":1,"args":[[0,1,2,3,4],["NEW-9","",0.0,3,0]]})";
  EXPECT_TRUE(watch->WaitFor(
      [&] {
        return watch->Out().find(modified) != std::string::npos && watch->Out().find(added) != std::string::npos;
      },
      kCallTimeoutMs))
      << watch->Out();
  watch->Signal(SIGTERM);
  EXPECT_EQ(watch->Wait(kCallTimeoutMs), 0) << watch->Err();
}

TEST_F(RemoteEventScopeTest, TheJournalRecordsARemoteChangeForTheRemoteAccountAndItsMachine) {
  AddThroughAnotherObject("RMT-WHO");

  AsMachine(configB_);
  ChildProcess history({BuildDir() + "/bin/partdb", "history", "RMT-WHO"});
  AsMachine(configA_);
  ASSERT_TRUE(history.Started());
  ASSERT_EQ(history.Wait(kCallTimeoutMs), 0) << history.Err();
  const std::vector<std::string> lines = IsolatedMachine::Lines(history.Out());
  ASSERT_EQ(lines.size(), 5u) << history.Out();
  for (const std::string& line : lines) {
    // machine-a logs in to machine-b as alice, over loopback.
    EXPECT_NE(line.find(R"("USER":"alice")"), std::string::npos) << line;
    EXPECT_TRUE(line.find(R"("MACHINE":"127.0.0.1")") != std::string::npos ||
                line.find(R"("MACHINE":"::1")") != std::string::npos)
        << line;
  }
}

}  // namespace
}  // namespace activation::testing
