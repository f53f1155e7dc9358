// automate against the real servers of the system, started by COM: the part server (Vantoro) over
// a parts table of the test's own, and the presence-check server (Oskarn). The examples of
// docs/automate.md, as claims. Runs under the activation tests' fixture (own HOME and XDG
// directories; the service and the servers ended afterwards).
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "platform/activation/testing/isolated_machine.h"
#include "platform/db/database.h"
#include "platform/db/table.h"
#include "server/store/DataModule.h"
#include "platform/activation/testing/child_process.h"

namespace {

using activation::testing::ChildProcess;

// Runs automate as child processes and compares exit status and printed text with what is
// expected. Before each test the fixture creates an empty parts table, writes the settings that
// lead the part server to it and registers both servers. A test then starts automate through one
// helper, waits a bounded time and reads what was printed. The calls of one test work on the same
// table, so later expectations build on rows left by earlier calls. Where events matter, the watch
// or session is connected before the change is made.
constexpr int kCallTimeoutMs = 60000;
// Method name, column numbers and values as three command words; numbers and values pair up by
// position. Column 3 is the quantity that UsePart lowers, so X1 starts with 5 and has 3 left after
// 2 are used.
constexpr const char* kAddX1[] = {"AddPart", "[0,1,2,3,4]", R"(["X1","Widget",2.5,5,1])"};

class AutomateServersTest : public activation::testing::ActivationProcessTest {
 protected:
  void SetUp() override {
    // A fatal assertion inside the base returns only from the base's own SetUp, so the next line
    // has to ask for it before going on.
    ActivationProcessTest::SetUp();
    if (HasFatalFailure()) return;
    // The servers have windows; COM starts them with the environment of the first client.
    const char* display = std::getenv("QT_QPA_PLATFORM");
    // The marker keeps an unset variable apart from one set to empty text; TearDown compares with
    // it to choose between unsetenv and setenv.
    savedDisplay_ = display ? display : "\x01unset";
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    MakePartsTable();
    ASSERT_EQ(RunProgram({BuildDir() + "/bin/vantoro", "/regserver"}), 0);
    ASSERT_EQ(RunProgram({BuildDir() + "/bin/oskarn", "/regserver"}), 0);
  }

