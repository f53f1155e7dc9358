// The part server program as its users and COM start it: the registration switches, the start-up
// report of a table that cannot be opened, the start modes and the end of a server that COM
// started. Each test runs the real build/bin/vantoro under a machine of its own.
#include <gtest/gtest.h>
#include <strings.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "contract/Vantoro_TLB.h"
#include "platform/activation/testing/isolated_machine.h"
#include "platform/com/guid.h"
#include "platform/db/database.h"
#include "platform/db/table.h"
#include "platform/registry/registry.h"
#include "server/store/DataModule.h"

namespace {

using activation::testing::ClientProcess;
using activation::testing::Display;
using activation::testing::IsolatedMachine;
using activation::testing::Outcome;
using namespace std::chrono_literals;

const std::string kClassKey = "CLSID\\" + GuidToString(CLSID_PartServer);
const std::string kLibId = GuidToString(LIBID_Vantoro);

std::string Vantoro() { return std::filesystem::weakly_canonical(IsolatedMachine::BuildProgram("vantoro")).string(); }
std::string Client() { return IsolatedMachine::TestProgram("vantoro_test_client"); }

// Every key of the store as "path" or "path=value", one per key.
void Dump(const KeyNode& node, const std::string& path, std::set<std::string>& out) {
  for (const KeyNode* child : node.children()) {
    const std::string childPath = path.empty() ? child->name() : path + "\\" + child->name();
    out.insert(child->value() ? childPath + "=" + *child->value() : childPath);
    Dump(*child, childPath, out);
  }
}

class VantoroProcessTest : public ::testing::Test {
 protected:
  Registry Store() const { return machine_.UserRegistry(); }

  std::set<std::string> Keys() const {
    std::set<std::string> keys;
    auto tree = Store().Read();
    if (tree) Dump(tree.value().root(), "", keys);
    return keys;
  }

  // The keys of the class and its ProgID (everything but the type library's).
  std::set<std::string> ClassKeys() const {
    std::set<std::string> keys;
    for (const std::string& key : Keys())
      if (key.rfind("TypeLib", 0) != 0 && key.rfind("Interface", 0) != 0) keys.insert(key);
    return keys;
  }

  static std::set<std::string> ExpectedClassKeys() {
    const std::string clsid = GuidToString(CLSID_PartServer);
    return {"CLSID",
            kClassKey + "=PartServer Object",
            kClassKey + "\\LocalServer32=" + Vantoro(),
            kClassKey + "\\ProgID=Vantoro.PartServer",
            kClassKey + "\\TypeLib=" + kLibId,
            kClassKey + "\\Version=1.1",
            "Vantoro.PartServer=PartServer Object",
            "Vantoro.PartServer\\Clsid=" + clsid};
  }

  // A parts table in a directory of its own, named by the machine's settings.
  std::string MakeTable(std::vector<TFieldDef> columns) {
    const std::string dir = machine_.root() + "/parts";
    std::filesystem::create_directories(dir);
    TDatabase db;
    db.SetDatabaseName("PartDB");
    db.SetParam("PATH", dir);
    db.Open();
    TTable table;
    table.SetDatabase(&db);
    table.SetTableName("Parts.dbf");
    table.CreateTable(columns);
    SetPartDbPath(dir);
    return dir;
  }

  // Points the PATH setting of "PartDB" at directory.
  void SetPartDbPath(const std::string& directory) const {
    ASSERT_TRUE(machine_.WriteConfigFile("vantoro/vantoro.conf", "[PartDB]\nPATH=" + directory + "\n"));
  }

  // Starts the server with args and waits until it has registered itself (it does on every
  // start). Its class object is offered a moment later; so that no activation in between can
  // have COM start a second server, the class's LocalServer32 entry is taken away then, and
  // CreateOnRunningServer waits for the class object instead.
  pid_t StartServer(const std::vector<std::string>& args) {
    std::vector<std::string> argv{Vantoro()};
    argv.insert(argv.end(), args.begin(), args.end());
    const pid_t pid = machine_.Start(argv, Display::kOffscreen);
    EXPECT_TRUE(
        IsolatedMachine::WaitUntil([&] { return ClassKeys() == ExpectedClassKeys() || !IsolatedMachine::Alive(pid); }));
    EXPECT_TRUE(Store().DeleteKey(kClassKey + "\\LocalServer32").ok());
    return pid;
  }

  // Creates an object through client on the server that StartServer started: while its class
  // object is not offered yet, the class is not registered for starting (a bounded wait).
  static std::string CreateOnRunningServer(ClientProcess& client) {
    std::string answer;
    for (int attempt = 0; attempt < 200; ++attempt) {
      answer = client.Ask("create");
      if (answer != "fail " + HResultHex(REGDB_E_CLASSNOTREG)) break;
      std::this_thread::sleep_for(50ms);
    }
    return answer;
  }

