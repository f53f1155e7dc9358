// scripts/run.sh's decision whether to start the part server, with the build left out
// (VANTORO_SETUP=0) and without the headless demonstration (VANTORO_DEMO=0), each run on a
// machine of its own (its own HOME and XDG directories). The part server it may leave alone is
// one this machine's activation service knows: one whose object is registered in the running
// object table, or one that offers its class object with no object made yet (started by hand,
// before any client connected). A part server of another home, with an object in its own table,
// is no reason to start none here.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/activation/testing/isolated_machine.h"
#include "tests/clients/client_machine.h"

namespace {

using activation::testing::ClientProcess;
using activation::testing::Display;
using activation::testing::IsolatedMachine;
using activation::testing::Outcome;
using clientstest::ClientMachine;

Outcome RunScript(ClientMachine& machine) {
  const std::string script = std::string(std::getenv("VANTORO_SOURCE_DIR")) + "/scripts/run.sh";
  return machine.Machine().Run({"/usr/bin/env", "VANTORO_SETUP=0", "VANTORO_DEMO=0", "bash", script}, Display::kNone,
                               120000);
}

// Connects an admin window of machine, which attaches to the part server object registered
// there or has COM start a part server.
void Connect(ClientProcess& admin) {
  ASSERT_EQ(admin.Ask("do click btnConnect"), "done");
  ASSERT_EQ(admin.Ask("connected"), "yes");
}

bool Says(const Outcome& outcome, const std::string& text) { return outcome.out.find(text) != std::string::npos; }

TEST(RunScript, StartsItsOwnPartServerWhileAnotherHomesOneRuns) {
  ClientMachine other;
  ASSERT_EQ(other.Prepare(clientstest::ThreeParts()), "");
  ClientProcess otherAdmin = other.Admin();
  Connect(otherAdmin);
  ASSERT_EQ(other.Servers().size(), 1u) << "the other home's client had COM start its part server";

  ClientMachine mine;
  ASSERT_EQ(mine.Prepare(clientstest::ThreeParts()), "");
  const Outcome run = RunScript(mine);
  ASSERT_TRUE(run.exited) << run.out << run.err;
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_TRUE(Says(run, "Started vantoro as process")) << run.out;
  EXPECT_FALSE(Says(run, "left as it is")) << run.out;
  ASSERT_TRUE(IsolatedMachine::WaitUntil([&] { return mine.Servers().size() == 1; })) << run.out;

  // The clients of this home attach to the server the script started; COM starts no second one.
  ClientProcess admin = mine.Admin();
  Connect(admin);
  EXPECT_EQ(mine.Servers().size(), 1u);
  EXPECT_EQ(other.Servers().size(), 1u);
}

TEST(RunScript, LeavesThePartServerWhoseObjectIsRegisteredHereAlone) {
  ClientMachine mine;
  ASSERT_EQ(mine.Prepare(clientstest::ThreeParts()), "");
  ClientProcess admin = mine.Admin();
  Connect(admin);
  ASSERT_EQ(mine.Servers().size(), 1u);

  const Outcome run = RunScript(mine);
  ASSERT_TRUE(run.exited) << run.out << run.err;
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_TRUE(Says(run, "left as it is")) << run.out;
  EXPECT_FALSE(Says(run, "Started vantoro")) << run.out;
  EXPECT_TRUE(Says(run, "Started keldrin")) << run.out;
  EXPECT_EQ(mine.Servers().size(), 1u);
}

TEST(RunScript, LeavesAPartServerStartedByHandWithNoClientAlone) {
  ClientMachine mine;
  ASSERT_EQ(mine.Prepare(clientstest::ThreeParts()), "");
  const pid_t byHand = mine.Machine().Start({ClientMachine::Vantoro()}, Display::kOffscreen);
  ASSERT_GT(byHand, 0);
  // It offers its class object once it has registered it; it has no object in the running
  // object table, since no client has made one.
  ASSERT_TRUE(IsolatedMachine::WaitUntil([&] {
    return mine.Automate({"info", "--served", "Vantoro.PartServer"}).exitCode == 0;
  })) << mine.Machine().ErrorsOf(byHand);
  ASSERT_NE(mine.Automate({"info", "--running", "Vantoro.PartServer"}).exitCode, 0)
      << "the server has an object in the running object table: the case of this test is not shown";

  const Outcome run = RunScript(mine);
  ASSERT_TRUE(run.exited) << run.out << run.err;
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_TRUE(Says(run, "A part server is already running for this user")) << run.out;
  EXPECT_FALSE(Says(run, "Started vantoro")) << run.out;
  EXPECT_TRUE(Says(run, "Started keldrin")) << run.out;
  EXPECT_EQ(mine.Servers(), std::vector<pid_t>{byHand});

  // A client's Connect reaches the server started by hand; COM starts no second one either.
  ClientProcess admin = mine.Admin();
  Connect(admin);
  EXPECT_EQ(mine.Servers(), std::vector<pid_t>{byHand});
}

}  // namespace
