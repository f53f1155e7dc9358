// automate as a program, against real server processes started by COM through the activation
// service: a local server of automate's test contract (automate_echo_server, with events), and
// the activation tests' server. Every test runs under its own HOME and XDG directories and ends
// the service and the servers it started (the activation tests' fixture).
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "contract/AutomateTest_TLB.h"
#include "platform/activation/testing/isolated_machine.h"
#include "platform/automation/type_lib.h"
#include "platform/registry/reg_api.h"
#include "platform/registry/type_lib_registration.h"
#include "platform/activation/testing/child_process.h"

namespace {

using activation::testing::ChildProcess;

// Runs automate as a separate program against servers in further processes and checks exit status,
// standard output and standard error. The fixture fills the test's own registry with an echo
// server, its type library and a second server known by class identifier alone; the tests then
// name a target and COM starts what is needed. Tests that watch, list or time out first wait for
// the line on standard error that says a watch is connected, since the next step relies on a live
// object. Several tests end by checking that no server process is left, which shows that
// references were released.
constexpr const char* kProgId = "AutomateTest.EchoServer";
constexpr int kCallTimeoutMs = 60000;
// The activation tests' server: ProcessId (DISPID 1) and ObjectCount (DISPID 2), no ProgID.
constexpr const char* kActivationTestServer = "{7D3A1E43-5C2B-4F6A-9B1D-2E8C4A6F0B10}";

// Splits at line ends and drops them. A final line end adds no empty entry, so "a\nb\n" gives two
// lines and empty text gives none.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The activation tests' environment (own HOME and XDG directories, the service and every process
// of the test ended afterwards), with the echo server registered as a server's registration
// writes it: class, LocalServer32, ProgID and type library.
class AutomateProcessTest : public activation::testing::ActivationProcessTest {
 protected:
  void SetUp() override {
    // The base has to run first because the registry entries below belong in the test's own
    // directories. Its fatal assertions do not leave this method, hence the question that follows.
    ActivationProcessTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(RegisterLocalServer(CLSID_EchoServer, TestProgram("automate_echo_server")));
    const std::string clsid = GuidToString(CLSID_EchoServer);
    const std::string classKey = "CLSID\\" + clsid;
    // The links go both ways: the ProgID key leads to the class identifier, and the class key
    // names its ProgID and its type library.
    const std::pair<std::string, std::string> entries[] = {
        {classKey + "\\ProgID", kProgId},
        {classKey + "\\TypeLib", GuidToString(LIBID_AutomateTest)},
        {classKey + "\\Version", "1.0"},
        {std::string(kProgId), "EchoServer Object"},
        {std::string(kProgId) + "\\Clsid", clsid},
    };
    // RegSetValueA writes the unnamed value of the key and creates the key when it is absent, so
    // no separate creation step is needed.
    for (const auto& [key, value] : entries)
      ASSERT_EQ(RegSetValueA(HKEY_CLASSES_ROOT, key.c_str(), REG_SZ, value.c_str(), 0), ERROR_SUCCESS) << key;
    ComPtr<ITypeLib> lib;
    // info describes an object that lives in another process, and it takes the description from
    // the library registered here.
    ASSERT_EQ(LoadTypeLibFromPath(AUTOMATE_TEST_TLB, lib.put()), S_OK);
    std::u16string path = Utf8ToWide(AUTOMATE_TEST_TLB);
    ASSERT_EQ(RegisterTypeLib(lib.get(), path.c_str(), nullptr), S_OK);
    // No ProgID entry is written for this class, so tests have to name it by its identifier in
    // braces.
    ASSERT_TRUE(RegisterLocalServer(GuidFromString(kActivationTestServer).value(), TestServerEntry()));
  }

  // The answer of ServersEnded is dropped on purpose of the order alone: a slow server fails no
  // test here. Tests that require a prompt end assert on ServersEnded themselves.
  void TearDown() override {
    // Give the servers the chance to end by themselves before the fixture ends what is left.
    ServersEnded();
    ActivationProcessTest::TearDown();
  }