  IsolatedMachine machine_{IsolatedMachine::kSeparate};
};

TEST_F(VantoroProcessTest, RegServerWritesExactlyTheClassEntriesAndTheTypeLibraryAndEnds) {
  // The table's directory does not exist: the registration never opens the table.
  const std::string missing = machine_.root() + "/no/such/dir";
  SetPartDbPath(missing);
  for (const char* spelling : {"/regserver", "-RegServer", "/REGSERVER"}) {
    SCOPED_TRACE(spelling);
    std::filesystem::remove(Store().file());  // each spelling registers into an empty registry
    const Outcome outcome = machine_.Run({Vantoro(), spelling}, Display::kNone);
    ASSERT_TRUE(outcome.exited) << "the registration must end the program at once";
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    EXPECT_EQ(outcome.err, "") << "no window, no box";
    EXPECT_EQ(ClassKeys(), ExpectedClassKeys());
    const std::set<std::string> keys = Keys();
    EXPECT_TRUE(keys.count("TypeLib\\" + kLibId + "\\1.1\\0\\win32=" + Vantoro())) << "type library from the program file";
    EXPECT_TRUE(keys.count("TypeLib\\" + kLibId + "\\1.1\\HELPDIR=" + std::filesystem::path(Vantoro()).parent_path().string()));
    EXPECT_TRUE(keys.count("Interface\\" + GuidToString(IID_IPartServer) + "\\TypeLib=" + kLibId));
    EXPECT_TRUE(keys.count("Interface\\" + GuidToString(IID_IPartServer2) + "\\TypeLib=" + kLibId));
    EXPECT_FALSE(std::filesystem::exists(missing)) << "the table's directory was touched";
  }
}

TEST_F(VantoroProcessTest, UnregServerLeavesNoneOfTheEntries) {
  ASSERT_EQ(machine_.Run({Vantoro(), "/regserver"}, Display::kNone).exitCode, 0);
  ASSERT_FALSE(ClassKeys().empty());
  const Outcome outcome = machine_.Run({Vantoro(), "/unregserver"}, Display::kNone);
  ASSERT_TRUE(outcome.exited);
  EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
  std::set<std::string> left;
  for (const std::string& key : Keys())
    if (key != "CLSID") left.insert(key);
  EXPECT_EQ(left, std::set<std::string>{}) << "class, ProgID and type library entries must all be gone";

  // Unregistering what is not registered is harmless.
  EXPECT_EQ(machine_.Run({Vantoro(), "-UnregServer"}, Display::kNone).exitCode, 0);
}

// Linux has no short path names: a path with a blank is written in double quotes, and COM starts
// the program from it all the same.
TEST_F(VantoroProcessTest, AProgramPathWithABlankIsRegisteredQuotedAndStartsFromThere) {
  MakeTable(TPartDM::TableDefinition());
  const std::string dir = machine_.root() + "/part server";
  std::filesystem::create_directories(dir);
  const std::string program = dir + "/vantoro";
  std::filesystem::copy_file(Vantoro(), program);
  ASSERT_EQ(machine_.Run({program, "/regserver"}, Display::kNone).exitCode, 0);
  const std::set<std::string> keys = Keys();
  EXPECT_TRUE(keys.count(kClassKey + "\\LocalServer32=\"" + program + "\"")) << "LocalServer32 holds the quoted path";
  EXPECT_TRUE(keys.count("TypeLib\\" + kLibId + "\\1.1\\0\\win32=" + program)) << "the library's file is a plain path";

  auto client = machine_.Converse({Client(), GuidToString(CLSID_PartServer)});
  ASSERT_EQ(client.Ask("create"), "ok 0") << machine_.ErrorsOf(client.pid());
  EXPECT_EQ(machine_.ProcessesOf(program).size(), 1u) << "COM started the program from the quoted path";
}

// A table that cannot be opened ends the start with the start-up report and exit code 1; with no
// display the report is written to standard error.
TEST_F(VantoroProcessTest, ATableThatCannotBeOpenedEndsTheStartWithTheApplicationErrorReport) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    const char* message;
  };
  std::vector<TFieldDef> withoutReorder = TPartDM::TableDefinition();
  withoutReorder.pop_back();
  const Case cases[] = {
      {"missing table",
       [&] {
         std::filesystem::create_directories(machine_.root() + "/empty");
         SetPartDbPath(machine_.root() + "/empty");
       },
       "Parts.dbf"},
      {"table without REORDER", [&] { MakeTable(withoutReorder); }, "Field 'REORDER' not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    const Outcome outcome = machine_.Run({Vantoro()}, Display::kNone);
    ASSERT_TRUE(outcome.exited) << outcome.err;
    EXPECT_EQ(outcome.exitCode, 1);
    EXPECT_NE(outcome.err.find("Application Error: "), std::string::npos) << outcome.err;
    EXPECT_NE(outcome.err.find(c.message), std::string::npos) << outcome.err;
  }
}

