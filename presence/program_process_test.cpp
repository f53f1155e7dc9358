// The presence-check server program as COM and its users start it: registration and
// unregistration, AreYouThere through another process early and late bound, and one process
// serving every activation. Each test runs the real build/bin/oskarn under a machine of its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "contract/Oskarn_TLB.h"
#include "platform/com/guid.h"
#include "platform/registry/registry.h"
#include "platform/activation/testing/isolated_machine.h"

namespace {

using activation::testing::Display;
using activation::testing::IsolatedMachine;
using activation::testing::Outcome;

const std::string kClassKey = "CLSID\\" + GuidToString(CLSID_SimpleOskarn);
const std::string kLibId = GuidToString(LIBID_Oskarn);

// Resolved to one canonical spelling, because the tests compare this text with the command stored
// in the registry and also search the running processes by it.
std::string Oskarn() { return std::filesystem::weakly_canonical(IsolatedMachine::BuildProgram("oskarn")).string(); }
std::string Client() { return IsolatedMachine::TestProgram("vantoro_test_client"); }

// Flattens the tree below node into text lines, depth first, so that a whole registry can be
// compared as one set. A key without a value is listed by its path alone, such as "CLSID"; one
// with a value becomes "path=value", such as "Oskarn.SimpleOskarn=SimpleOskarn Object". The
// starting node itself is not listed, and an empty path keeps the top keys free of a leading
// backslash.
void Dump(const KeyNode& node, const std::string& path, std::set<std::string>& out) {
  for (const KeyNode* child : node.children()) {
    const std::string childPath = path.empty() ? child->name() : path + "\\" + child->name();
    out.insert(child->value() ? childPath + "=" + *child->value() : childPath);
    Dump(*child, childPath, out);
  }
}

class OskarnProcessTest : public ::testing::Test {
 protected:
  // Reads the registry afresh on each call, so it shows what the last finished program wrote. A
  // registry that cannot be read gives an empty set.
  std::set<std::string> Keys() const {
    std::set<std::string> keys;
    auto tree = machine_.UserRegistry().Read();
    if (tree) Dump(tree.value().root(), "", keys);
    return keys;
  }

  // Built anew for each test, so registrations and server processes of one test are not seen by
  // the next.
  IsolatedMachine machine_{IsolatedMachine::kSeparate};
};

TEST_F(OskarnProcessTest, RegServerRegistersAndEndsAndUnregServerRemovesTheEntries) {
  // Runs without a display, so the switch has to do its work before anything needs a window.
  const Outcome registered = machine_.Run({Oskarn(), "/regserver"}, Display::kNone);
  ASSERT_TRUE(registered.exited) << "the registration must end the program at once";
  EXPECT_EQ(registered.exitCode, 0) << registered.err;
  EXPECT_EQ(registered.err, "") << "no window, no box";

  const std::set<std::string> keys = Keys();
  std::set<std::string> classKeys;
  // The keys of the library and its interfaces are left out here and sampled by two separate
  // checks below. The remaining class entries are compared as a complete set, so an extra key
  // fails as surely as an absent one.
  for (const std::string& key : keys)
    if (key.rfind("TypeLib", 0) != 0 && key.rfind("Interface", 0) != 0) classKeys.insert(key);
  const std::set<std::string> expected = {"CLSID",
                                          kClassKey + "=SimpleOskarn Object",
                                          kClassKey + "\\LocalServer32=" + Oskarn(),
                                          kClassKey + "\\ProgID=Oskarn.SimpleOskarn",
                                          kClassKey + "\\TypeLib=" + kLibId,
                                          kClassKey + "\\Version=1.0",
                                          "Oskarn.SimpleOskarn=SimpleOskarn Object",
                                          "Oskarn.SimpleOskarn\\Clsid=" + GuidToString(CLSID_SimpleOskarn)};
  EXPECT_EQ(classKeys, expected);
  EXPECT_TRUE(keys.count("TypeLib\\" + kLibId + "\\1.0\\0\\win32=" + Oskarn()));
  EXPECT_TRUE(keys.count("Interface\\" + GuidToString(IID_ISimpleOskarn) + "\\TypeLib=" + kLibId));

  const Outcome unregistered = machine_.Run({Oskarn(), "/unregserver"}, Display::kNone);
  ASSERT_TRUE(unregistered.exited);
  EXPECT_EQ(unregistered.exitCode, 0) << unregistered.err;
  std::set<std::string> left = Keys();
  // The shared parent key may stay after unregistration. Erasing it does nothing if it is already
  // gone; any other key left over fails the comparison.
  left.erase("CLSID");
  EXPECT_EQ(left, std::set<std::string>{});
}

TEST_F(OskarnProcessTest, AreYouThereAnswersTrueAcrossProcessesEarlyAndLateBound) {
  ASSERT_EQ(machine_.Run({Oskarn(), "/regserver"}, Display::kNone).exitCode, 0);
  // The client stays alive as a process of its own and answers one command at a time, so the
  // objects it creates live on between questions.
  auto client = machine_.Converse({Client(), GuidToString(CLSID_SimpleOskarn)});
  // The number in the answer is the object's index in this client; the commands below use 0 to
  // name it.
  ASSERT_EQ(client.Ask("create"), "ok 0") << machine_.ErrorsOf(client.pid());
  struct Way {
    const char* command;
    const char* answer;
  };
  const Way ways[] = {
      {"areyouthere 0", "ok -1 0x00000000"},          // the dual interface writes -1, S_OK
      {"dispatch 0 AreYouThere", "ok 11 -1 0x00000000"},  // VT_BOOL true, by name
      {"dispatch 0 #1", "ok 11 -1 0x00000000"},       // VT_BOOL true, by DISPID 1
  };
  for (const Way& way : ways) EXPECT_EQ(client.Ask(way.command), way.answer) << way.command;
}

// Follows three objects held by two clients: the server must survive the release of two and end
// with the third. The process list is taken while all three exist.
TEST_F(OskarnProcessTest, TwoActivationsGiveTwoObjectsInOneProcessWhichEndsWithTheLastRelease) {
  ASSERT_EQ(machine_.Run({Oskarn(), "/regserver"}, Display::kNone).exitCode, 0);
  auto client = machine_.Converse({Client(), GuidToString(CLSID_SimpleOskarn)});
  ASSERT_EQ(client.Ask("create"), "ok 0") << machine_.ErrorsOf(client.pid());
  ASSERT_EQ(client.Ask("create"), "ok 1") << machine_.ErrorsOf(client.pid());
  EXPECT_EQ(client.Ask("same 0 1"), "ok distinct");
  // Numbering starts again at 0 because each client keeps its own list of objects.
  auto other = machine_.Converse({Client(), GuidToString(CLSID_SimpleOskarn)});
  ASSERT_EQ(other.Ask("create"), "ok 0") << "a second client is served too";

  const std::vector<pid_t> servers = machine_.ProcessesOf(Oskarn());
  // Has to be an ASSERT, since servers[0] is used from here on.
  ASSERT_EQ(servers.size(), 1u) << "one running process serves every activation";
  EXPECT_EQ(client.Ask("release 0"), "ok");
  EXPECT_EQ(client.Ask("release 1"), "ok");
  // Checked between the releases: without it, a server that stopped as soon as its first client
  // let go would still pass the final wait.
  EXPECT_TRUE(IsolatedMachine::Alive(servers[0])) << "the other client still holds an object";
  EXPECT_EQ(other.Ask("release 0"), "ok");
  EXPECT_TRUE(machine_.WaitExit(servers[0])) << "a server started by COM ends after the last release";
}

}  // namespace
