// Activation across processes: the service, the test server it starts, other client processes.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "contract/ActivationTest_TLB.h"
#include "platform/activation/client/activation.h"
#include "platform/activation/client/local_class_objects.h"
#include "platform/activation/client/running_object_table.h"
#include "platform/activation/client/service_link.h"
#include "platform/activation/protocol/dispatch_object.h"
#include "platform/activation/protocol/service_protocol.h"
#include "platform/activation/testing/isolated_machine.h"
#include "platform/automation/bstr.h"
#include "platform/com/class_factory.h"
#include "platform/com/com_object_base.h"
#include "platform/com/com_ptr.h"
#include "platform/rpc/marshal.h"
#include "platform/registry/prog_id.h"
#include "platform/registry/registry.h"
#include "platform/rpc/object_ref.h"
#include "platform/rpc/connection.h"
#include "platform/rpc/proxy_manager.h"
#include "tests/activation/test_server_calls.h"

extern char** environ;

namespace activation::testing {
namespace {

constexpr int kEndWaitMs = 20000;

int ProcessIdOf(IUnknown* object) {
  Result<int> pid = TestServerProcessId(object);
  EXPECT_TRUE(pid.ok()) << HResultHex(pid.code()) << " " << (pid.ok() ? "" : pid.error().message);
  return pid.ok() ? pid.value() : -1;
}

// Asks the client while this process keeps serving calls (the client may call back into it).
std::string AskWhileServing(ClientProcess& client, const std::string& command, int timeoutMs = 30000) {
  client.Send(command);
  for (int waited = 0; waited < timeoutMs; waited += 20) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::string line = client.Receive(10);
    if (line != "timeout") return line;
  }
  return "timeout";
}

// "ok 1234" -> 1234; anything else -> -1.
int AnsweredPid(const std::string& answer) {
  if (answer.rfind("ok ", 0) != 0) return -1;
  return std::atoi(answer.c_str() + 3);
}

class ActivationTest : public ActivationProcessTest {
 protected:
  void SetUp() override {
    ActivationProcessTest::SetUp();
    // The server registers itself, as the system's servers do with their switch.
    ASSERT_EQ(RunProgram({TestProgram("activation_test_server"), "-RegServer"}), 0);
  }

  ComPtr<IUnknown> Create(HRESULT* hr = nullptr) {
    ComPtr<IUnknown> object;
    HRESULT result = CoCreateInstance(CLSID_TestServer, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER,
                                      IID_IUnknown, object.put_void());
    if (hr) *hr = result;
    else EXPECT_EQ(result, S_OK) << HResultHex(result) << " " << activation::protocol::TakeErrorDescription();
    return object;
  }
};

// A local object that answers ITestServer::ProcessId through IDispatch with this process's id,
// and counts its references.
class LocalTestObject final : public IDispatch {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_IDispatch) {
      *ppv = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }  // lives on the test's stack
  HRESULT GetTypeInfoCount(UINT* n) override {
    *n = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo** p) override {
    *p = nullptr;
    return E_NOTIMPL;
  }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS*, VARIANT* result, EXCEPINFO*, UINT*) override {
    if (id != ITestServer::DISPID_ProcessId || !result) return DISP_E_MEMBERNOTFOUND;
    result->vt = VT_I4;
    result->lVal = static_cast<int32_t>(::getpid());
    return S_OK;
  }
  ULONG refs = 1;
};

// A class factory that hands out one LocalTestObject and counts what it made.
class LocalTestFactory final : public ComObjectBase<IClassFactory> {
 public:
  explicit LocalTestFactory(LocalTestObject* object) : object_(object) {}
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (outer) return CLASS_E_NOAGGREGATION;
    ++made;
    return object_->QueryInterface(riid, ppv);
  }
  HRESULT LockServer(BOOL) override { return S_OK; }
  int made = 0;

 private:
  ~LocalTestFactory() override = default;
  LocalTestObject* object_;
};

TEST_F(ActivationTest, TheFirstActivationStartsTheServerAndTheNextOnesReuseIt) {
  ComPtr<IUnknown> first = Create();
  ASSERT_TRUE(first);
  int server = ProcessIdOf(first.get());
  Track(server);
  EXPECT_NE(server, ::getpid()) << "the object must live in the server process";
  EXPECT_GT(ServicePid(), 0) << "the first activation started the service";
  EXPECT_NE(ServicePid(), server);

  ComPtr<IUnknown> second = Create();
  EXPECT_EQ(ProcessIdOf(second.get()), server) << "a running server answers every activation";
  EXPECT_NE(first.get(), second.get()) << "each activation makes a new object";

  std::unique_ptr<ClientProcess> other = StartClient();
  ASSERT_TRUE(other);
  EXPECT_EQ(AnsweredPid(other->Ask("create")), server) << "another client process reaches the same server";
}

