// automate's forms against an object in another apartment: TEchoServer exported through the RPC
// channel (two apartments joined by the in-memory transport), so every call, the sink and the
// events cross the wire as they do between processes, and the type information comes from the
// library registered for the class (the proxy passes neither IProvideClassInfo nor
// IDispatch::GetTypeInfo on).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QTimer>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/activation/testing/isolated_machine.h"
#include "platform/rpc/apartment.h"
#include "platform/registry/reg_api.h"
#include "platform/registry/type_lib_registration.h"
#include "platform/rpc/testing/channel_pair.h"
#include "tools/automate/automate.h"
#include "tools/automate/echo_server_test_support.h"
#include "tools/automate/event_sink.h"

namespace {

using automate_test::g_echoServersAlive;
using automate_test::TEchoServer;

// The resolve function set up below accepts any text and gives the same class, so this name needs
// no registry entry.
constexpr const char* kProgId = "AutomateTest.EchoServer";

// Supplies automate with an environment whose output is captured and whose objects are proxies.
// The real server object stays within reach of the tests, which can inspect it or fire events
// without going through the proxy.
class AutomateChannelTest : public ::testing::Test {
 protected:
  // The order matters: the isolated machine is entered before anything is registered, and COM is
  // initialised before the library, the factory and the channel are created.
  void SetUp() override {
    // The registry the library is registered in is the machine's.
    ASSERT_EQ(machine_.Enter(), "");
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    ASSERT_EQ(LoadTypeLibFromPath(AUTOMATE_TEST_TLB, lib_.put()), S_OK);
    RegisterLibrary();
    // Attach takes over the reference that the new object starts with, so none is added here.
    factory_ = ComPtr<TAutoObjectFactory>::Attach(
        new TAutoObjectFactory(lib_.get(), ComClassOf<TEchoServer>("TEchoServer"), CLSID_EchoServer));
    pair_ = std::make_unique<rpc::testing::ChannelPair>();

    env_.out = &out_;
    env_.err = &err_;
    env_.catchSignals = false;
    env_.resolve = [](std::string_view text) -> Outcome<Target> {
      return Target{std::string(text), CLSID_EchoServer, kProgId, {}};
    };
    // Creates the server object, keeps a direct pointer in server_, and returns only the imported
    // proxy, so that the command's own calls cross the channel.
    env_.obtain = [this](const Target&, ConnectMode) -> Outcome<ComPtr<IUnknown>> {
      ComPtr<IUnknown> object;
      factory_->CreateInstance(nullptr, IID_IUnknown, object.put_void());
      server_ = object.As<IEchoServer>();
      ComPtr<IUnknown> proxy = pair_->Import<IUnknown>(object.get());
      if (!proxy) {
        Failure f;
        f.step = "import";
        f.code = E_FAIL;
        return f;
      }
      return proxy;
    };
  }

  // Drops the references before counting: the direct pointer, the channel, which may hold the
  // exported object, then the factory and the library. Counting earlier would report objects that
  // are still legitimately held. COM is left only after that, and the machine last.
  void TearDown() override {
    server_ = nullptr;
    pair_.reset();
    factory_ = nullptr;
    lib_ = nullptr;
    EXPECT_EQ(g_echoServersAlive, 0) << "an EchoServer object was left behind";
    EXPECT_EQ(EventSink::LiveCount(), 0) << "an event sink was left behind";
    CoUninitialize();
    machine_.End();
  }

  // The entries a server's registration writes that automate reads: the class's library.
  void RegisterLibrary() {
    // The class key names the library and its version, and RegisterTypeLib records where that
    // library's file is. Going from the class to its type information needs all of these entries.
    const std::string classKey = "CLSID\\" + GuidToString(CLSID_EchoServer);
    ASSERT_EQ(RegSetValueA(HKEY_CLASSES_ROOT, (classKey + "\\TypeLib").c_str(), REG_SZ,
                           GuidToString(LIBID_AutomateTest).c_str(), 0),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueA(HKEY_CLASSES_ROOT, (classKey + "\\Version").c_str(), REG_SZ, "1.0", 0), ERROR_SUCCESS);
    std::u16string path = Utf8ToWide(AUTOMATE_TEST_TLB);
    ASSERT_EQ(RegisterTypeLib(lib_.get(), path.c_str(), nullptr), S_OK);
  }

  // Clears both streams first, so they hold the output of the latest run only.
  int Run(std::vector<std::string> words) {
    out_.str("");
    err_.str("");
    return RunAutomate(words, env_);
  }

