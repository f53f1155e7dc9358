// automate_echo_server: TEchoServer as a local server program, for automate's process tests.
// Started by COM with -Embedding, it offers its class object, serves every activation from it
// and ends when its last object is gone.
#include <QCoreApplication>
#include <QTimer>
#include <cstdio>

#include "platform/activation/client/activation.h"
#include "platform/rpc/apartment.h"
#include "platform/frame/com_server_count.h"
#include "tools/automate/echo_server_test_support.h"

namespace {

// Holds the process's server count while objects live: its return to 0 suspends the class object
// at once, so no new activation reaches a process that is about to end.
void FollowObjectCount(LONG count) {
  static LONG last = 0;
  if (last == 0 && count > 0) CoAddRefServerProcess();
  if (last > 0 && count == 0 && CoReleaseServerProcess() == 0 && QCoreApplication::instance())
    QMetaObject::invokeMethod(QCoreApplication::instance(), [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
  last = count;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 1;
  int status = 0;
  {
    ComPtr<ITypeLib> lib;
    HRESULT hr = LoadTypeLibFromPath(AUTOMATE_TEST_TLB, lib.put());
    if (FAILED(hr)) {
      std::fprintf(stderr, "automate_echo_server: cannot load %s: %s\n", AUTOMATE_TEST_TLB, HResultHex(hr).c_str());
      return 1;
    }
    automate_test::g_registerRunning = true;
    ComPtr<TAutoObjectFactory> factory = ComPtr<TAutoObjectFactory>::Attach(new TAutoObjectFactory(
        lib.get(), ComClassOf<automate_test::TEchoServer>("TEchoServer"), CLSID_EchoServer));
    SetComServerCountHook(FollowObjectCount);
    DWORD cookie = 0;
    hr = CoRegisterClassObject(CLSID_EchoServer, static_cast<IClassFactory*>(factory.get()), CLSCTX_LOCAL_SERVER,
                               REGCLS_MULTIPLEUSE, &cookie);
    if (FAILED(hr)) {
      std::fprintf(stderr, "automate_echo_server: CoRegisterClassObject failed: %s\n", HResultHex(hr).c_str());
      status = 1;
    } else {
      // A server nobody activates within a minute ends by itself, so a failed test leaves nothing.
      QTimer::singleShot(60000, [] {
        if (automate_test::g_echoServersAlive == 0) QCoreApplication::quit();
      });
      app.exec();
      CoRevokeClassObject(cookie);
    }
    SetComServerCountHook(nullptr);
  }
  CoUninitialize();
  return status;
}