// The id the next call on the connection that carries proxy will take: this process numbers its
// calls on each connection from 1, so two of these tell how many calls went between them.
uint32_t NextCallId(IUnknown* proxy) {
  ComPtr<IUnknown> manager;
  if (FAILED(proxy->QueryInterface(rpc::IID_IRpcProxyManager, manager.put_void())) || !manager) return 0;
  std::shared_ptr<rpc::Connection> connection = static_cast<rpc::ProxyManager*>(manager.get())->connection();
  return connection ? connection->AllocateCallId() : 0;
}

// The first activation asks the service for the registration and keeps its gate; the next ones
// of the class go to that gate alone.
TEST_F(ActivationTest, AWarmActivationIsOneCallToTheServerAndNoRequestToTheService) {
  ComPtr<IUnknown> keeper;
  ASSERT_EQ(CoCreateInstance(CLSID_TestServer, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch, keeper.put_void()), S_OK);
  int server = ProcessIdOf(keeper.get());
  ASSERT_GT(server, 0);
  Track(server);
  Result<ComPtr<IDispatch>> session = activation::client::ServiceLink::Instance().Session();
  ASSERT_TRUE(session) << session.error().message;

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("activation " + std::to_string(round + 2));
    uint32_t toServer = NextCallId(keeper.get());
    uint32_t toService = NextCallId(session.value().get());
    ASSERT_NE(toServer, 0u);
    ASSERT_NE(toService, 0u);
    ComPtr<IDispatch> object;
    ASSERT_EQ(CoCreateInstance(CLSID_TestServer, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch, object.put_void()), S_OK);
    // Counted before the object is used: the new object, as the interface asked for, and its
    // first reference came with the one call that made it.
    EXPECT_EQ(NextCallId(keeper.get()) - toServer - 1, 1u) << "calls to the server";
    EXPECT_EQ(NextCallId(session.value().get()) - toService - 1, 0u) << "requests to the service";
    EXPECT_EQ(ProcessIdOf(object.get()), server);
    EXPECT_NE(static_cast<IUnknown*>(object.get()), keeper.get());
  }
}

// Stops the activation service's process while it lives, and lets it go on at the end.
class FrozenService {
 public:
  explicit FrozenService(pid_t pid) : pid_(pid) { stopped_ = pid_ > 0 && ::kill(pid_, SIGSTOP) == 0; }
  ~FrozenService() {
    if (stopped_) ::kill(pid_, SIGCONT);
  }
  bool stopped() const { return stopped_; }

 private:
  pid_t pid_;
  bool stopped_ = false;
};

// A process that has activated a class goes on through the gate it was given, and the server's
// object enters the running object table without the activation waiting for the service: while
// the service cannot answer at all, later activations of the class still reach the server.
TEST_F(ActivationTest, AWarmActivationNeedsNoAnswerFromTheService) {
  ComPtr<IUnknown> keeper = Create();
  int server = ProcessIdOf(keeper.get());
  ASSERT_GT(server, 0);
  Track(server);
  Result<ComPtr<IDispatch>> session = activation::client::ServiceLink::Instance().Session();
  ASSERT_TRUE(session) << session.error().message;
  uint32_t toService = NextCallId(session.value().get());
  std::vector<ComPtr<IUnknown>> objects;
  {
    FrozenService frozen(ServicePid());
    ASSERT_TRUE(frozen.stopped());
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE("activation " + std::to_string(round + 2));
      HRESULT hr = S_OK;
      objects.push_back(Create(&hr));
      ASSERT_EQ(hr, S_OK) << HResultHex(hr) << " " << activation::protocol::TakeErrorDescription();
      EXPECT_EQ(ProcessIdOf(objects.back().get()), server);
    }
  }
  EXPECT_EQ(NextCallId(session.value().get()) - toService - 1, 0u) << "requests to the service";
  // What the server sent meanwhile has reached the service: a lookup finds its objects.
  ComPtr<IUnknown> running;
  ASSERT_EQ(GetActiveObject(CLSID_TestServer, nullptr, running.put()), S_OK);
  EXPECT_EQ(ProcessIdOf(running.get()), server);
}

