// automate's forms run in process against TEchoServer: what they print, what they exit with, and
// that every object and sink is released afterwards.
#include "tools/automate/automate.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QTimer>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "platform/rpc/apartment.h"
#include "tools/automate/echo_server_test_support.h"
#include "tools/automate/event_sink.h"

namespace {

using automate_test::g_echoServersAlive;
using automate_test::TEchoServer;
using nlohmann::json;

// Calls RunAutomate directly in the test process and reads its exit status and the text in two
// string streams. The environment passed in replaces the outside world: one function turns a
// target's text into a class, another hands out a new echo object, and session input comes from a
// file descriptor. The fixture keeps a reference to the object last handed out, so that tests can
// fire events and count sinks while or after a form runs. After each test the references are
// dropped in order and the counts of live objects and sinks must be back at 0.
constexpr const char* kProgId = "AutomateTest.EchoServer";

class AutomateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // COM must be started on this thread before the library and the factory are made; TearDown
    // closes it as its last step.
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    HRESULT hr = LoadTypeLibFromPath(AUTOMATE_TEST_TLB, lib_.put());
    ASSERT_EQ(hr, S_OK) << AUTOMATE_TEST_TLB << ": " << HResultHex(hr);
    // Attach takes over the reference that the new factory starts with and adds none, so setting
    // factory_ to null later gives it back.
    factory_ = ComPtr<TAutoObjectFactory>::Attach(
        new TAutoObjectFactory(lib_.get(), ComClassOf<TEchoServer>("TEchoServer"), CLSID_EchoServer));
    env_.out = &out_;
    env_.err = &err_;
    // Off for the ordinary runs; the SIGINT test turns it on for itself.
    env_.catchSignals = false;
    // Knows one class under two spellings. Any other text fails with CO_E_CLASSSTRING, which the
    // failure table expects as 0x800401F3.
    env_.resolve = [](std::string_view text) -> Outcome<Target> {
      if (text == kProgId || text == GuidToString(CLSID_EchoServer)) return Target{std::string(text), CLSID_EchoServer, kProgId, {}};
      Failure f;
      f.step = "resolve " + std::string(text);
      f.code = CO_E_CLASSSTRING;
      return f;
    };
    env_.obtain = [this](const Target&, ConnectMode mode) -> Outcome<ComPtr<IUnknown>> {
      // Noted before the creation, so even an attempt that fails is counted. The mode is recorded
      // but not acted on: --running gets a new object here too.
      modes_.push_back(mode);
      ComPtr<IUnknown> object;
      HRESULT hr = factory_->CreateInstance(nullptr, IID_IUnknown, object.put_void());
      if (FAILED(hr)) {
        Failure f;
        f.step = "create";
        f.code = hr;
        return f;
      }
      // A second reference besides the one returned. It keeps the object alive after the run, when
      // tests ask for its sink count.
      server_ = object.As<IEchoServer>();
      return object;
    };
  }

  void TearDown() override {
    // The counts below mean something only after the test's own references are gone, so these
    // three lines must stay ahead of them.
    server_ = nullptr;
    factory_ = nullptr;
    lib_ = nullptr;
    EXPECT_EQ(g_echoServersAlive, 0) << "an EchoServer object was left behind";
    EXPECT_EQ(EventSink::LiveCount(), 0) << "an event sink was left behind";
    // Comes last because COM objects must be released before their apartment is closed.
    CoUninitialize();
  }

  // Empties both streams first, so a test that runs several commands sees the text of the latest
  // one. modes_ is not cleared and grows over the runs.
  int Run(std::vector<std::string> words) {
    out_.str("");
    err_.str("");
    return RunAutomate(words, env_);
  }

  // The cast holds because obtain creates its objects through the factory for TEchoServer. The
  // result is null until an object was obtained.
  TEchoServer* Server() { return static_cast<TEchoServer*>(server_.get()); }

  // Ends every loop of the thread after a while, so a watch whose events got lost fails instead
  // of waiting for ever. Owned by the test, so it never fires into a later one.
  void BoundLoops(int ms = 10000) {
    // A further call replaces the timer and so starts the time anew.
    guard_ = std::make_unique<QTimer>();
    guard_->setSingleShot(true);
    QObject::connect(guard_.get(), &QTimer::timeout, [] { QCoreApplication::exit(1); });
    guard_->start(ms);
  }

  std::unique_ptr<QTimer> guard_;

  // Each line of the output.
  std::vector<std::string> OutLines() const {
    std::vector<std::string> lines;
    std::istringstream in(out_.str());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  ComPtr<ITypeLib> lib_;
  ComPtr<TAutoObjectFactory> factory_;
  // Null until obtain has run, and also in a test that puts its own function in place of obtain.
  ComPtr<IEchoServer> server_;
  // One entry for each request for an object, in order; an empty list proves that a form asked for
  // none.
  std::vector<ConnectMode> modes_;
  std::ostringstream out_, err_;
  // Holds the addresses of out_ and err_, so the streams have to live as long as it does.
  Environment env_;
};