  std::vector<std::string> OutLines() const {
    std::vector<std::string> lines;
    std::istringstream in(out_.str());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Declared first and therefore destroyed last, after the members that may depend on it.
  activation::testing::IsolatedMachine machine_;
  ComPtr<ITypeLib> lib_;
  ComPtr<TAutoObjectFactory> factory_;
  std::unique_ptr<rpc::testing::ChannelPair> pair_;
  // Null until a command has called obtain, so the polling test has to check it.
  ComPtr<IEchoServer> server_;
  std::ostringstream out_, err_;
  Environment env_;
};

// Both lower bounds differ from 0, and from each other, so a bound lost or reset on the way out or
// back changes the printed text.
TEST_F(AutomateChannelTest, CallKeepsTypesAndBoundsOverTheWire) {
  EXPECT_EQ(Run({"--typed", kProgId, "Echo", R"({"vt":"VARIANT[]","lbound":1,"value":[{"vt":"I4[]","lbound":-2,"value":[7]},"x"]})"}),
            kExitOk)
      << err_.str();
  EXPECT_EQ(out_.str(),
            "{\"vt\":\"VARIANT[]\",\"lbound\":1,\"value\":[{\"vt\":\"I4[]\",\"lbound\":-2,\"value\":[7]},"
            "{\"vt\":\"BSTR\",\"value\":\"x\"}]}\n");
}

TEST_F(AutomateChannelTest, FailureCarriesTheExceptionInformationOverTheWire) {
  EXPECT_EQ(Run({kProgId, "Fail", "\"Unknown part number X1.\""}), kExitFailure);
  // Each line is searched for with its line end, so a longer text that merely begins the same does
  // not match. Their order is not checked.
  for (const char* line : {"hresult: 0x8000FFFF", "text: Catastrophic failure", "source: AutomateTest.EchoServer",
                           "description: Unknown part number X1."})
    EXPECT_NE(err_.str().find(std::string(line) + "\n"), std::string::npos) << "expected: " << line << "\n" << err_.str();
}

TEST_F(AutomateChannelTest, SessionPrintsTheEventBeforeTheResultOfItsCall) {
  // A writable array, because mkstemp replaces the X characters in place.
  char name[] = "/tmp/automate-channel-input-XXXXXX";
  int fd = mkstemp(name);
  // The open descriptor keeps the file usable, and with its name already gone nothing stays behind
  // if an assertion ends the test early.
  unlink(name);
  const std::string input = "Fire \"wire\" 9\nAdd 1 2\n";
  ASSERT_EQ(write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
  // Writing left the offset at the end, where the session would read no input.
  lseek(fd, 0, SEEK_SET);
  env_.input = fd;
  EXPECT_EQ(Run({"session", kProgId}), kExitOk) << err_.str();
  close(fd);
  // The event raised by the first input line is printed before that line's result; "line" counts
  // the input lines from 1.
  EXPECT_EQ(OutLines(), (std::vector<std::string>{R"({"event":"OnFired","dispid":1,"args":["wire",9]})",
                                                  R"({"line":1,"call":"Fire","result":null})",
                                                  R"({"line":2,"call":"Add","result":3})"}));
}

TEST_F(AutomateChannelTest, WatchNamesEventsFromTheRegisteredLibrary) {
  // Connecting makes calls over the channel, whose nested loops run timers too: fire only once
  // the sink is advised. Checked every 10 ms, at most 500 times.
  QTimer poll;
  int rounds = 0;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    auto* server = static_cast<TEchoServer*>(server_.get());
    if (server && server->SinkCount() == 1) {
      // Stopped before firing, since the event crosses the channel, whose nested loop could run
      // this timer again and fire twice.
      poll.stop();
      server_->Fire(BStr(u"remote").get(), 2);
    } else if (++rounds == 500) {
      // Reached after 500 rounds of 10 ms, about five seconds.
      poll.stop();
      QCoreApplication::exit(1);  // ends the watch's loop, so a lost sink fails instead of hanging
    }
  });
  poll.start(10);
  EXPECT_EQ(Run({"watch", "--count", "1", kProgId}), kExitOk) << err_.str();
  EXPECT_EQ(OutLines(), (std::vector<std::string>{R"({"event":"OnFired","dispid":1,"args":["remote",2]})"}));
  // Read from the server itself, so it shows that the disconnection reached the other side.
  EXPECT_EQ(static_cast<TEchoServer*>(server_.get())->SinkCount(), 0u) << "the sink is still advised";
}

TEST_F(AutomateChannelTest, InfoReadsTheRegisteredLibrary) {
  // Ends the test on failure, because the output would then not be JSON to parse.
  ASSERT_EQ(Run({"info", kProgId}), kExitOk) << err_.str();
  nlohmann::json info = nlohmann::json::parse(out_.str());
  EXPECT_EQ(info["class"], "EchoServer");
  // Guards the access to index 1 in the next check.
  ASSERT_EQ(info["interfaces"].size(), 2u);
  EXPECT_EQ(info["interfaces"][1]["name"], "IEchoEvents");
}

}  // namespace
