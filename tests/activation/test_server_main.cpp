// activation_test_server: the local server of the activation tests, built on the
// automation-server frame. It offers the class TestServer of the ActivationTest library.
//
//   activation_test_server -Embedding   started by COM: registers its class object (multiple
//                                       use, suspended, then resumed) and ends when the last
//                                       TestServer object is released (CoReleaseServerProcess
//                                       reaching 0), also when its last client was killed
//   -RegServer [ARGS...]                writes its registry entries (LocalServer32: its own full
//                                       path, quoted when it has a blank, then ARGS) and ends
//   -UnregServer                        removes them and ends
//   --single-use                        registers the class object for one activation only
//   --stall                             never registers; sleeps until killed (at most 60 s)
//   --fail-after-registering[=MS]       registers and resumes its class object, then, before it
//                                       serves anything (after MS milliseconds, 0 by default, in
//                                       which activations reach it and wait), writes its reason to
//                                       standard error and ends with exit code 4: a server whose
//                                       start fails after its registration
//   --exit-now                          ends at once (the benchmarks' bare process start)
//
// Every object registers itself in the running object table (weakly) while it lives, as the
// system's servers do. Whatever happens, the program ends after 120 s, so a test that fails
// to clean up leaves nothing running for long.
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "contract/ActivationTest_TLB.h"
#include "platform/activation/client/activation.h"
#include "platform/activation/client/running_object_table.h"
#include "platform/automation/type_lib.h"
#include "platform/rpc/apartment.h"
#include "platform/frame/com_object.h"
#include "platform/frame/com_object_factory.h"
#include "platform/frame/com_server_count.h"
#include "platform/registry/registry.h"

namespace {

constexpr int kLifetimeLimitMs = 120000;
bool g_embedding = false;

bool IsSwitch(const char* arg, const char* name) {
  if (arg[0] != '-' && arg[0] != '/') return false;
  return ::strcasecmp(arg + 1, name) == 0;
}

void PostQuit() {
  if (QCoreApplication* app = QCoreApplication::instance())
    QMetaObject::invokeMethod(app, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
}

class TTestServer : public TAutoObjectImpl<TTestServer, ITestServer> {
 public:
  void Initialize() override {
    TAutoObjectImpl::Initialize();
    if (g_embedding) {
      CoAddRefServerProcess();
      counted_ = true;
    }
    RegisterActiveObject(GetUnknown(), CLSID_TestServer, ACTIVEOBJECT_WEAK, &rotCookie_);
  }

  // ITestServer
  HRESULT ProcessId(LONG* Value) override {
    return SafeCall([&] { *Value = static_cast<LONG>(::getpid()); });
  }
  HRESULT ObjectCount(LONG* Value) override {
    return SafeCall([&] { *Value = ComServerObjectCount(); });
  }

 protected:
  ~TTestServer() override {
    if (rotCookie_) RevokeActiveObject(rotCookie_, nullptr);
    // The last object of a process that COM started ends it.
    if (counted_ && CoReleaseServerProcess() == 0) PostQuit();
  }

 private:
  DWORD rotCookie_ = 0;
  bool counted_ = false;
};

std::string OwnPath() {
  char buffer[4096];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

constexpr const char* kProgId = "ActivationTest.TestServer";
constexpr const char* kDescription = "TestServer Object";

int Register(int argc, char** argv, int first) {
  std::string entry = OwnPath();
  if (entry.find(' ') != std::string::npos) entry = "\"" + entry + "\"";
  for (int i = first; i < argc; ++i) entry += std::string(" ") + argv[i];
  const std::string key = "CLSID\\" + GuidToString(CLSID_TestServer);
  Result<Registry> registry = Registry::ForUser();
  if (!registry) return 1;
  for (const auto& [name, value] : {std::pair<std::string, std::string>{key, kDescription},
                                    {key + "\\LocalServer32", entry},
                                    {kProgId, kDescription},
                                    {std::string(kProgId) + "\\Clsid", GuidToString(CLSID_TestServer)},
                                    {key + "\\ProgID", kProgId}}) {
    if (!registry.value().SetValue(name, value)) {
      std::fprintf(stderr, "activation_test_server: cannot write %s\n", name.c_str());
      return 1;
    }
  }
  return 0;
}

int Unregister() {
  Result<Registry> registry = Registry::ForUser();
  if (!registry) return 1;
  (void)registry.value().DeleteTree("CLSID\\" + GuidToString(CLSID_TestServer));
  (void)registry.value().DeleteTree(kProgId);
  return 0;
}

int Fail(const char* what, HRESULT hr) {
  std::fprintf(stderr, "activation_test_server: %s failed with %s\n", what, HResultHex(hr).c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  bool singleUse = false;
  int failAfterRegisteringMs = -1;
  if (argc > 1 && IsSwitch(argv[1], "RegServer")) return Register(argc, argv, 2);
  if (argc > 1 && IsSwitch(argv[1], "UnregServer")) return Unregister();
  for (int i = 1; i < argc; ++i) {
    if (IsSwitch(argv[i], "Embedding")) g_embedding = true;
    if (std::strcmp(argv[i], "--single-use") == 0) singleUse = true;
    if (std::strncmp(argv[i], "--fail-after-registering", 24) == 0)
      failAfterRegisteringMs = argv[i][24] == '=' ? std::atoi(argv[i] + 25) : 0;
    if (std::strcmp(argv[i], "--exit-now") == 0) return 0;
    if (std::strcmp(argv[i], "--stall") == 0) {
      std::this_thread::sleep_for(std::chrono::seconds(60));
      return 0;
    }
  }
  HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(hr)) return Fail("CoInitializeEx", hr);
  int exitCode = 0;
  {
    ComPtr<ITypeLib> library;
    hr = LoadTypeLibFromPath(OwnPath(), library.put());
    if (FAILED(hr)) return Fail("LoadTypeLib", hr);
    // The factory holds one reference for this program, given back at the end.
    TAutoObjectFactory* factory =
        new TAutoObjectFactory(library.get(), ComClassOf<TTestServer>("TTestServer"), CLSID_TestServer);
    DWORD flags = (singleUse ? REGCLS_SINGLEUSE : REGCLS_MULTIPLEUSE) | REGCLS_SUSPENDED;
    DWORD cookie = 0;
    hr = CoRegisterClassObject(CLSID_TestServer, static_cast<IClassFactory*>(factory), CLSCTX_LOCAL_SERVER, flags,
                               &cookie);
    if (SUCCEEDED(hr)) hr = CoResumeClassObjects();
    if (FAILED(hr)) {
      exitCode = Fail("registering the class object", hr);
    } else if (failAfterRegisteringMs >= 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(failAfterRegisteringMs));
      std::fputs("activation_test_server: the start failed after the class object was registered\n", stderr);
      std::_Exit(4);
    } else {
      QTimer::singleShot(kLifetimeLimitMs, [] { QCoreApplication::quit(); });
      QCoreApplication::exec();
      CoRevokeClassObject(cookie);
    }
    factory->Release();
  }
  CoUninitialize();
  return exitCode;
}