// The server's object is registered in the running object table without the activation waiting
// for it, yet a lookup made as soon as the activation has returned finds it: each round's server
// is new, so its object is the only entry of the class.
TEST_F(ActivationTest, TheObjectOfAnActivationIsFoundByALookupRightAfterIt) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ComPtr<IUnknown> object = Create();
    ComPtr<IUnknown> running;
    ASSERT_EQ(GetActiveObject(CLSID_TestServer, nullptr, running.put()), S_OK);
    int server = ProcessIdOf(object.get());
    ASSERT_GT(server, 0);
    Track(server);
    EXPECT_EQ(ProcessIdOf(running.get()), server);
    ComPtr<IUnknown> made, found;
    ASSERT_EQ(object->QueryInterface(IID_IUnknown, made.put_void()), S_OK);
    ASSERT_EQ(running->QueryInterface(IID_IUnknown, found.put_void()), S_OK);
    EXPECT_EQ(made.get(), found.get()) << "the lookup found the object just made";
    made = found = running = object = nullptr;
    ASSERT_TRUE(WaitForExit(server, kEndWaitMs)) << "the server did not end after its last object went";
  }
}

// A gate this process keeps from an earlier activation is used only while its registration
// serves: once it is revoked or suspended, or its server has ended, the activation asks the
// service, which starts a server of the class.
TEST_F(ActivationTest, AKnownGateThatNoLongerServesSendsTheActivationToTheService) {
  enum class Change { kRevoked, kSuspended, kServerEnded };
  const struct {
    const char* name;
    Change change;
  } rows[] = {{"revoked", Change::kRevoked}, {"suspended", Change::kSuspended}, {"server ended", Change::kServerEnded}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::unique_ptr<ClientProcess> client = StartClient();
    ASSERT_TRUE(client);
    int first = -1;
    DWORD cookie = 0;
    LocalTestObject object;
    ComPtr<LocalTestFactory> factory = ComPtr<LocalTestFactory>::Attach(new LocalTestFactory(&object));
    if (row.change == Change::kServerEnded) {
      first = AnsweredPid(AskWhileServing(*client, "create"));
      ASSERT_GT(first, 0);
      Track(first);
      EXPECT_EQ(AskWhileServing(*client, "release"), "ok");
      ASSERT_TRUE(WaitForExit(first, kEndWaitMs)) << "the server did not end after its last object went";
    } else {
      // This process serves the class: the client's activations are served while it waits.
      ASSERT_EQ(CoRegisterClassObject(CLSID_TestServer, factory.get(), CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie),
                S_OK);
      for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(AnsweredPid(AskWhileServing(*client, "create")), ::getpid());
        EXPECT_EQ(AskWhileServing(*client, "release"), "ok");
      }
      EXPECT_EQ(factory->made, 2);
      if (row.change == Change::kRevoked) {
        EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
        cookie = 0;
      } else {
        EXPECT_EQ(CoSuspendClassObjects(), S_OK);
      }
    }
    int next = AnsweredPid(AskWhileServing(*client, "create"));
    EXPECT_GT(next, 0);
    if (next > 0) Track(next);
    EXPECT_NE(next, ::getpid()) << "a registration that does not serve made an object";
    EXPECT_NE(next, first);
    EXPECT_EQ(AskWhileServing(*client, "release"), "ok");
    if (row.change != Change::kServerEnded) {
      EXPECT_LE(factory->made, 2);
    }
    for (int i = 0; i < 200 && object.refs != 1; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    if (row.change == Change::kSuspended) {
      EXPECT_EQ(CoResumeClassObjects(), S_OK);
    }
    if (cookie) {
      EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
    }
    if (next > 0) {
      EXPECT_TRUE(WaitForExit(next, kEndWaitMs)) << "the started server did not end";
    }
  }
}

TEST_F(ActivationTest, AClassIsFoundByItsProgIdAndTheProgIdByTheClass) {
  CLSID clsid = GUID_NULL;
  ASSERT_EQ(CLSIDFromProgID(u"ActivationTest.TestServer", &clsid), S_OK);
  EXPECT_EQ(clsid, CLSID_TestServer);
  LPOLESTR progId = nullptr;
  ASSERT_EQ(ProgIDFromCLSID(CLSID_TestServer, &progId), S_OK);
  EXPECT_EQ(WideToUtf8(progId), "ActivationTest.TestServer");
  SysFreeString(progId);
  ComPtr<IUnknown> object;
  ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, object.put_void()), S_OK);
  Track(ProcessIdOf(object.get()));
}