  // Whether every process of the test but the service ended: a server started by COM ends once
  // its last client released its objects. Checked every 50 ms, at most 5 s.
  bool ServersEnded() {
    // The first look comes before the first pause, so a test without leftovers loses no time. An
    // automate child that still runs counts as a leftover too, so callers wait for their children
    // first.
    for (int i = 0; i < 100; ++i) {
      std::vector<pid_t> left = ProcessesOfThisTest();
      // ServicePid is 0 while no service runs; the erase then finds nothing to remove.
      std::erase(left, static_cast<pid_t>(ServicePid()));
      if (left.empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // A child process running automate with these words; tracked so the end kills it if needed.
  std::unique_ptr<ChildProcess> Automate(std::initializer_list<std::string> words, const std::string& input = {}) {
    std::vector<std::string> argv{BuildDir() + "/bin/automate"};
    argv.insert(argv.end(), words);
    auto child = std::make_unique<ChildProcess>(argv, input);
    // Only recorded, not fatal, because a method that returns a value cannot use a fatal
    // assertion. The caller gets the object either way.
    EXPECT_TRUE(child->Started()) << argv[0];
    if (child->Started()) Track(child->Pid());
    return child;
  }
};

// The question run.sh asks: a server started by hand offers its class object at once but has no
// object in the running object table until a client makes one.
TEST_F(AutomateProcessTest, InfoServedSeesAServerStartedByHandAndStartsNothing) {
  // Expected twice: before the server starts and again after it was killed.
  const std::string notServed =
      "{\"clsid\":\"" + GuidToString(CLSID_EchoServer) + "\",\"progid\":\"AutomateTest.EchoServer\",\"served\":false}\n";
  auto before = Automate({"info", "--served", kProgId});
  // Exit status 1 means "no" here. The empty standard error checked below tells this answer from a
  // question that failed.
  EXPECT_EQ(before->Wait(kCallTimeoutMs), 1) << before->Err();
  EXPECT_EQ(before->Out(), notServed);
  EXPECT_EQ(before->Err(), "");
  EXPECT_EQ(ServicePid(), 0) << "the question started the activation service";

  // Started directly, without COM, so whatever the later questions see comes from this process.
  ChildProcess server({TestProgram("automate_echo_server")});
  ASSERT_TRUE(server.Started());
  Track(server.Pid());
  bool served = false;
  // The server needs a moment to offer its class object, so the question is repeated, in a new
  // process each time. A status other than 0 or 1 ends the test at once.
  for (int round = 0; round < 100 && !served; ++round) {
    auto ask = Automate({"info", "--served", kProgId});
    int status = ask->Wait(kCallTimeoutMs);
    ASSERT_TRUE(status == 0 || status == 1) << ask->Err();
    served = status == 0;
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(served) << "the class object of the server started by hand is not seen";
  // --served asks about the class object, --running about the running object table. The server has
  // the first but not the second, so the answers differ.
  auto running = Automate({"info", "--running", kProgId});
  EXPECT_EQ(running->Wait(kCallTimeoutMs), 1) << "the server has an object in the running object table already";

  // SIGKILL leaves the server no chance to withdraw its class object, so the answer has to change
  // without its help.
  server.Signal(SIGKILL);
  ASSERT_NE(server.Wait(20000), -1);
  bool gone = false;
  for (int round = 0; round < 100 && !gone; ++round) {
    auto ask = Automate({"info", "--served", kProgId});
    // A question that failed would exit with 1 as well; comparing the output makes sure that this
    // is a real "no".
    gone = ask->Wait(kCallTimeoutMs) == 1 && ask->Out() == notServed;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(gone) << "the ended server's class object is still seen";
  // The server started by hand is dead and the info children were waited for, so any process left
  // besides the service would be one that COM started.
  std::vector<pid_t> left = ProcessesOfThisTest();
  std::erase(left, static_cast<pid_t>(ServicePid()));
  EXPECT_EQ(left, std::vector<pid_t>{}) << "the question had COM start a server";
}

TEST_F(AutomateProcessTest, CallCreatesTheServerAndPrintsTheResult) {
  auto call = Automate({kProgId, "Add", "2", "3"});
  EXPECT_EQ(call->Wait(kCallTimeoutMs), 0) << call->Err();
  EXPECT_EQ(call->Out(), "5\n");
}

// Each short-lived client activates anew, whether the previous server still ends or not.
TEST_F(AutomateProcessTest, ConsecutiveShortLivedCallsAllSucceed) {
  // The operand changes with each round and the sums run from 1 to 5, so an answer left over from
  // an earlier round would be noticed.
  for (int i = 0; i < 5; ++i) {
    auto call = Automate({kProgId, "Add", std::to_string(i), "1"});
    EXPECT_EQ(call->Wait(kCallTimeoutMs), 0) << "call " << i << "\n" << call->Err();
    EXPECT_EQ(call->Out(), std::to_string(i + 1) + "\n");
  }
}

TEST_F(AutomateProcessTest, TypedArraysKeepTheirBoundsAcrossProcesses) {
  // The outer array starts at 1 and the inner one at -2, so a bound reset to 0 on the way there or
  // back would show. The bare "x" comes back as a BSTR.
  auto call = Automate({"--typed", kProgId, "Echo", R"({"vt":"VARIANT[]","lbound":1,"value":[{"vt":"I4[]","lbound":-2,"value":[7]},"x"]})"});
  EXPECT_EQ(call->Wait(kCallTimeoutMs), 0) << call->Err();
  EXPECT_EQ(call->Out(),
            "{\"vt\":\"VARIANT[]\",\"lbound\":1,\"value\":[{\"vt\":\"I4[]\",\"lbound\":-2,\"value\":[7]},"
            "{\"vt\":\"BSTR\",\"value\":\"x\"}]}\n");
}

TEST_F(AutomateProcessTest, FailurePrintsCodeTextSourceAndDescription) {
  auto call = Automate({kProgId, "Fail", "\"Unknown part number X1.\""});
  EXPECT_EQ(call->Wait(kCallTimeoutMs), 1) << call->Err();
  EXPECT_EQ(call->Out(), "");
  // Each line is looked for on its own, up to its line end, whatever the order.
  for (const char* line : {"automate: Fail failed: Unknown part number X1.", "hresult: 0x8000FFFF", "text: Catastrophic failure",
                           "source: AutomateTest.EchoServer", "description: Unknown part number X1."})
    EXPECT_NE(call->Err().find(std::string(line) + "\n"), std::string::npos) << "expected: " << line << "\n" << call->Err();
}

TEST_F(AutomateProcessTest, RunningOnlyFailsWithoutARunningObject) {
  // No call before this one made an object, so there is nothing to attach to, and --running must
  // not fall back to creating one.
  auto call = Automate({"--running", kProgId, "Add", "1", "1"});
  EXPECT_EQ(call->Wait(kCallTimeoutMs), 1) << call->Err();
  EXPECT_NE(call->Err().find("message: Unable to retrieve a pointer to a running object registered with OLE for "
                            "AutomateTest.EchoServer/{7A1E5C03-3B2D-4F60-9D11-A2C3E4F50603}\n"),
            std::string::npos)
      << call->Err();
}

TEST_F(AutomateProcessTest, WatchSeesEventsCausedByAnotherProcess) {
  auto watch = Automate({"watch", "--count", "2", kProgId});
  // The whole line: standard error may be read while the line is still being written.
  ASSERT_TRUE(watch->WaitFor(
      [&] {
        // One copy serves both searches; reading twice could mix two states of the growing text.
        const std::string err = watch->Err();
        size_t at = err.find("automate: watching");
        return at != std::string::npos && err.find('\n', at) != std::string::npos;
      },
      kCallTimeoutMs))
      << watch->Err();
  EXPECT_NE(watch->Err().find("automate: watching IEchoEvents {7A1E5C02-3B2D-4F60-9D11-A2C3E4F50602}"), std::string::npos)
      << watch->Err();
  // Both attach to the object the running object table names, so the broadcast reaches the watch.
  for (const char* text : {"\"a\"", "\"b\""}) {
    // Waiting for each call before the next starts fixes the order of the two events.
    auto fire = Automate({kProgId, "Fire", text, "1"});
    EXPECT_EQ(fire->Wait(kCallTimeoutMs), 0) << fire->Err();
  }
  EXPECT_EQ(watch->Wait(kCallTimeoutMs), 0) << watch->Err();
  EXPECT_EQ(Lines(watch->Out()), (std::vector<std::string>{R"({"event":"OnFired","dispid":1,"args":["a",1]})",
                                                          R"({"event":"OnFired","dispid":1,"args":["b",1]})"}));
}

TEST_F(AutomateProcessTest, WatchEndsCleanlyOnSigterm) {
  // Without --count the watch has no end of its own, so the exit status 0 below shows that it
  // handled the signal and was not killed by it.
  auto watch = Automate({"watch", kProgId});
  ASSERT_TRUE(watch->WaitFor([&] { return watch->Err().find("automate: watching") != std::string::npos; }, kCallTimeoutMs))
      << watch->Err();
  watch->Signal(SIGTERM);
  EXPECT_EQ(watch->Wait(kCallTimeoutMs), 0) << watch->Err();
  EXPECT_EQ(watch->Out(), "");
  EXPECT_TRUE(ServersEnded()) << "the watch kept a reference on the server's object";
}

TEST_F(AutomateProcessTest, SessionPrintsTheEventBeforeTheResultOfItsCall) {
  auto session = Automate({"session", kProgId},
                          "Add 2 3\n"
                          "Fire \"during\" 4\n"
                          "Fail \"boom\"\n"
                          "Nothing\n");
  EXPECT_EQ(session->Wait(kCallTimeoutMs), 1) << session->Err();
  EXPECT_EQ(Lines(session->Out()),
            (std::vector<std::string>{
                R"({"line":1,"call":"Add","result":5})",
                R"({"event":"OnFired","dispid":1,"args":["during",4]})",
                R"({"line":2,"call":"Fire","result":null})",
                R"({"line":3,"call":"Fail","error":{"step":"Fail","hresult":"0x8000FFFF","text":"Catastrophic failure","source":"AutomateTest.EchoServer","description":"boom","invoke":"0x80020009"}})",
                R"({"line":4,"call":"Nothing","result":null})",
            }));
  EXPECT_TRUE(ServersEnded()) << "the session kept a reference on the server's object";
}

TEST_F(AutomateProcessTest, InfoReadsTheRegisteredLibraryOfARemoteObject) {
  auto info = Automate({"info", kProgId});
  ASSERT_EQ(info->Wait(kCallTimeoutMs), 0) << info->Err();
  nlohmann::json described = nlohmann::json::parse(info->Out(), nullptr, false);
  ASSERT_FALSE(described.is_discarded()) << info->Out();
  EXPECT_EQ(described["class"], "EchoServer");
  ASSERT_EQ(described["interfaces"].size(), 2u) << info->Out();
  // The first interface is the one that is called, the second the source of the events.
  EXPECT_EQ(described["interfaces"][0]["methods"][1]["name"], "Fail");
  EXPECT_EQ(described["interfaces"][1]["flags"], nlohmann::json({"default", "source"}));
}

TEST_F(AutomateProcessTest, CallsTheActivationTestServerByClassIdentifier) {
  auto count = Automate({kActivationTestServer, "ObjectCount"});
  EXPECT_EQ(count->Wait(kCallTimeoutMs), 0) << count->Err();
  // The one object counted is the one made for this very call.
  EXPECT_EQ(count->Out(), "1\n");
  auto typed = Automate({"--typed", "--new", kActivationTestServer, "ProcessId"});
  EXPECT_EQ(typed->Wait(kCallTimeoutMs), 0) << typed->Err();
  // A search from the end that may start only at position 0 is a test for the beginning of the
  // text; the process number after it differs from run to run.
  EXPECT_EQ(typed->Out().rfind("{\"vt\":\"I4\",\"value\":", 0), 0u) << typed->Out();
}

TEST_F(AutomateProcessTest, UnregisteredClassFailsWithTheActivationCode) {
  auto call = Automate({"{00000000-1111-2222-3333-444444444444}", "Anything"});
  EXPECT_EQ(call->Wait(kCallTimeoutMs), 1) << call->Err();
  // One search over both lines also checks that the text follows directly after the code.
  EXPECT_NE(call->Err().find("hresult: 0x80040154\ntext: Class not registered\n"), std::string::npos) << call->Err();
}

}  // namespace

namespace {

// list prints other registered classes as well, so the tests pick the lines with their class
// identifier. Comparing the result with a vector of one line also shows that the class is listed
// once.
std::vector<std::string> ListedLines(const std::string& out, const std::string& clsid) {
  std::vector<std::string> lines;
  for (const std::string& line : Lines(out))
    if (line.find(clsid) != std::string::npos) lines.push_back(line);
  return lines;
}

}  // namespace

TEST_F(AutomateProcessTest, ListShowsTheRegisteredClassesAndWhatRunsWithoutStartingAnything) {
  const std::string clsid = GuidToString(CLSID_EchoServer);
  // The part of the line that stays equal while the state changes. The name is "Test class", not
  // the "EchoServer Object" that SetUp stores under the ProgID.
  const std::string prefix = "{\"progid\":\"AutomateTest.EchoServer\",\"clsid\":\"" + clsid +
                             "\",\"name\":\"Test class\",\"server\":\"" + TestProgram("automate_echo_server") + "\",";
  auto idle = Automate({"list"});
  EXPECT_EQ(idle->Wait(kCallTimeoutMs), 0) << idle->Err();
  EXPECT_EQ(ListedLines(idle->Out(), clsid), std::vector<std::string>{prefix + "\"served\":false,\"running\":false}"});
  EXPECT_NE(idle->Out().find("\"clsid\":\"" + std::string(kActivationTestServer) + "\""), std::string::npos) << idle->Out();
  EXPECT_EQ(ServicePid(), 0) << "list started the activation service";

  // A watch holds the object it created, which the server registered as running.
  auto watch = Automate({"watch", kProgId});
  ASSERT_TRUE(watch->WaitFor([&] { return watch->Err().find("automate: watching") != std::string::npos; }, kCallTimeoutMs))
      << watch->Err();
  auto busy = Automate({"list"});
  EXPECT_EQ(busy->Wait(kCallTimeoutMs), 0) << busy->Err();
  EXPECT_EQ(ListedLines(busy->Out(), clsid), std::vector<std::string>{prefix + "\"served\":true,\"running\":true}"});
  watch->Signal(SIGTERM);
  EXPECT_EQ(watch->Wait(kCallTimeoutMs), 0) << watch->Err();
}

TEST_F(AutomateProcessTest, TimeoutBoundsACallToAServerThatDoesNotAnswer) {
  auto watch = Automate({"watch", kProgId});
  ASSERT_TRUE(watch->WaitFor([&] { return watch->Err().find("automate: watching") != std::string::npos; }, kCallTimeoutMs))
      << watch->Err();
  // Taking out the service and the watch leaves the echo server. It must be exactly one process,
  // because its number receives the signals below.
  std::vector<pid_t> servers = ProcessesOfThisTest();
  std::erase(servers, static_cast<pid_t>(ServicePid()));
  std::erase(servers, watch->Pid());
  ASSERT_EQ(servers.size(), 1u);
  // A stopped process keeps its object in the running object table but answers nothing, which is
  // the state the timeout is for.
  ASSERT_EQ(::kill(servers[0], SIGSTOP), 0);
  // --running makes the call attach to the stopped server's object. Half a second is far below the
  // 60 s of Wait, so the call ends by its own limit.
  auto call = Automate({"--running", "--timeout", "0.5", "--json", kProgId, "Add", "1", "2"});
  // The status is checked only after the server was resumed, so a failed check cannot leave it
  // stopped while the watch still has to release its object.
  const int status = call->Wait(kCallTimeoutMs);
  ::kill(servers[0], SIGCONT);
  EXPECT_EQ(status, 1) << call->Err();
  EXPECT_NE(call->Err().find("\"hresult\":\"0x8001011F\""), std::string::npos) << call->Err();
  watch->Signal(SIGTERM);
  EXPECT_EQ(watch->Wait(kCallTimeoutMs), 0) << watch->Err();
}
