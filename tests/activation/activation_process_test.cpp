// Activation across processes: the service, the test server it starts, other client processes.
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "contract/ActivationTest_TLB.h"
#include "platform/activation/dispatch_object.h"
#include "platform/com/activation.h"
#include "platform/com/class_factory.h"
#include "platform/com/com_ptr.h"
#include "platform/com/marshal.h"
#include "platform/com/running_object_table.h"
#include "platform/rpc/object_ref.h"
#include "tests/activation/activation_fixture.h"
#include "tests/activation/test_server_calls.h"

namespace activationtest {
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
    ASSERT_TRUE(RegisterLocalServer(CLSID_TestServer, TestServerEntry()));
  }

  ComPtr<IUnknown> Create(HRESULT* hr = nullptr) {
    ComPtr<IUnknown> object;
    HRESULT result = CoCreateInstance(CLSID_TestServer, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER,
                                      IID_IUnknown, object.put_void());
    if (hr) *hr = result;
    else EXPECT_EQ(result, S_OK) << HResultHex(result) << " " << activation::TakeErrorDescription();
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
                              << HResultHex(hr) << " " << activation::TakeErrorDescription();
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

}  // namespace
}  // namespace activationtest