TEST_F(ActivationTest, AServerWhosePathHasABlankIsStartedFromItsQuotedEntry) {
  std::string dir = root() + "/my servers";
  std::filesystem::create_directories(dir);
  std::string copy = dir + "/activation_test_server";
  std::filesystem::copy_file(TestProgram("activation_test_server"), copy);
  ASSERT_EQ(RunProgram({copy, "-RegServer"}), 0);
  Result<Registry> registry = Registry::ForUser();
  ASSERT_TRUE(registry.ok());
  Result<std::optional<std::string>> entry =
      registry.value().QueryValue("CLSID\\" + GuidToString(CLSID_TestServer) + "\\LocalServer32");
  ASSERT_TRUE(entry.ok() && entry.value());
  EXPECT_EQ(*entry.value(), "\"" + copy + "\"");

  ComPtr<IUnknown> object = Create();
  int server = ProcessIdOf(object.get());
  Track(server);
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(server) + "/exe").string(), copy);
}

TEST_F(ActivationTest, AServerStartedByComEndsWhenItsLastObjectIsReleased) {
  ComPtr<IUnknown> object = Create();
  int server = ProcessIdOf(object.get());
  Track(server);
  ASSERT_GT(server, 0);
  object = nullptr;
  EXPECT_TRUE(WaitForExit(server, kEndWaitMs)) << "the server did not end after its last object went";
}

TEST_F(ActivationTest, AServerEndsWhenItsLastClientProcessIsKilled) {
  std::unique_ptr<ClientProcess> client = StartClient();
  ASSERT_TRUE(client);
  int server = AnsweredPid(client->Ask("create"));
  ASSERT_GT(server, 0);
  Track(server);
  client->Kill();
  EXPECT_TRUE(WaitForExit(server, kEndWaitMs)) << "the server outlived its only client";
}

TEST_F(ActivationTest, GetActiveObjectFindsTheServersObjectWhileItLives) {
  std::unique_ptr<ClientProcess> client = StartClient();
  ASSERT_TRUE(client);
  int server = AnsweredPid(client->Ask("create"));
  ASSERT_GT(server, 0);
  Track(server);

  ComPtr<IUnknown> running;
  ASSERT_EQ(GetActiveObject(CLSID_TestServer, nullptr, running.put()), S_OK);
  EXPECT_EQ(ProcessIdOf(running.get()), server);
  running = nullptr;

  // The entry is weak: once the client lets go the object goes, and with it its process.
  EXPECT_EQ(client->Ask("release"), "ok");
  EXPECT_TRUE(WaitForExit(server, kEndWaitMs)) << "the running object table kept the object alive";
  EXPECT_EQ(GetActiveObject(CLSID_TestServer, nullptr, running.put()), MK_E_UNAVAILABLE);
}

