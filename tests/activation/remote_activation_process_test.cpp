// Activation on another machine, with two simulated machines on loopback
// (remote_machines_test_support.h): objects are made on machine-b over TLS, called across, and
// end there as soon as the client lets go, even when the client was slow to reach them; every
// kind of refusal reaches the client as E_ACCESSDENIED; and references that travel to machine-b
// and back reach their apartments.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include "contract/ActivationTest_TLB.h"
#include "platform/activation/client/activation.h"
#include "platform/activation/client/remote_activation.h"
#include "platform/activation/protocol/dispatch_object.h"
#include "platform/activation/testing/isolated_machine.h"
#include "platform/com/com_ptr.h"
#include "platform/com/hresult.h"
#include "platform/remote/computer_name.h"
#include "platform/remote/known_machines.h"
#include "platform/remote/machine_config.h"
#include "platform/rpc/apartment.h"
#include "platform/rpc/object_exporter.h"
#include "platform/rpc/wait_loop.h"
#include "tests/activation/remote_machines_test_support.h"
#include "tests/activation/remote_shelf.h"
#include "tests/activation/test_server_calls.h"
#include "platform/activation/testing/child_process.h"

namespace activation::testing {
namespace {

TEST_F(RemoteActivationTest, EachRemoteClientGetsANewObjectOfTheServerOnTheOtherMachine) {
  HRESULT hr = S_OK;
  ComPtr<IUnknown> first = CreateOn(u"machine-b", &hr);
  ASSERT_EQ(hr, S_OK) << HResultHex(hr) << " " << activation::protocol::TakeErrorDescription();
  ComPtr<IUnknown> second = CreateOn(u"MACHINE-B", &hr);
  ASSERT_EQ(hr, S_OK) << HResultHex(hr) << " " << activation::protocol::TakeErrorDescription();

  Result<int> pid = TestServerProcessId(first.get());
  ASSERT_TRUE(pid.ok()) << HResultHex(pid.code());
  EXPECT_NE(pid.value(), static_cast<int>(::getpid()));
  Track(pid.value());
  Result<int> secondPid = TestServerProcessId(second.get());
  ASSERT_TRUE(secondPid.ok()) << HResultHex(secondPid.code());
  EXPECT_EQ(secondPid.value(), pid.value()) << "one server process on machine-b serves both";
  Result<int> count = TestServerObjectCount(first.get());
  ASSERT_TRUE(count.ok()) << HResultHex(count.code());
  EXPECT_EQ(count.value(), 2) << "two activations are two objects, never a running one";

  first = nullptr;
  second = nullptr;
  // Nothing on machine-b keeps the objects once the client has let go of them.
  EXPECT_TRUE(WaitForExit(pid.value(), kReleaseBoundMs)) << "the server started by COM ends with its last object";
}

// Machine-b's service runs with a short call deadline, shorter than the client takes to reach
// the object's apartment.
class RemoteHandOverTest : public RemoteActivationTest {
 protected:
  static constexpr int kServiceCallTimeoutMs = 3000;

  void SetUp() override {
    const char* saved = std::getenv("VANTORO_CALL_TIMEOUT_MS");
    saved_ = saved ? std::optional<std::string>(saved) : std::nullopt;
    RemoteActivationTest::SetUp();
    if (saved_) ::setenv("VANTORO_CALL_TIMEOUT_MS", saved_->c_str(), 1);
    else ::unsetenv("VANTORO_CALL_TIMEOUT_MS");
  }

  // This process's apartment has its deadline already; only machine-b's processes get this one.
  void PrepareMachineB() override {
    ::setenv("VANTORO_CALL_TIMEOUT_MS", std::to_string(kServiceCallTimeoutMs).c_str(), 1);
  }

  std::optional<std::string> saved_;
};

// Links to apartments of other machines open only after delayMs; the usual connector again after.
class SlowApartmentLinks {
 public:
  explicit SlowApartmentLinks(int delayMs) {
    activation::client::EnableRemoteApartments();
    rpc::ObjectExporter::SetRemoteConnector(
        [delayMs](const std::string& machine, const std::string& route) {
          if (route.rfind("apartment:", 0) == 0) {
            rpc::CallWait wait;
            wait.Run(delayMs);
          }
          return activation::client::ConnectMachineRoute(machine, route);
        },
        ThisMachine());
  }
  ~SlowApartmentLinks() { rpc::ObjectExporter::SetRemoteConnector(activation::client::ConnectMachineRoute, ThisMachine()); }