// /REGSERVERX is no switch: a normal start, which serves clients and runs on after they let go.
TEST_F(VantoroProcessTest, RegServerXStartsInNormalModeAndRunsOnAfterItsClientLetsGo) {
  MakeTable(TPartDM::TableDefinition());
  const pid_t server = StartServer({"/REGSERVERX"});
  ASSERT_TRUE(IsolatedMachine::Alive(server)) << machine_.ErrorsOf(server);

  auto client = machine_.Converse({Client(), GuidToString(CLSID_PartServer)});
  ASSERT_EQ(CreateOnRunningServer(client), "ok 0") << machine_.ErrorsOf(client.pid());
  EXPECT_EQ(client.Ask("count 0"), "ok 0");
  EXPECT_EQ(client.Ask("release 0"), "ok");
  client.CloseInput();
  EXPECT_EQ(machine_.WaitExit(client.pid()), 0);

  // A server ending after the release would be gone well before a second client is served.
  EXPECT_FALSE(machine_.WaitExit(server, 2000)) << "a server started by its user runs until its window is closed";
  auto second = machine_.Converse({Client(), GuidToString(CLSID_PartServer)});
  ASSERT_EQ(second.Ask("create"), "ok 0") << machine_.ErrorsOf(second.pid());
  EXPECT_EQ(machine_.ProcessesOf(Vantoro()), std::vector<pid_t>{server}) << "the running server served the client";
}

// Both switches: automation mode wins; the server registers, serves and ends with its last object.
TEST_F(VantoroProcessTest, RegServerWithEmbeddingStartsInAutomationModeAndEndsWithTheLastRelease) {
  MakeTable(TPartDM::TableDefinition());
  const pid_t server = StartServer({"/REGSERVER", "/EMBEDDING"});
  ASSERT_TRUE(IsolatedMachine::Alive(server)) << "automation mode serves instead of ending after registering";

  auto client = machine_.Converse({Client(), GuidToString(CLSID_PartServer)});
  ASSERT_EQ(CreateOnRunningServer(client), "ok 0") << machine_.ErrorsOf(client.pid());
  EXPECT_EQ(machine_.ProcessesOf(Vantoro()), std::vector<pid_t>{server});
  EXPECT_EQ(client.Ask("release 0"), "ok");
  EXPECT_EQ(machine_.WaitExit(server), 0) << "the last release ends a server in automation mode";
}

// COM starts the server for a client; when the client lets go, by releasing or by ending
// without releasing, the server ends although its window is open, without a question.
TEST_F(VantoroProcessTest, AServerStartedByComEndsAfterItsLastClientLetsGo) {
  MakeTable(TPartDM::TableDefinition());
  ASSERT_EQ(machine_.Run({Vantoro(), "/regserver"}, Display::kNone).exitCode, 0);
  for (const char* how : {"release 0", "exit"}) {
    SCOPED_TRACE(how);
    auto client = machine_.Converse({Client(), GuidToString(CLSID_PartServer)});
    ASSERT_EQ(client.Ask("create"), "ok 0") << machine_.ErrorsOf(client.pid());
    const std::vector<pid_t> servers = machine_.ProcessesOf(Vantoro());
    ASSERT_EQ(servers.size(), 1u) << "one server process for the client";
    const std::vector<std::string> args = IsolatedMachine::ArgumentsOf(servers[0]);
    ASSERT_EQ(args.size(), 1u);
    EXPECT_TRUE(strcasecmp(args[0].c_str(), "-Embedding") == 0 || strcasecmp(args[0].c_str(), "/Embedding") == 0)
        << "COM starts the server with the embedding switch, not " << args[0];
    EXPECT_EQ(client.Ask("count 0"), "ok 0");
    if (std::string(how) == "exit") {
      client.Ask(how, 1000);  // no answer: the client is gone
    } else {
      EXPECT_EQ(client.Ask(how), "ok");
    }
    EXPECT_TRUE(machine_.WaitExit(servers[0])) << "the server outlived its last client";
    EXPECT_EQ(machine_.ProcessesOf(Vantoro()), std::vector<pid_t>{});
  }
}

}  // namespace