TEST_F(ActivationTest, ARegisteredObjectIsFoundByAnotherProcessUntilItIsRevoked) {
  LocalTestObject object;
  DWORD cookie = 0;
  ASSERT_EQ(RegisterActiveObject(&object, CLSID_TestServer, ACTIVEOBJECT_WEAK, &cookie), S_OK);
  EXPECT_NE(cookie, 0u);
  EXPECT_EQ(object.refs, 1u) << "a weak registration holds no reference";

  std::unique_ptr<ClientProcess> client = StartClient();
  ASSERT_TRUE(client);
  // The client's calls are served while this process waits for its answer.
  EXPECT_EQ(AnsweredPid(AskWhileServing(*client, "running")), ::getpid());
  EXPECT_EQ(AskWhileServing(*client, "release"), "ok");
  for (int i = 0; i < 200 && object.refs != 1; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  EXPECT_EQ(object.refs, 1u) << "neither the service nor the released client keeps a reference";

  EXPECT_EQ(RevokeActiveObject(cookie, nullptr), S_OK);
  EXPECT_EQ(AskWhileServing(*client, "running"), "fail " + HResultHex(MK_E_UNAVAILABLE));
  EXPECT_EQ(RevokeActiveObject(cookie, nullptr), E_INVALIDARG) << "a cookie is revoked once";
}

// A process of an earlier version registers its class object with the four first arguments,
// without a gate: other processes are offered it all the same, and reach it through its agent.
TEST_F(ActivationTest, AClassObjectRegisteredWithoutAGateIsServedThroughTheAgent) {
  LocalTestObject object;
  ComPtr<LocalTestFactory> factory = ComPtr<LocalTestFactory>::Attach(new LocalTestFactory(&object));
  Result<ComPtr<IDispatch>> session = activation::client::ServiceLink::Instance().Session();
  ASSERT_TRUE(session) << session.error().message;
  DWORD cookie = activation::client::LocalClassObjects::Instance().Add(CLSID_TestServer, factory.get(),
                                                                      CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE);
  ASSERT_EQ(activation::protocol::DispCall()
                .Guid(CLSID_TestServer)
                .Int(static_cast<int32_t>(cookie))
                .Int(REGCLS_MULTIPLEUSE)
                .Int(0)
                .Invoke(session.value().get(), activation::protocol::Session::kRegisterClassObject),
            S_OK);

  std::unique_ptr<ClientProcess> client = StartClient();
  ASSERT_TRUE(client);
  EXPECT_EQ(AnsweredPid(AskWhileServing(*client, "create")), ::getpid());
  EXPECT_EQ(factory->made, 1);
  EXPECT_EQ(AskWhileServing(*client, "release"), "ok");
  for (int i = 0; i < 200 && object.refs != 1; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  EXPECT_EQ(object.refs, 1u);
  EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
}

// How a server that makes and drops one object per activation talks to the service: a new
// entry is one call, which does not wait for the revocations of the objects dropped before it,
// and those revocations go together in one call a moment later.
TEST_F(ActivationTest, RunningObjectsMadeAndDroppedOneAfterTheOtherCostOneCallEach) {
  Result<ComPtr<IDispatch>> session = activation::client::ServiceLink::Instance().Session();
  ASSERT_TRUE(session) << session.error().message;
  constexpr int kObjects = 5;
  LocalTestObject objects[kObjects];
  DWORD cookies[kObjects] = {};

  uint32_t before = NextCallId(session.value().get());
  for (int i = 0; i < kObjects; ++i) {
    ASSERT_EQ(RegisterActiveObject(&objects[i], CLSID_TestServer, ACTIVEOBJECT_WEAK, &cookies[i]), S_OK);
    if (i + 1 < kObjects) {
      ASSERT_EQ(RevokeActiveObject(cookies[i], nullptr), S_OK);
    }
  }
  EXPECT_EQ(NextCallId(session.value().get()) - before - 1, static_cast<uint32_t>(kObjects))
      << "one call per registration, none for the revocations yet";

  // A request of this process sends what waits first: the four revocations in one call.
  before = NextCallId(session.value().get());
  std::unique_ptr<ClientProcess> client = StartClient();
  ASSERT_TRUE(client);
  ComPtr<IUnknown> found;
  ASSERT_EQ(GetActiveObject(CLSID_TestServer, nullptr, found.put()), S_OK);
  EXPECT_EQ(found.get(), static_cast<IUnknown*>(&objects[kObjects - 1])) << "the one entry left is the last";
  found = nullptr;
  EXPECT_EQ(NextCallId(session.value().get()) - before - 1, 2u) << "the revocations and the lookup";

  // Another process finds the one left, at once, with no revoked entry before it.
  EXPECT_EQ(AnsweredPid(AskWhileServing(*client, "running")), ::getpid());
  EXPECT_EQ(AskWhileServing(*client, "release"), "ok");
  // The objects live on this stack: the client's reference must be back before they go.
  LocalTestObject& last = objects[kObjects - 1];
  for (int i = 0; i < 200 && last.refs != 1; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  EXPECT_EQ(last.refs, 1u);
  EXPECT_EQ(RevokeActiveObject(cookies[kObjects - 1], nullptr), S_OK);
}

TEST_F(ActivationTest, ConcurrentActivationsOfOneClassWaitForTheSameLaunch) {
  std::vector<std::unique_ptr<ClientProcess>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(StartClient());
    ASSERT_TRUE(clients.back());
  }
  // Every client asks before any has its answer, so all of them wait while the server starts.
  for (auto& c : clients) c->Send("create");
  std::vector<int> servers;
  for (auto& c : clients) servers.push_back(AnsweredPid(c->Receive()));
  ASSERT_GT(servers[0], 0);
  Track(servers[0]);
  for (int pid : servers) EXPECT_EQ(pid, servers[0]) << "one launch serves every waiting activation";
}

TEST_F(ActivationTest, TheClassObjectOfARunningServerCreatesObjectsInIt) {
  ComPtr<IClassFactory> factory;
  ASSERT_EQ(CoGetClassObject(CLSID_TestServer, CLSCTX_LOCAL_SERVER, nullptr, IClassFactory::iid, factory.put_void()), S_OK)
      << activation::protocol::TakeErrorDescription();
  ComPtr<IUnknown> a, b;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, a.put_void()), S_OK);
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, b.put_void()), S_OK);
  int server = ProcessIdOf(a.get());
  Track(server);
  EXPECT_EQ(ProcessIdOf(b.get()), server);
  EXPECT_EQ(TestServerObjectCount(a.get()).value(), 2);
  ComPtr<IUnknown> outer;
  EXPECT_EQ(factory->CreateInstance(a.get(), IID_IUnknown, outer.put_void()), CLASS_E_NOAGGREGATION);
}