 private:
  static std::string ThisMachine() {
    Result<std::string> name = remote::ThisComputerName();
    return name ? name.value() : std::string();
  }
};

TEST_F(RemoteHandOverTest, ObjectLivesWhileTheClientIsSlowToReachItAndEndsWhenItLetsGo) {
  ComPtr<IUnknown> object;
  {
    // Twice the service's deadline passes between the reply that names the object and the
    // client's own reference at the server; the service keeps the object until the client closes
    // the activation link, which it does only after that.
    SlowApartmentLinks slow(2 * kServiceCallTimeoutMs);
    HRESULT hr = S_OK;
    object = CreateOn(u"machine-b", &hr);
    ASSERT_EQ(hr, S_OK) << HResultHex(hr) << " " << activation::protocol::TakeErrorDescription();
  }
  Result<int> pid = TestServerProcessId(object.get());
  ASSERT_TRUE(pid.ok()) << HResultHex(pid.code());
  Track(pid.value());
  Result<int> count = TestServerObjectCount(object.get());
  ASSERT_TRUE(count.ok()) << HResultHex(count.code());
  EXPECT_EQ(count.value(), 1);

  object = nullptr;
  EXPECT_TRUE(WaitForExit(pid.value(), kReleaseBoundMs)) << "the server started by COM ends with its last object";
}

// Runs the event loop until done() holds, for at most timeoutMs.
bool Eventually(const std::function<bool()>& done, int timeoutMs = 15000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (int round = 0; round < timeoutMs / 50 + 1; ++round) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) break;
    rpc::CallWait wait;
    wait.Run(50);
  }
  return done();
}

// True when nothing accepts TCP connections on the port of 127.0.0.1.
bool PortClosed(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0;
  ::close(fd);
  return refused;
}

TEST_F(RemoteActivationTest, ServiceFollowsRemoteConfWithoutARestart) {
  Result<remote::MachineConfig> config = remote::LoadMachineConfig(remote::RemotePaths::Under(configB_));
  ASSERT_TRUE(config.ok()) << config.error().message;
  const int port = config.value().port;
  auto createdOnB = [this] {
    HRESULT hr = S_OK;
    ComPtr<IUnknown> object = CreateOn(u"machine-b", &hr);
    if (FAILED(hr)) activation::protocol::TakeErrorDescription();
    return hr;
  };
  ASSERT_EQ(createdOnB(), S_OK) << activation::protocol::TakeErrorDescription();

  // Off: the port closes, and remote clients find nobody there; local clients are served.
  AsMachine(configB_);
  ASSERT_EQ(Remote({"disable"}), 0);
  AsMachine(configA_);
  EXPECT_TRUE(Eventually([&] { return PortClosed(port); })) << "the service still listens after disable";
  EXPECT_EQ(createdOnB(), RPC_S_SERVER_UNAVAILABLE_HR);
  {
    ComPtr<IUnknown> local;
    HRESULT hr = CoCreateInstance(CLSID_TestServer, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, local.put_void());
    EXPECT_EQ(hr, S_OK) << "the service no longer serves local clients: " << HResultHex(hr) << " "
                        << activation::protocol::TakeErrorDescription();
    if (local) {
      Result<int> pid = TestServerProcessId(local.get());
      if (pid.ok()) Track(pid.value());
    }
  }

  // On again: remote clients are served, without a restart.
  AsMachine(configB_);
  ASSERT_EQ(Remote({"enable"}), 0);
  AsMachine(configA_);
  EXPECT_TRUE(Eventually([&] { return createdOnB() == S_OK; })) << "the service did not listen again after enable";

  // Another port: it answers, and the old one closes. The client's logins name the new port.
  int moved = FreeLoopbackPort();
  for (int i = 0; i < 8 && moved == port; ++i) moved = FreeLoopbackPort();
  ASSERT_GT(moved, 0);
  ASSERT_NE(moved, port);
  AsMachine(configB_);
  ASSERT_EQ(Remote({"configure", "--port", std::to_string(moved)}), 0);
  AsMachine(configA_);
  const remote::RemotePaths machineA = remote::RemotePaths::FromEnvironment();
  Result<remote::KnownMachines> known = remote::LoadKnownMachines(machineA);
  ASSERT_TRUE(known.ok()) << known.error().message;
  for (remote::KnownMachine& machine : known.value().machines) machine.port = static_cast<uint16_t>(moved);
  ASSERT_TRUE(remote::SaveKnownMachines(machineA, known.value()).ok());
  EXPECT_TRUE(Eventually([&] { return createdOnB() == S_OK; })) << "the new port does not answer";
  EXPECT_TRUE(PortClosed(port)) << "the old port still answers";
}

struct RefusalRow {
  const char* name;
  std::u16string machine;
};

