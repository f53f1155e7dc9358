// scripts/run.sh's decision whether to start the part server, with the build left out
// (VANTORO_SETUP=0) and without the headless demonstration (VANTORO_DEMO=0), each run on a
// machine of its own (its own HOME and XDG directories). The part server it may leave alone is
// one whose object is registered in this machine's running object table; a part server of
// another home, with an object in its own table, is no reason to start none here.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "server/process_test_support.h"
#include "tests/clients/client_machine.h"

namespace {

using namespace std::chrono_literals;
using clientstest::ClientMachine;
using proctest::Conversation;

proctest::Outcome RunScript(ClientMachine& machine) {
  const std::string script = std::string(std::getenv("VANTORO_SOURCE_DIR")) + "/scripts/run.sh";
  return machine.Machine().Run("/usr/bin/env", {"VANTORO_SETUP=0", "VANTORO_DEMO=0", "bash", script},
                               proctest::Display::kNone, 120s);
}

// Connects an admin window of machine, which attaches to the part server object registered
// there or has COM start a part server.
void Connect(Conversation& admin) {
  ASSERT_EQ(admin.Ask("do click btnConnect"), "done");
  ASSERT_EQ(admin.Ask("connected"), "yes");
}

bool Says(const proctest::Outcome& outcome, const std::string& text) {
  return outcome.out.find(text) != std::string::npos;
}

TEST(RunScript, StartsItsOwnPartServerWhileAnotherHomesOneRuns) {
  ClientMachine other;
  ASSERT_EQ(other.Prepare(clientstest::ThreeParts()), "");
  Conversation otherAdmin = other.Admin();
  Connect(otherAdmin);
  ASSERT_EQ(other.Servers().size(), 1u) << "the other home's client had COM start its part server";

  ClientMachine mine;
  ASSERT_EQ(mine.Prepare(clientstest::ThreeParts()), "");
  const proctest::Outcome run = RunScript(mine);
  ASSERT_TRUE(run.exited) << run.out << run.err;
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_TRUE(Says(run, "Started vantoro as process")) << run.out;
  EXPECT_FALSE(Says(run, "left as it is")) << run.out;
  ASSERT_TRUE(proctest::WaitUntil([&] { return mine.Servers().size() == 1; })) << run.out;

  // The clients of this home attach to the server the script started; COM starts no second one.
  Conversation admin = mine.Admin();
  Connect(admin);
  EXPECT_EQ(mine.Servers().size(), 1u);
  EXPECT_EQ(other.Servers().size(), 1u);
}

TEST(RunScript, LeavesThePartServerWhoseObjectIsRegisteredHereAlone) {
  ClientMachine mine;
  ASSERT_EQ(mine.Prepare(clientstest::ThreeParts()), "");
  Conversation admin = mine.Admin();
  Connect(admin);
  ASSERT_EQ(mine.Servers().size(), 1u);

  const proctest::Outcome run = RunScript(mine);
  ASSERT_TRUE(run.exited) << run.out << run.err;
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_TRUE(Says(run, "left as it is")) << run.out;
  EXPECT_FALSE(Says(run, "Started vantoro")) << run.out;
  EXPECT_TRUE(Says(run, "Started keldrin")) << run.out;
  EXPECT_EQ(mine.Servers().size(), 1u);
}

}  // namespace