TEST_F(ActivationTest, ASingleUseClassObjectServesOneActivationPerServer) {
  ASSERT_EQ(RunProgram({TestProgram("activation_test_server"), "-RegServer", "--single-use"}), 0);
  ComPtr<IUnknown> first = Create();
  ComPtr<IUnknown> second = Create();
  int a = ProcessIdOf(first.get()), b = ProcessIdOf(second.get());
  Track(a);
  Track(b);
  EXPECT_NE(a, b) << "the second activation needs a server of its own";
}

TEST_F(ActivationTest, AnActivationRacingWithTheServersEndStillSucceeds) {
  // Each round lets the only object go, which ends the server, and activates again at once:
  // the class object it finds may belong to the server that is ending.
  int previous = -1;
  for (int round = 0; round < 5; ++round) {
    HRESULT hr = S_OK;
    ComPtr<IUnknown> object = Create(&hr);
    ASSERT_EQ(hr, S_OK) << "round " << round << ": " << HResultHex(hr) << " " << activation::protocol::TakeErrorDescription();
    int server = ProcessIdOf(object.get());
    Track(server);
    EXPECT_GT(server, 0);
    if (previous > 0) Track(previous);
    previous = server;
  }
}

TEST_F(ActivationTest, RunningServersComeBackAfterTheServiceIsKilledAndRestarted) {
  std::unique_ptr<ClientProcess> holder = StartClient();
  ASSERT_TRUE(holder);
  int server = AnsweredPid(holder->Ask("create"));
  ASSERT_GT(server, 0);
  Track(server);
  int oldService = ServicePid();
  ASSERT_GT(oldService, 0);
  ::kill(oldService, SIGKILL);
  ASSERT_TRUE(WaitForExit(oldService, kEndWaitMs));

  // The server and this process notice at once; the server starts a new service itself and
  // registers its class object and running object there again.
  std::unique_ptr<ClientProcess> newcomer = StartClient();
  ASSERT_TRUE(newcomer);
  EXPECT_EQ(AnsweredPid(newcomer->Ask("running")), server) << "the running object was registered again";
  EXPECT_EQ(AnsweredPid(newcomer->Ask("create")), server) << "the class object was registered again";
  EXPECT_GT(ServicePid(), 0);
  EXPECT_NE(ServicePid(), oldService);
  EXPECT_TRUE(Alive(server));
}

TEST_F(ActivationTest, ARestartedServiceWaitsForItsServersBeforeItAnswersNotFound) {
  std::unique_ptr<ClientProcess> holder = StartClient();
  ASSERT_TRUE(holder);
  int server = AnsweredPid(holder->Ask("create"));
  ASSERT_GT(server, 0);
  Track(server);
  // The server cannot come back while it is stopped; the new service must wait for it instead
  // of answering that nothing runs (and starting a second server).
  ASSERT_EQ(::kill(server, SIGSTOP), 0);
  int oldService = ServicePid();
  ::kill(oldService, SIGKILL);
  ASSERT_TRUE(WaitForExit(oldService, kEndWaitMs));

  std::unique_ptr<ClientProcess> newcomer = StartClient();
  ASSERT_TRUE(newcomer);
  newcomer->Send("running");
  // Long enough for the newcomer to start the new service and ask it.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_EQ(::kill(server, SIGCONT), 0);
  EXPECT_EQ(AnsweredPid(newcomer->Receive()), server) << "the request waited for the server to come back";
  EXPECT_EQ(AnsweredPid(newcomer->Ask("create")), server);
}

TEST_F(ActivationTest, AfterADeliberateStopServersWaitForTheNextService) {
  std::unique_ptr<ClientProcess> holder = StartClient();
  ASSERT_TRUE(holder);
  int server = AnsweredPid(holder->Ask("create"));
  ASSERT_GT(server, 0);
  Track(server);
  int oldService = ServicePid();
  EXPECT_EQ(RunProgram({ServiceProgram(), "--stop"}), 0);
  EXPECT_FALSE(Alive(oldService)) << "--stop returns once the service has ended";
  EXPECT_EQ(ServicePid(), 0) << "activation.ref went with the service";
  EXPECT_TRUE(Alive(server)) << "stopping the service does not end its servers";

  std::unique_ptr<ClientProcess> newcomer = StartClient();
  ASSERT_TRUE(newcomer);
  EXPECT_EQ(AnsweredPid(newcomer->Ask("create")), server) << "the server came back to the new service";
}

TEST_F(ActivationTest, TheServiceEndsWhenTheRuntimeDirectoryIsRemoved) {
  ComPtr<IUnknown> object = Create();
  Track(ProcessIdOf(object.get()));
  object = nullptr;
  int service = ServicePid();
  ASSERT_GT(service, 0);
  // The service may write a file while the directory is being removed; removing goes on until
  // nothing is left, as a logout's clean-up does.
  for (int attempt = 0; attempt < 20 && std::filesystem::exists(RuntimeDirectory()); ++attempt) {
    std::error_code ignored;
    std::filesystem::remove_all(RuntimeDirectory(), ignored);
  }
  EXPECT_TRUE(WaitForExit(service, kEndWaitMs));
}