class RemoteRefusalTest : public RemoteActivationTest, public ::testing::WithParamInterface<RefusalRow> {};

TEST_P(RemoteRefusalTest, IsAccessDeniedAndLeavesNoObject) {
  const RefusalRow& row = GetParam();
  HRESULT hr = S_OK;
  ComPtr<IUnknown> object = CreateOn(row.machine, &hr);
  EXPECT_EQ(hr, E_ACCESSDENIED) << row.name << ": got " << HResultHex(hr) << " "
                                << activation::protocol::TakeErrorDescription();
  EXPECT_EQ(object.get(), nullptr) << row.name;
}

INSTANTIATE_TEST_SUITE_P(Rows, RemoteRefusalTest,
                         ::testing::Values(RefusalRow{"no_login_for_the_machine", u"machine-c"},
                                           RefusalRow{"account_without_launch_right", u"machine-b-bob"},
                                           RefusalRow{"account_without_access_right", u"machine-b-carol"},
                                           RefusalRow{"removed_account", u"machine-b-dave"}),
                         [](const ::testing::TestParamInfo<RefusalRow>& info) { return std::string(info.param.name); });

// An object of this process whose DISPID 1 answers the process id, as ITestServer's does.
class ProcessObject final : public activation::protocol::DispatchObject {
 public:
  ProcessObject() : DispatchObject({{1, "ProcessId"}}) {}

 protected:
  HRESULT Call(DISPID member, const activation::protocol::DispArgs& args, VARIANT* result) override {
    if (member != 1) return DISP_E_MEMBERNOTFOUND;
    if (HRESULT hr = args.Expect(0); FAILED(hr)) return hr;
    result->vt = VT_I4;
    result->lVal = static_cast<LONG>(::getpid());
    return S_OK;
  }
};

// Machine-b also offers the shelf of remote_shelf_test_program, through which a reference goes
// there and comes back.
class RemoteReferencesTest : public RemoteActivationTest {
 protected:
  void PrepareMachineB() override {
    ASSERT_EQ(RunProgram({TestProgram("remote_shelf_test_program"), "-RegServer"}), 0);
  }

  ComPtr<IDispatch> ShelfOn(const std::u16string& machine) {
    std::u16string name = machine;
    COSERVERINFO info{0, name.data(), nullptr, 0};
    MULTI_QI entry{&IID_IDispatch, nullptr, S_OK};
    HRESULT hr = CoCreateInstanceEx(remote_shelf::kClsid, nullptr, CLSCTX_REMOTE_SERVER, &info, 1, &entry);
    EXPECT_EQ(hr, S_OK) << HResultHex(hr) << " " << activation::protocol::TakeErrorDescription();
    return ComPtr<IDispatch>::Attach(static_cast<IDispatch*>(entry.pItf));
  }

  static HRESULT Put(IDispatch* shelf, IUnknown* object) {
    return activation::protocol::DispCall().Object(object).Invoke(shelf, remote_shelf::kPut);
  }

  static ComPtr<IUnknown> Take(IDispatch* shelf, HRESULT* hr) {
    VARIANT result;
    VariantInit(&result);
    *hr = activation::protocol::DispCall().Invoke(shelf, remote_shelf::kTake, &result);
    ComPtr<IUnknown> object;
    if (SUCCEEDED(*hr) && (result.vt == VT_UNKNOWN || result.vt == VT_DISPATCH) && result.punkVal)
      *hr = result.punkVal->QueryInterface(IID_IUnknown, object.put_void());
    VariantClear(&result);
    return object;
  }

  static ComPtr<IUnknown> Identity(IUnknown* p) {
    ComPtr<IUnknown> identity;
    if (p) p->QueryInterface(IID_IUnknown, identity.put_void());
    return identity;
  }
};

TEST_F(RemoteReferencesTest, ObjectOfThisProcessComesBackFromTheOtherMachineAsItself) {
  ComPtr<IDispatch> own = ComPtr<IDispatch>::Attach(new ProcessObject());
  ComPtr<IDispatch> shelf = ShelfOn(u"machine-b");
  ASSERT_TRUE(shelf);
  HRESULT hr = Put(shelf.get(), own.get());
  ASSERT_EQ(hr, S_OK) << HResultHex(hr) << " " << activation::protocol::TakeErrorDescription();
  ComPtr<IUnknown> back = Take(shelf.get(), &hr);
  ASSERT_EQ(hr, S_OK) << HResultHex(hr) << " " << activation::protocol::TakeErrorDescription();
  EXPECT_EQ(back.get(), Identity(own.get()).get()) << "the object came back as a proxy";
  ComPtr<IDispatch> call;
  ASSERT_EQ(back->QueryInterface(IID_IDispatch, call.put_void()), S_OK);
  VARIANT answer;
  VariantInit(&answer);
  EXPECT_EQ(activation::protocol::DispCall().Invoke(call.get(), 1, &answer), S_OK);
  EXPECT_EQ(answer.vt, VT_I4);
  EXPECT_EQ(answer.lVal, static_cast<LONG>(::getpid()));
}