struct CallRow {
  // Becomes part of the test's name, so it must be unique in its table and made of letters, digits
  // and underscores.
  const char* name;
  std::vector<std::string> words;
  std::string out;  // standard output
};

// Some rows cover the command line as much as the call: --typed may follow the arguments, and -1
// and -2 are read as numbers, not as options. In the Utf8Text row the literal is split before the
// "e", which would otherwise be read as a further hexadecimal digit of \x9F.
const CallRow kCallRows[] = {
    {"IntegerResult", {kProgId, "Add", "2", "3"}, "5\n"},
    {"NoResultIsNull", {kProgId, "Nothing"}, "null\n"},
    {"NameIsCaseInsensitive", {kProgId, "add", "1", "1"}, "2\n"},
    {"ArrayRoundTrip", {kProgId, "Echo", R"([0,"X1",2.5,true,null])"}, "[0,\"X1\",2.5,true,null]\n"},
    {"NestedAndEmptyArrays", {kProgId, "Echo", "[[1,[]],[]]"}, "[[1,[]],[]]\n"},
    {"TypedKeepsBounds", {"--typed", kProgId, "Echo", R"({"vt":"I4[]","lbound":1,"value":[0,1,2]})"},
     "{\"vt\":\"I4[]\",\"lbound\":1,\"value\":[0,1,2]}\n"},
    {"TypedEmptyArray", {kProgId, "Echo", "[]", "--typed"}, "{\"vt\":\"VARIANT[]\",\"lbound\":0,\"value\":[]}\n"},
    {"Utf8Text", {kProgId, "Echo", "\"Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC\""}, "\"Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC\"\n"},
    {"ClassIdentifierTarget", {"{7A1E5C03-3B2D-4F60-9D11-A2C3E4F50603}", "Add", "-1", "-2"}, "-3\n"},
};

class CallTable : public AutomateTest, public ::testing::WithParamInterface<CallRow> {};

TEST_P(CallTable, PrintsTheResult) {
  const CallRow& row = GetParam();
  EXPECT_EQ(Run(row.words), kExitOk) << err_.str();
  EXPECT_EQ(out_.str(), row.out);
  // A successful call must leave standard error empty, with no notes or progress text.
  EXPECT_EQ(err_.str(), "");
}

INSTANTIATE_TEST_SUITE_P(Rows, CallTable, ::testing::ValuesIn(kCallRows),
                         [](const auto& info) { return std::string(info.param.name); });

struct FailureRow {
  const char* name;
  std::vector<std::string> words;
  // Tells input refused by automate itself, kExitUsage, from a call or target that failed,
  // kExitFailure.
  int status;
  std::vector<std::string> errLines;  // lines that standard error must hold
};