TEST_F(ActivationProcessTest, RacingStartersLeaveOneServiceRunning) {
  std::vector<pid_t> starters;
  for (int i = 0; i < 4; ++i) {
    std::string program = ServiceProgram();
    char* argv[] = {program.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
    starters.push_back(pid);
  }
  for (pid_t pid : starters) {
    int status = -1;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "each starter finds a ready service";
  }
  int service = ServicePid();
  EXPECT_TRUE(Alive(service));
  int services = 0;
  for (pid_t pid : ProcessesOfThisTest()) {
    std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
    std::string name;
    std::getline(cmdline, name, '\0');
    if (name.find("vantoro-activation") != std::string::npos) ++services;
  }
  EXPECT_EQ(services, 1);
  EXPECT_EQ(RunProgram({ServiceProgram(), "--foreground"}), 1) << "a second service in the foreground is refused";
}

// The command line answers without starting a service; a wrong one is refused with status 2.
TEST_F(ActivationProcessTest, TheCommandLineIsCheckedBeforeAnythingStarts) {
  EXPECT_EQ(RunProgram({ServiceProgram(), "--version"}), 0);
  EXPECT_EQ(RunProgram({ServiceProgram(), "--bogus"}), 2);
  EXPECT_EQ(RunProgram({ServiceProgram(), "--foreground", "--stop"}), 2);
  EXPECT_EQ(RunProgram({ServiceProgram(), "extra"}), 2);
  EXPECT_EQ(ServicePid(), 0) << "no service was started";
}

TEST_F(ActivationProcessTest, TheServiceRefusesConnectionsOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
  ASSERT_EQ(RunProgram({ServiceProgram()}), 0);
  std::ifstream in(RuntimeDirectory() + "/activation.ref");
  std::string hex;
  std::getline(in, hex);
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(MarshalledReferenceFromText(hex, &bytes));
  Result<rpc::ObjectRef> ref = rpc::DecodeStandaloneRef(bytes);
  ASSERT_TRUE(ref.ok());
  const std::string endpoint = ref.value().endpoint;

  // 0: the connection was refused by the directory; 1: connected, then closed by the service
  // without a word; 2: the service spoke to the stranger; 3: could not become another user.
  auto tryAsNobody = [&]() -> int {
    pid_t child = ::fork();
    if (child == 0) {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strncpy(address.sun_path, endpoint.c_str(), sizeof address.sun_path - 1);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(0);
      char byte;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) ::_exit(2);
      ::_exit(::read(fd, &byte, 1) <= 0 ? 1 : 2);
    }
    int status = -1;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(tryAsNobody(), 0) << "the private directory keeps other users out";

  // Opened up on purpose, the socket itself still turns the stranger away.
  std::string socketDir = endpoint.substr(0, endpoint.rfind('/'));
  ASSERT_EQ(::chmod(root().c_str(), 0755), 0);
  ASSERT_EQ(::chmod((root() + "/run").c_str(), 0711), 0);
  ASSERT_EQ(::chmod(socketDir.c_str(), 0711), 0);
  ASSERT_EQ(::chmod(endpoint.c_str(), 0777), 0);
  int refused = tryAsNobody();
  ::chmod(endpoint.c_str(), 0600);
  ::chmod(socketDir.c_str(), 0700);
  ::chmod((root() + "/run").c_str(), 0700);
  if (refused == 3) GTEST_SKIP() << "cannot become the user nobody";
  EXPECT_EQ(refused, 1) << "the service must close a connection of another user at once";

  // And it goes on serving its own user.
  ASSERT_TRUE(RegisterLocalServer(CLSID_TestServer, TestServerEntry()));
  ComPtr<IUnknown> object;
  ASSERT_EQ(CoCreateInstance(CLSID_TestServer, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, object.put_void()), S_OK);
  Track(ProcessIdOf(object.get()));
}

struct LaunchFailureRow {
  const char* name;
  const char* entry;  // LocalServer32; %s is the test program directory; null for no entry
  HRESULT expected;
};

class LaunchFailureTest : public ActivationProcessTest, public ::testing::WithParamInterface<LaunchFailureRow> {};

TEST_P(LaunchFailureTest, FailsWithTheCodeOfItsCause) {
  const LaunchFailureRow& row = GetParam();
  const CLSID clsid = NewGuid();
  if (row.entry) {
    std::string entry = row.entry;
    if (size_t at = entry.find("%s"); at != std::string::npos) entry.replace(at, 2, BuildDir() + "/tests");
    ASSERT_TRUE(RegisterLocalServer(clsid, entry));
  }
  ::setenv("VANTORO_LAUNCH_TIMEOUT_MS", "2000", 1);
  ComPtr<IUnknown> object;
  HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, object.put_void());
  EXPECT_EQ(hr, row.expected) << row.name << ": entry " << (row.entry ? row.entry : "(none)") << " gave "
                              << HResultHex(hr) << " " << activation::protocol::TakeErrorDescription();
  EXPECT_FALSE(object);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, LaunchFailureTest,
    ::testing::Values(
        LaunchFailureRow{"unregistered_class", nullptr, REGDB_E_CLASSNOTREG},
        LaunchFailureRow{"program_that_exits_at_once", "%s/activation_exit_at_once", CO_E_SERVER_EXEC_FAILURE},
        LaunchFailureRow{"missing_program", "/nonexistent/vantoro-server", CO_E_SERVER_EXEC_FAILURE},
        LaunchFailureRow{"relative_path", "activation_exit_at_once", CO_E_SERVER_EXEC_FAILURE},
        LaunchFailureRow{"unterminated_quote", "\"%s/activation_exit_at_once", CO_E_SERVER_EXEC_FAILURE},
        LaunchFailureRow{"server_that_never_registers", "%s/activation_test_server --stall", CO_E_SERVER_EXEC_FAILURE}),
    [](const ::testing::TestParamInfo<LaunchFailureRow>& info) { return std::string(info.param.name); });