TEST_F(RemoteReferencesTest, ObjectOfThisMachineReachesAnotherProcessHereThroughTheOtherMachine) {
  ComPtr<IDispatch> own = ComPtr<IDispatch>::Attach(new ProcessObject());
  ComPtr<IDispatch> shelf = ShelfOn(u"machine-b");
  ASSERT_TRUE(shelf);
  HRESULT hr = Put(shelf.get(), own.get());
  ASSERT_EQ(hr, S_OK) << HResultHex(hr) << " " << activation::protocol::TakeErrorDescription();

  // The other process of machine-a takes the reference from machine-b and calls it, which this
  // process serves meanwhile.
  activation::testing::ChildProcess other({TestProgram("remote_shelf_test_program"), "take", "machine-b"});
  ASSERT_TRUE(other.Started());
  Track(other.Pid());
  other.WaitFor(
      [] {
        rpc::CallWait serve;
        serve.Run(5);
        return false;
      },
      60000);
  EXPECT_EQ(other.Wait(1000), 0) << other.Err();
  EXPECT_EQ(other.Out(), std::to_string(::getpid()) + "\n") << other.Err();
}

TEST_F(RemoteReferencesTest, ObjectOfAThirdApartmentOfTheOtherMachineIsReachedThereWhenItGoesBack) {
  HRESULT hr = S_OK;
  ComPtr<IUnknown> object = CreateOn(u"machine-b", &hr);
  ASSERT_EQ(hr, S_OK) << HResultHex(hr) << " " << activation::protocol::TakeErrorDescription();
  Result<int> pid = TestServerProcessId(object.get());
  ASSERT_TRUE(pid.ok()) << HResultHex(pid.code());
  Track(pid.value());
  ComPtr<IDispatch> shelf = ShelfOn(u"machine-b");
  ASSERT_TRUE(shelf);

  // The shelf's server on machine-b calls the test server's object, another process of its own
  // machine, through the reference it got from this machine.
  VARIANT answer;
  VariantInit(&answer);
  hr = activation::protocol::DispCall().Object(object.get()).Invoke(shelf.get(), remote_shelf::kAsk, &answer);
  ASSERT_EQ(hr, S_OK) << HResultHex(hr) << " " << activation::protocol::TakeErrorDescription();
  ASSERT_EQ(answer.vt, VT_I4);
  EXPECT_EQ(answer.lVal, pid.value());
  VariantClear(&answer);
}

// The calls to a server's object run on a link that the server's own process terminates: once
// the object is reached they go on, and a new object of the running server is called, while
// machine-b's activation service is stopped (SIGSTOP), which no relay inside the service could
// carry.
TEST_F(RemoteActivationTest, CallsToTheObjectGoOnWhileTheServiceIsStopped) {
  HRESULT hr = S_OK;
  ComPtr<IUnknown> object = CreateOn(u"machine-b", &hr);
  ASSERT_EQ(hr, S_OK) << HResultHex(hr) << " " << activation::protocol::TakeErrorDescription();
  Result<int> pid = TestServerProcessId(object.get());
  ASSERT_TRUE(pid.ok()) << HResultHex(pid.code());
  Track(pid.value());
  const pid_t service = ServicePid();
  ASSERT_GT(service, 0);

  // A call that found no one to carry it would fail at this deadline instead of hanging the test.
  const uint32_t savedTimeout = CoGetCallTimeout();
  CoSetCallTimeout(5000);
  ASSERT_EQ(::kill(service, SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    uint32_t timeout;
    ~Resume() {
      ::kill(pid, SIGCONT);
      CoSetCallTimeout(timeout);
    }
  } resume{service, savedTimeout};
  for (int call = 0; call < 3; ++call) {
    SCOPED_TRACE(call);
    Result<int> count = TestServerObjectCount(object.get());
    ASSERT_TRUE(count.ok()) << HResultHex(count.code()) << ": the call went through the stopped service";
    EXPECT_EQ(count.value(), 1);
  }
  ::kill(service, SIGCONT);

  object = nullptr;
  EXPECT_TRUE(WaitForExit(pid.value(), kReleaseBoundMs)) << "the server started by COM ends with its last object";
}

}  // namespace
}  // namespace activation::testing