// Arguments are counted from 1: in Add "x" 3 the wrong one is argument 1. In BadJson the text [1,
// has three characters, so the parser reports its end at column 4. The 300 of BadTypedValue lies
// above 255, the largest UI1.
const FailureRow kFailureRows[] = {
    {"ServerRaises", {kProgId, "Fail", "\"Unknown part number X1.\""}, kExitFailure,
     {"automate: Fail failed: Unknown part number X1.", "hresult: 0x8000FFFF", "text: Catastrophic failure", "source: AutomateTest.EchoServer",
      "description: Unknown part number X1.", "invoke: 0x80020009 Exception occurred."}},
    {"UnknownMethod", {kProgId, "Frobnicate"}, kExitFailure,
     {"automate: GetIDsOfNames(Frobnicate) failed", "hresult: 0x80020006", "text: Unknown name.",
      "message: the object has no member named Frobnicate"}},
    {"ArgumentOfWrongType", {kProgId, "Add", "\"x\"", "3"}, kExitFailure,
     {"automate: Add failed", "hresult: 0x80020005", "text: Type mismatch.", "argument: 1"}},
    {"WrongArgumentCount", {kProgId, "Add", "1"}, kExitFailure,
     {"automate: Add failed", "hresult: 0x8002000E", "text: Invalid number of parameters."}},
    {"UnknownTarget", {"No.Such", "Add"}, kExitFailure, {"automate: resolve No.Such failed", "hresult: 0x800401F3"}},
    {"BadJson", {kProgId, "Add", "2", "[1,"}, kExitUsage, {"automate: argument 2: not valid JSON: parse error at line 1, column 4: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal"}},
    {"BadTypedValue", {kProgId, "Echo", R"({"vt":"UI1","value":300})"}, kExitUsage,
     {"automate: argument 1: 300 is out of the range of UI1"}},
    {"NumberTooLargeForADouble", {kProgId, "Add", "1", "1e400"}, kExitUsage,
     {"automate: argument 2: 1e400 is out of the range of R8"}},
    {"BadUsage", {"--count", "1", kProgId, "Add"}, kExitUsage, {"automate: --count applies only to watch"}},
    // --json: the same items as one line, and nothing else on standard error.
    {"ServerRaisesAsJson", {"--json", kProgId, "Fail", "\"Unknown part number X1.\""}, kExitFailure,
     {R"({"error":{"step":"Fail","hresult":"0x8000FFFF","text":"Catastrophic failure","source":"AutomateTest.EchoServer","description":"Unknown part number X1.","invoke":"0x80020009"}})"}},
    {"UnknownTargetAsJson", {"--json", "No.Such", "Add"}, kExitFailure,
     {R"({"error":{"step":"resolve No.Such","hresult":"0x800401F3","text":"Invalid class string"}})"}},
};

class FailureTable : public AutomateTest, public ::testing::WithParamInterface<FailureRow> {};

TEST_P(FailureTable, ReportsOnStandardError) {
  const FailureRow& row = GetParam();
  EXPECT_EQ(Run(row.words), row.status) << err_.str();
  // Nothing may reach standard output on failure, so a caller that reads results never takes an
  // error for one.
  EXPECT_EQ(out_.str(), "");
  // A row lists the lines that matter to it; further lines on standard error do not fail it.
  for (const std::string& line : row.errLines)
    EXPECT_NE(err_.str().find(line + "\n"), std::string::npos) << "expected the line: " << line << "\nstandard error:\n"
                                                                << err_.str();
}