// A launched server that ends before it serves the activation it was started for, early or late
// in its start. The activation fails at once with CO_E_SERVER_EXEC_FAILURE, the server is not
// started again, and what it wrote to standard error is kept in its program's log, which the
// description names.
struct FailedStartRow {
  const char* name;
  const char* program;    // in the test program directory
  const char* arguments;  // after the program in LocalServer32
  const char* reason;     // what the program writes to standard error
};

class FailedStartTest : public ActivationProcessTest, public ::testing::WithParamInterface<FailedStartRow> {};

TEST_P(FailedStartTest, FailsWithServerExecutionFailureAndKeepsTheReasonInTheLog) {
  const FailedStartRow& row = GetParam();
  std::string entry = TestProgram(row.program);
  if (*row.arguments) entry += std::string(" ") + row.arguments;
  ASSERT_TRUE(RegisterLocalServer(CLSID_TestServer, entry));
  ComPtr<IUnknown> object;
  HRESULT hr = CoCreateInstance(CLSID_TestServer, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, object.put_void());
  const std::string description = activation::protocol::TakeErrorDescription();
  EXPECT_EQ(hr, CO_E_SERVER_EXEC_FAILURE) << HResultHex(hr) << " " << description;
  EXPECT_FALSE(object);

  const std::string log = root() + "/state/vantoro/" + row.program + ".log";
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find(row.reason), std::string::npos) << log << " holds:\n" << text;
  EXPECT_NE(description.find("Its standard error is in " + log), std::string::npos) << description;
  EXPECT_NE(description.find(row.reason), std::string::npos) << "the server's last words: " << description;
  size_t starts = 0;
  for (size_t at = text.find("vantoro-activation: starting "); at != std::string::npos;
       at = text.find("vantoro-activation: starting ", at + 1))
    ++starts;
  EXPECT_EQ(starts, 1u) << "a server that failed its start is not started again:\n" << text;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, FailedStartTest,
    ::testing::Values(
        FailedStartRow{"ends_before_it_registers", "activation_exit_at_once", "",
                       "activation_exit_at_once: ends at once"},
        FailedStartRow{"ends_right_after_it_registers", "activation_test_server", "--fail-after-registering",
                       "activation_test_server: the start failed after the class object was registered"},
        // The activation has the offer and waits in the server's agent when the server ends.
        FailedStartRow{"ends_while_the_activation_waits_on_it", "activation_test_server",
                       "--fail-after-registering=500",
                       "activation_test_server: the start failed after the class object was registered"}),
    [](const ::testing::TestParamInfo<FailedStartRow>& info) { return std::string(info.param.name); });

TEST_F(ActivationTest, AServerThatStartsWellKeepsItsLogAndServes) {
  ComPtr<IUnknown> object = Create();
  ASSERT_TRUE(object);
  Track(ProcessIdOf(object.get()));
  std::ifstream in(root() + "/state/vantoro/activation_test_server.log");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("vantoro-activation: started process " + std::to_string(ProcessIdOf(object.get()))),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace activation::testing