  void TearDown() override {
    for (int i = 0; i < 100; ++i) {  // servers end after their last client: every 50 ms, 5 s at most
      std::vector<pid_t> left = ProcessesOfThisTest();
      // The service is not waited for, as the base TearDown ends it. A server that outlasts the
      // loop is no failure here: the base ends it too.
      std::erase(left, static_cast<pid_t>(ServicePid()));
      if (left.empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ActivationProcessTest::TearDown();
    if (savedDisplay_ == "\x01unset") unsetenv("QT_QPA_PLATFORM");
    else setenv("QT_QPA_PLATFORM", savedDisplay_.c_str(), 1);
  }

  // An empty parts table in a directory that the installation settings name.
  void MakePartsTable() {
    const std::string dir = root() + "/parts";
    std::filesystem::create_directories(dir);
    TDatabase db;
    db.SetDatabaseName("PartDB");
    // The test process gets the directory as a parameter, while the server finds it through the
    // PartDB section of the settings file written last.
    db.SetParam("PATH", dir);
    db.Open();
    TTable table;
    table.SetDatabase(&db);
    table.SetTableName("Parts.dbf");
    // Taking the definition from the server's data module keeps the columns of this table equal to
    // those the server works with.
    table.CreateTable(TPartDM::TableDefinition());
    ASSERT_TRUE(WriteConfigFile("vantoro/vantoro.conf", "[PartDB]\nPATH=" + dir + "\n"));
  }

  std::unique_ptr<ChildProcess> Automate(std::vector<std::string> words, const std::string& input = {}) {
    words.insert(words.begin(), BuildDir() + "/bin/automate");
    auto child = std::make_unique<ChildProcess>(words, input);
    EXPECT_TRUE(child->Started());
    if (child->Started()) Track(child->Pid());
    return child;
  }

  std::string savedDisplay_;
};

TEST_F(AutomateServersTest, PartServerCallsAndItsRefusal) {
  // One server object for all the calls: the watch holds it, the calls attach to it through the
  // running object table (and a server's end never races with the next call's activation).
  auto holder = Automate({"watch", "Vantoro.PartServer"});
  // Without this wait AddPart could run before the watch is connected, and the one event counted
  // at the end would be missed.
  ASSERT_TRUE(holder->WaitFor([&] { return holder->Err().find("automate: watching") != std::string::npos; },
                              kCallTimeoutMs))
      << holder->Err();
  auto add = Automate({"Vantoro.PartServer", kAddX1[0], kAddX1[1], kAddX1[2]});
  EXPECT_EQ(add->Wait(kCallTimeoutMs), 0) << add->Err();
  EXPECT_EQ(add->Out(), "null\n");

  auto all = Automate({"Vantoro.PartServer", "GetAll", "[0,1,2,3,4]"});
  EXPECT_EQ(all->Wait(kCallTimeoutMs), 0) << all->Err();
  EXPECT_EQ(all->Out(), "[[\"X1\",\"Widget\",2.5,5,1]]\n");

  // Asks for columns 0 and 3 in an array that starts at 1. The answer starts at 1 as well and
  // holds one VARIANT per column: the text X1 and the quantity 5.
  auto typed = Automate({"--typed", "Vantoro.PartServer", "GetPart", "\"X1\"", R"({"vt":"I4[]","lbound":1,"value":[0,3]})"});
  EXPECT_EQ(typed->Wait(kCallTimeoutMs), 0) << typed->Err();
  EXPECT_EQ(typed->Out(),
            "{\"vt\":\"VARIANT[]\",\"lbound\":1,\"value\":[{\"vt\":\"BSTR\",\"value\":\"X1\"},{\"vt\":\"I4\",\"value\":5}]}\n");

  auto refused = Automate({"Vantoro.PartServer", "UsePart", "\"nope\"", "1"});
  EXPECT_EQ(refused->Wait(kCallTimeoutMs), 1) << refused->Err();
  // The appended line end makes each text match up to the end of its line; the order of the lines
  // is not checked.
  for (const char* line : {"automate: UsePart failed: Unknown part number nope.", "hresult: 0x8000FFFF", "text: Catastrophic failure",
                           "source: Vantoro.PartServer", "description: Unknown part number nope."})
    EXPECT_NE(refused->Err().find(std::string(line) + "\n"), std::string::npos) << "expected: " << line << "\n"
                                                                                << refused->Err();
  holder->Signal(SIGTERM);
  EXPECT_EQ(holder->Wait(kCallTimeoutMs), 0) << holder->Err();
  // GetAll and GetPart change nothing and the UsePart of an unknown part is refused, so one line
  // is left.
  EXPECT_EQ(Lines(holder->Out()).size(), 1u) << "the one change, AddPart, was broadcast:\n" << holder->Out();
}

TEST_F(AutomateServersTest, SessionShowsEachEventBeforeTheResultOfTheCallThatCausedIt) {
  // UsePart takes 2 from 5. In the OnModify event the first [3] is therefore the column number and
  // the second [3] the new quantity.
  auto session = Automate({"session", "Vantoro.PartServer"},
                          std::string(kAddX1[0]) + " " + kAddX1[1] + " " + kAddX1[2] +
                              "\n"
                              "UsePart \"X1\" 2\n"
                              "GetAll [0,3]\n");
  EXPECT_EQ(session->Wait(kCallTimeoutMs), 0) << session->Err();
  EXPECT_EQ(Lines(session->Out()),
            (std::vector<std::string>{
                R"({"event":"OnAdd","dispid":1,"args":[[0,1,2,3,4],["X1","Widget",2.5,5,1]]})",
                R"({"line":1,"call":"AddPart","result":null})",
                R"({"event":"OnModify","dispid":3,"args":["X1",[3],[3]]})",
                R"({"line":2,"call":"UsePart","result":null})",
                R"({"line":3,"call":"GetAll","result":[["X1",3]]})",
            }));
}

// A change the store cannot make fails the call with the store's message, announces nothing
// and leaves the part as it was; a part number that no row has is still no failure.
TEST_F(AutomateServersTest, ChangesTheStoreCannotMakeFailWithoutEvents) {
  auto session = Automate({"session", "Vantoro.PartServer"},
                          std::string(kAddX1[0]) + " " + kAddX1[1] + " " + kAddX1[2] +
                              "\n"
                              "ModifyPart \"X1\" [2] [\"abc\"]\n"
                              "ModifyPart \"X1\" [2] [1e30]\n"
                              "ModifyPart \"X1\" [3] [3000000000]\n"
                              "ModifyPart \"X1\" [1,2] [\"Renamed\",1e400]\n"
                              "AddPart [0] [\"X1\"]\n"
                              "ModifyPart \"NOPE\" [2] [1]\n"
                              "GetAll [0,1,2,3,4]\n");
  EXPECT_EQ(session->Wait(kCallTimeoutMs), 1) << session->Err();
  std::vector<std::string> summary;
  for (const std::string& text : Lines(session->Out())) {
    nlohmann::json line = nlohmann::json::parse(text, nullptr, false);
    if (line.contains("event")) summary.push_back("event " + line["event"].get<std::string>());
    else if (line.contains("result")) summary.push_back(std::to_string(line["line"].get<int>()) + " " + line["result"].dump());
    else if (line["error"].contains("description"))
      summary.push_back(std::to_string(line["line"].get<int>()) + " " + line["error"]["description"].get<std::string>());
    else summary.push_back(std::to_string(line["line"].get<int>()) + " " + line["error"]["message"].get<std::string>());
  }
  EXPECT_EQ(summary, (std::vector<std::string>{
                         "event OnAdd",
                         "1 null",
                         "2 Invalid variant type conversion",
                         "3 Value 1e+30 does not fit field 'UNITPRICE' (N(19,4))",
                         "4 Invalid variant type conversion",
                         "5 1e400 is out of the range of R8",
                         "6 Part number X1 is already in use.",
                         "7 null",
                         R"(8 [["X1","Widget",2.5,5,1]])",
                     }));
}

TEST_F(AutomateServersTest, WatchSeesTheChangesOfAnotherClient) {
  // The count lets the watch end by itself after OnAdd and OnModify, so no signal is needed.
  auto watch = Automate({"watch", "--count", "2", "Vantoro.PartServer"});
  ASSERT_TRUE(watch->WaitFor([&] { return watch->Err().find("automate: watching") != std::string::npos; }, kCallTimeoutMs))
      << watch->Err();
  auto add = Automate({"Vantoro.PartServer", kAddX1[0], kAddX1[1], kAddX1[2]});
  EXPECT_EQ(add->Wait(kCallTimeoutMs), 0) << add->Err();
  auto use = Automate({"Vantoro.PartServer", "UsePart", "\"X1\"", "2"});
  EXPECT_EQ(use->Wait(kCallTimeoutMs), 0) << use->Err();
  EXPECT_EQ(watch->Wait(kCallTimeoutMs), 0) << watch->Err();
  EXPECT_EQ(Lines(watch->Out()),
            (std::vector<std::string>{R"({"event":"OnAdd","dispid":1,"args":[[0,1,2,3,4],["X1","Widget",2.5,5,1]]})",
                                      R"({"event":"OnModify","dispid":3,"args":["X1",[3],[3]]})"}));
}

TEST_F(AutomateServersTest, PresenceCheckServerAnswersTrue) {
  auto plain = Automate({"Oskarn.SimpleOskarn", "AreYouThere"});
  EXPECT_EQ(plain->Wait(kCallTimeoutMs), 0) << plain->Err();
  EXPECT_EQ(plain->Out(), "true\n");
  // The typed form shows that the answer is a real BOOL.
  auto typed = Automate({"--typed", "Oskarn.SimpleOskarn", "AreYouThere"});
  EXPECT_EQ(typed->Wait(kCallTimeoutMs), 0) << typed->Err();
  EXPECT_EQ(typed->Out(), "{\"vt\":\"BOOL\",\"value\":true}\n");
}

}  // namespace
