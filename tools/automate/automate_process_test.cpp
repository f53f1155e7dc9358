// automate as a program, against real server processes started by COM: a local server of the
// test contract (automate_echo_server) registered in a registry of the test's own, activated
// through the activation service. Every test runs under its own HOME and XDG directories and
// ends the service and the servers it started.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "contract/AutomateTest_TLB.h"
#include "platform/automation/type_lib.h"
#include "platform/registry/reg_api.h"
#include "tools/automate/child_process_test_support.h"

namespace {

using automate_test::ChildProcess;
namespace fs = std::filesystem;

constexpr const char* kProgId = "AutomateTest.EchoServer";
constexpr int kCallTimeoutMs = 60000;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool Alive(pid_t pid) { return pid > 0 && kill(pid, 0) == 0; }

// Ends a process of the test (by the id a file names), first asking, then forcing; bounded.
void EndProcessNamedIn(const fs::path& file, int line) {
  std::ifstream in(file);
  std::string text;
  for (int i = 0; i < line && std::getline(in, text); ++i) {
  }
  pid_t pid = static_cast<pid_t>(std::atoi(text.c_str()));
  if (!Alive(pid)) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 100 && Alive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (Alive(pid)) kill(pid, SIGKILL);
}

class AutomateProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char base[] = "/tmp/automate-process-XXXXXX";
    ASSERT_NE(mkdtemp(base), nullptr);
    base_ = base;
    for (const char* dir : {"home", "config", "data", "cache", "run"}) fs::create_directories(base_ / dir);
    chmod((base_ / "run").c_str(), 0700);
    setenv("HOME", (base_ / "home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (base_ / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (base_ / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (base_ / "cache").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (base_ / "run").c_str(), 1);
    setenv("AUTOMATE_ECHO_SERVER_PID_FILE", (base_ / "echo_server.pid").c_str(), 1);
    Register();
  }

  void TearDown() override {
    EndProcessNamedIn(base_ / "echo_server.pid", 1);
    EndProcessNamedIn(base_ / "run" / "vantoro" / "activation.ref", 2);
    std::error_code ignored;
    fs::remove_all(base_, ignored);
  }

  // The class, its ProgID and its type library, as a server's registration writes them.
  void Register() {
    const std::string clsid = GuidToString(CLSID_EchoServer);
    const std::string classKey = "CLSID\\" + clsid;
    const std::pair<std::string, std::string> entries[] = {
        {classKey, "EchoServer Object"},
        {classKey + "\\LocalServer32", AUTOMATE_ECHO_SERVER},
        {classKey + "\\ProgID", kProgId},
        {classKey + "\\TypeLib", GuidToString(LIBID_AutomateTest)},
        {classKey + "\\Version", "1.0"},
        {std::string(kProgId), "EchoServer Object"},
        {std::string(kProgId) + "\\Clsid", clsid},
    };
    for (const auto& [key, value] : entries)
      ASSERT_EQ(RegSetValueA(HKEY_CLASSES_ROOT, key.c_str(), REG_SZ, value.c_str(), 0), ERROR_SUCCESS) << key;
    ComPtr<ITypeLib> lib;
    ASSERT_EQ(LoadTypeLibFromPath(AUTOMATE_TEST_TLB, lib.put()), S_OK);
    std::u16string path = Utf8ToWide(AUTOMATE_TEST_TLB);
    ASSERT_EQ(RegisterTypeLib(lib.get(), path.c_str(), nullptr), S_OK);
  }

  static std::vector<std::string> Automate(std::initializer_list<std::string> words) {
    std::vector<std::string> argv{AUTOMATE_PROGRAM};
    argv.insert(argv.end(), words);
    return argv;
  }

  fs::path base_;
};

TEST_F(AutomateProcessTest, CallCreatesTheServerAndPrintsTheResult) {
  ChildProcess call(Automate({kProgId, "Add", "2", "3"}));
  ASSERT_TRUE(call.Started());
  EXPECT_EQ(call.Wait(kCallTimeoutMs), 0) << call.Err();
  EXPECT_EQ(call.Out(), "5\n");
}

TEST_F(AutomateProcessTest, TypedArraysKeepTheirBoundsAcrossProcesses) {
  ChildProcess call(Automate({"--typed", kProgId, "Echo", R"({"vt":"VARIANT[]","lbound":1,"value":[{"vt":"I4[]","lbound":-2,"value":[7]},"x"]})"}));
  EXPECT_EQ(call.Wait(kCallTimeoutMs), 0) << call.Err();
  EXPECT_EQ(call.Out(),
            "{\"vt\":\"VARIANT[]\",\"lbound\":1,\"value\":[{\"vt\":\"I4[]\",\"lbound\":-2,\"value\":[7]},"
            "{\"vt\":\"BSTR\",\"value\":\"x\"}]}\n");
}

TEST_F(AutomateProcessTest, FailurePrintsCodeTextSourceAndDescription) {
  ChildProcess call(Automate({kProgId, "Fail", "\"Unknown part number X1.\""}));
  EXPECT_EQ(call.Wait(kCallTimeoutMs), 1) << call.Err();
  EXPECT_EQ(call.Out(), "");
  for (const char* line : {"automate: Fail failed", "hresult: 0x8000FFFF", "text: Catastrophic failure",
                           "source: AutomateTest.EchoServer", "description: Unknown part number X1."})
    EXPECT_NE(call.Err().find(std::string(line) + "\n"), std::string::npos) << "expected: " << line << "\n" << call.Err();
}

TEST_F(AutomateProcessTest, RunningOnlyFailsWithoutARunningObject) {
  ChildProcess call(Automate({"--running", kProgId, "Add", "1", "1"}));
  EXPECT_EQ(call.Wait(kCallTimeoutMs), 1) << call.Err();
  EXPECT_NE(call.Err().find("message: Unable to retrieve a pointer to a running object registered with OLE for "
                            "AutomateTest.EchoServer/{7A1E5C03-3B2D-4F60-9D11-A2C3E4F50603}\n"),
            std::string::npos)
      << call.Err();
}

TEST_F(AutomateProcessTest, WatchSeesEventsCausedByAnotherProcess) {
  ChildProcess watch(Automate({"watch", "--count", "2", kProgId}));
  ASSERT_TRUE(watch.WaitFor([&] { return watch.Err().find("automate: watching") != std::string::npos; }, kCallTimeoutMs))
      << watch.Err();
  EXPECT_NE(watch.Err().find("automate: watching IEchoEvents {7A1E5C02-3B2D-4F60-9D11-A2C3E4F50602}"), std::string::npos)
      << watch.Err();
  // Both attach to the object the running object table names, so the broadcast reaches the watch.
  for (const char* text : {"\"a\"", "\"b\""}) {
    ChildProcess fire(Automate({kProgId, "Fire", text, "1"}));
    EXPECT_EQ(fire.Wait(kCallTimeoutMs), 0) << fire.Err();
  }
  EXPECT_EQ(watch.Wait(kCallTimeoutMs), 0) << watch.Err();
  EXPECT_EQ(Lines(watch.Out()), (std::vector<std::string>{R"({"event":"OnFired","dispid":1,"args":["a",1]})",
                                                          R"({"event":"OnFired","dispid":1,"args":["b",1]})"}));
}

TEST_F(AutomateProcessTest, WatchEndsCleanlyOnSigterm) {
  ChildProcess watch(Automate({"watch", kProgId}));
  ASSERT_TRUE(watch.WaitFor([&] { return watch.Err().find("automate: watching") != std::string::npos; }, kCallTimeoutMs))
      << watch.Err();
  watch.Signal(SIGTERM);
  EXPECT_EQ(watch.Wait(kCallTimeoutMs), 0) << watch.Err();
  EXPECT_EQ(watch.Out(), "");
}

TEST_F(AutomateProcessTest, SessionPrintsTheEventBeforeTheResultOfItsCall) {
  ChildProcess session(Automate({"session", kProgId}),
                       "Add 2 3\n"
                       "Fire \"during\" 4\n"
                       "Fail \"boom\"\n"
                       "Nothing\n");
  EXPECT_EQ(session.Wait(kCallTimeoutMs), 1) << session.Err();
  EXPECT_EQ(Lines(session.Out()),
            (std::vector<std::string>{
                R"({"line":1,"call":"Add","result":5})",
                R"({"event":"OnFired","dispid":1,"args":["during",4]})",
                R"({"line":2,"call":"Fire","result":null})",
                R"({"line":3,"call":"Fail","error":{"step":"Fail","hresult":"0x8000FFFF","text":"Catastrophic failure","source":"AutomateTest.EchoServer","description":"boom","invoke":"0x80020009"}})",
                R"({"line":4,"call":"Nothing","result":null})",
            }));
}

TEST_F(AutomateProcessTest, InfoReadsTheRegisteredLibraryOfARemoteObject) {
  ChildProcess info(Automate({"info", kProgId}));
  ASSERT_EQ(info.Wait(kCallTimeoutMs), 0) << info.Err();
  nlohmann::json described = nlohmann::json::parse(info.Out(), nullptr, false);
  ASSERT_FALSE(described.is_discarded()) << info.Out();
  EXPECT_EQ(described["class"], "EchoServer");
  ASSERT_EQ(described["interfaces"].size(), 2u) << info.Out();
  EXPECT_EQ(described["interfaces"][0]["methods"][1]["name"], "Fail");
  EXPECT_EQ(described["interfaces"][1]["flags"], nlohmann::json({"default", "source"}));
}

}  // namespace