INSTANTIATE_TEST_SUITE_P(Rows, FailureTable, ::testing::ValuesIn(kFailureRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AutomateTest, ARefusalReadsWithTheServersMessageFirst) {
  EXPECT_EQ(Run({kProgId, "Fail", "\"Unknown part number X1.\""}), kExitFailure);
  const std::string err = err_.str();
  EXPECT_EQ(err.substr(0, err.find('\n')), "automate: Fail failed: Unknown part number X1.");
  // Without a description the first line stays as it was.
  err_.str("");
  // The call has too few arguments and fails before the method can raise a message, so the line
  // ends after "failed".
  EXPECT_EQ(Run({kProgId, "Add", "1"}), kExitFailure);
  EXPECT_EQ(err_.str().substr(0, err_.str().find('\n')), "automate: Add failed");
}

TEST_F(AutomateTest, JsonFailuresAreOneLineAndTheOnlyOne) {
  EXPECT_EQ(Run({"--json", kProgId, "Fail", "\"x\""}), kExitFailure);
  const std::string err = err_.str();
  ASSERT_FALSE(err.empty());
  // The first line end is also the last character, which proves that there is exactly one line.
  EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
  EXPECT_EQ(json::parse(err)["error"]["description"], "x");
}

TEST_F(AutomateTest, BadArgumentsAreRefusedBeforeAnyObjectIsObtained) {
  EXPECT_EQ(Run({kProgId, "Add", "{"}), kExitUsage);
  // No entry means that the argument was parsed before the target's object was asked for.
  EXPECT_TRUE(modes_.empty());
}

TEST_F(AutomateTest, ConnectOptionsChooseTheMode) {
  ASSERT_EQ(Run({kProgId, "Nothing"}), kExitOk);
  ASSERT_EQ(Run({"--new", kProgId, "Nothing"}), kExitOk);
  ASSERT_EQ(Run({"--running", kProgId, "Nothing"}), kExitOk);
  // The three runs add up in modes_. Without an option the mode is kRunningOrNew.
  EXPECT_EQ(modes_, (std::vector<ConnectMode>{ConnectMode::kRunningOrNew, ConnectMode::kNewInstance,
                                              ConnectMode::kRunningInstance}));
}

TEST_F(AutomateTest, HelpOfEveryFormGoesToStandardOutput) {
  // Covers the general help and that of three forms; none of them may ask for an object, which is
  // checked after the loop.
  for (auto words : {std::vector<std::string>{"--help"}, {"watch", "--help"}, {"session", "--help"}, {"info", "--help"}}) {
    EXPECT_EQ(Run(words), kExitOk);
    EXPECT_NE(out_.str().find("usage: automate"), std::string::npos) << words[0];
    EXPECT_EQ(err_.str(), "");
  }
  EXPECT_TRUE(modes_.empty());
}

TEST_F(AutomateTest, WatchPrintsEventsUntilTheCount) {
  BoundLoops();
  // The zero timer fires only once an event loop runs, that is, inside the watch started below. By
  // then the object exists and its sink is connected.
  QTimer::singleShot(0, [this] {
    ASSERT_TRUE(server_);
    EXPECT_EQ(Server()->SinkCount(), 1u);
    server_->Fire(BStr(u"first").get(), 1);
    server_->Fire(BStr(u"second").get(), 2);
    server_->Fire(BStr(u"third").get(), 3);  // past the count: not printed
  });
  // The third event was fired within the same callback, before the loop could end, so the watch
  // itself has to stop printing at 2.
  EXPECT_EQ(Run({"watch", "--count", "2", kProgId}), kExitOk) << err_.str();
  EXPECT_EQ(OutLines(), (std::vector<std::string>{R"({"event":"OnFired","dispid":1,"args":["first",1]})",
                                                  R"({"event":"OnFired","dispid":1,"args":["second",2]})"}));
  EXPECT_NE(err_.str().find("automate: watching IEchoEvents {7A1E5C02-3B2D-4F60-9D11-A2C3E4F50602} of " +
                            std::string(kProgId)),
            std::string::npos)
      << err_.str();
  // The object outlives the run through server_, so the count can still be read; 0 means that the
  // watch disconnected.
  EXPECT_EQ(Server()->SinkCount(), 0u) << "the sink is still advised";
}

TEST_F(AutomateTest, WatchTypedPrintsTypedArguments) {
  BoundLoops();
  // Fired from inside the watch's loop. Each argument is printed with its own type: BSTR for the
  // text, I4 for the number.
  QTimer::singleShot(0, [this] { server_->Fire(BStr(u"x").get(), 5); });
  EXPECT_EQ(Run({"watch", "--typed", "--count", "1", kProgId}), kExitOk) << err_.str();
  EXPECT_EQ(OutLines(), (std::vector<std::string>{
                            R"({"event":"OnFired","dispid":1,"args":[{"vt":"BSTR","value":"x"},{"vt":"I4","value":5}]})"}));
}

TEST_F(AutomateTest, WatchStopsCleanlyOnSigint) {
  BoundLoops();
  // Has to be on before Run: without a handler the signal sent below would end the whole test
  // program.
  env_.catchSignals = true;
  QTimer::singleShot(0, [this] {
    // Fired just before the signal, to show that an event already delivered is still printed when
    // the watch stops.
    server_->Fire(BStr(u"before").get(), 1);
    kill(getpid(), SIGINT);
  });
  EXPECT_EQ(Run({"watch", kProgId}), kExitOk) << err_.str();
  EXPECT_EQ(OutLines(), (std::vector<std::string>{R"({"event":"OnFired","dispid":1,"args":["before",1]})"}));
  EXPECT_EQ(Server()->SinkCount(), 0u) << "the sink is still advised";
}

TEST_F(AutomateTest, WatchFailsForAnObjectWithoutEvents) {
  // The sink connected by another form is not what is tested here: an object without a container.
  env_.obtain = [](const Target&, ConnectMode) -> Outcome<ComPtr<IUnknown>> {
    // An event sink serves as a plain COM object that has no connection points. Detach gives up
    // its reference and Attach takes it over, so the count stays right and TearDown finds no sink
    // left.
    ComPtr<IUnknown> plain = ComPtr<IUnknown>::Attach(EventSink::Create(GUID_NULL, nullptr, nullptr).Detach()->Unknown());
    return plain;
  };
  EXPECT_EQ(Run({"watch", kProgId}), kExitFailure);
  EXPECT_NE(err_.str().find("message: the object has no events (no IConnectionPointContainer)"), std::string::npos)
      << err_.str();
}

// Gives a session its input through a real file descriptor. The descriptor belongs to this object,
// so it has to outlive the run that reads from it.
class TempInput {
 public:
  explicit TempInput(const std::string& text) {
    char name[] = "/tmp/automate-session-XXXXXX";
    fd_ = mkstemp(name);
    // The name is removed at once while the open descriptor keeps the content, so no file stays
    // behind even if the test stops early.
    unlink(name);
    EXPECT_EQ(write(fd_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    // Writing left the position at the end; without going back the session would read nothing.
    lseek(fd_, 0, SEEK_SET);
  }
  ~TempInput() { close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

TEST_F(AutomateTest, SessionPrintsEventsBeforeTheResultOfTheirCall) {
  TempInput input(
      "# comment\n"
      "\n"
      "Add 2 3\n"
      "Fire \"x y\" 7\n"
      "Fail \"Unknown part number X1.\"\n"
      "Echo {\"vt\": \"I4[]\", \"lbound\": 1, \"value\": [0, 1, 2]}\n"
      "Echo [1,\n"
      "Add \"a\" 1\n"
      "Add 1 1e400\n"
      "Echo [\"last line without end\"]");
  env_.input = input.fd();
  EXPECT_EQ(Run({"session", kProgId}), kExitFailure) << err_.str();
  const std::vector<std::string> expected = {
      R"({"line":3,"call":"Add","result":5})",
      R"({"event":"OnFired","dispid":1,"args":["x y",7]})",
      R"({"line":4,"call":"Fire","result":null})",
      R"({"line":5,"call":"Fail","error":{"step":"Fail","hresult":"0x8000FFFF","text":"Catastrophic failure","source":"AutomateTest.EchoServer","description":"Unknown part number X1.","invoke":"0x80020009"}})",
      R"({"line":6,"call":"Echo","result":[0,1,2]})",
      R"({"line":7,"error":{"step":"split the line","hresult":"0x80070057","text":"The parameter is incorrect.","message":"unclosed '[' or '{' in the word starting at column 6"}})",
      R"({"line":8,"call":"Add","error":{"step":"Add","hresult":"0x80020005","text":"Type mismatch.","argument":1}})",
      R"({"line":9,"call":"Add","error":{"step":"argument 2","hresult":"0x80070057","text":"The parameter is incorrect.","message":"1e400 is out of the range of R8"}})",
      R"({"line":10,"call":"Echo","result":["last line without end"]})",
  };
  EXPECT_EQ(OutLines(), expected);
  EXPECT_EQ(Server()->SinkCount(), 0u) << "the sink is still advised";
}

TEST_F(AutomateTest, SessionOfSuccessfulCallsExitsZero) {
  TempInput input("Nothing\nAdd 1 2\n");
  env_.input = input.fd();
  EXPECT_EQ(Run({"session", "--typed", kProgId}), kExitOk) << err_.str();
  // With --typed a call without a result gives the type EMPTY, where the plain form prints null.
  EXPECT_EQ(OutLines(), (std::vector<std::string>{R"({"line":1,"call":"Nothing","result":{"vt":"EMPTY"}})",
                                                  R"({"line":2,"call":"Add","result":{"vt":"I4","value":3}})"}));
}

TEST_F(AutomateTest, SessionWithEmptyInputDoesNothing) {
  TempInput input("");
  env_.input = input.fd();
  // No calls means no failed call, so the status is that of success.
  EXPECT_EQ(Run({"session", kProgId}), kExitOk) << err_.str();
  EXPECT_EQ(out_.str(), "");
}

TEST_F(AutomateTest, InfoDescribesTheClass) {
  ASSERT_EQ(Run({"info", kProgId}), kExitOk) << err_.str();
  json info = json::parse(out_.str());
  EXPECT_EQ(info["class"], "EchoServer");
  EXPECT_EQ(info["clsid"], "{7A1E5C03-3B2D-4F60-9D11-A2C3E4F50603}");
  EXPECT_EQ(info["progid"], kProgId);
  EXPECT_EQ(info["description"], "EchoServer Object");
  ASSERT_EQ(info["interfaces"].size(), 2u) << info.dump(2);
  // The order matters to the checks: the default interface comes first, the event source second.
  const json& server = info["interfaces"][0];
  EXPECT_EQ(server["name"], "IEchoServer");
  EXPECT_EQ(server["kind"], "dual");
  EXPECT_EQ(server["flags"], json({"default"}));
  EXPECT_EQ(server["base"], "IDispatch");
  ASSERT_EQ(server["methods"].size(), 5u);
  EXPECT_EQ(server["methods"][0], json::parse(R"({"name":"Echo","dispid":1,"invoke":"method","returns":"HRESULT",
      "params":[{"name":"Value","type":"VARIANT","flags":["in"]},{"name":"Result","type":"VARIANT*","flags":["out","retval"]}]})"));
  // Method 3 is Add. Its third parameter, at index 2, is the one that carries the result, hence
  // the pointer type and the retval flag.
  EXPECT_EQ(server["methods"][3]["params"][2], json::parse(R"({"name":"Sum","type":"I4*","flags":["out","retval"]})"));
  const json& events = info["interfaces"][1];
  EXPECT_EQ(events["name"], "IEchoEvents");
  EXPECT_EQ(events["kind"], "dispinterface");
  EXPECT_EQ(events["flags"], json({"default", "source"}));
  EXPECT_EQ(events["methods"][0]["name"], "OnFired");
  EXPECT_EQ(events["methods"][0]["params"][1], json::parse(R"({"name":"Count","type":"I4","flags":["in"]})"));
}

// One possible answer to the question whether a class is served, with the exit status and the
// output it must lead to.
struct ServedRow {
  const char* name;
  std::optional<bool> served;  // nullopt: the question fails
  int expectedExit;
  const char* expectedOut;
  const char* expectedErrPart;
};

class InfoServedTest : public AutomateTest, public ::testing::WithParamInterface<ServedRow> {};

TEST_P(InfoServedTest, AnswersByExitStatusAndObtainsNoObject) {
  const ServedRow& row = GetParam();
  std::vector<std::string> asked;
  // Stands in for the real question and notes each target it is asked about, so the test can check
  // that it was asked exactly once.
  env_.served = [&](const Target& target) -> Outcome<bool> {
    asked.push_back(target.text);
    if (row.served) return *row.served;
    Failure f;
    f.step = "ask whether " + target.text + " is served";
    f.code = RPC_E_INVALID_DATA;
    return f;
  };
  EXPECT_EQ(Run({"info", "--served", kProgId}), row.expectedExit) << row.name << ": " << err_.str();
  EXPECT_EQ(out_.str(), row.expectedOut) << row.name;
  EXPECT_NE(err_.str().find(row.expectedErrPart), std::string::npos) << row.name << ": " << err_.str();
  EXPECT_EQ(asked, std::vector<std::string>{kProgId}) << row.name;
  EXPECT_TRUE(modes_.empty()) << row.name << ": an object was obtained";
}

// "Not served" and a failed question share the exit status. They differ in the output: the first
// prints a line with served false, the second prints nothing there and reports the error on
// standard error.
INSTANTIATE_TEST_SUITE_P(
    Rows, InfoServedTest,
    ::testing::Values(
        ServedRow{"served", true, kExitOk,
                  "{\"clsid\":\"{7A1E5C03-3B2D-4F60-9D11-A2C3E4F50603}\",\"progid\":\"AutomateTest.EchoServer\",\"served\":true}\n", ""},
        ServedRow{"not_served", false, kExitFailure,
                  "{\"clsid\":\"{7A1E5C03-3B2D-4F60-9D11-A2C3E4F50603}\",\"progid\":\"AutomateTest.EchoServer\",\"served\":false}\n", ""},
        ServedRow{"question_failed", std::nullopt, kExitFailure, "",
                  "automate: ask whether AutomateTest.EchoServer is served failed\nhresult: 0x8001010F"}),
    [](const ::testing::TestParamInfo<ServedRow>& info) { return std::string(info.param.name); });

TEST_F(AutomateTest, InfoServedOfAnUnknownTargetFailsBeforeAsking) {
  bool asked = false;
  // Would answer yes, so a wrong order of steps would show both in the flag and in the exit
  // status.
  env_.served = [&](const Target&) -> Outcome<bool> {
    asked = true;
    return true;
  };
  EXPECT_EQ(Run({"info", "--served", "No.Such"}), kExitFailure);
  EXPECT_NE(err_.str().find("automate: resolve No.Such failed"), std::string::npos) << err_.str();
  EXPECT_FALSE(asked);
  EXPECT_EQ(out_.str(), "");
}

}  // namespace
