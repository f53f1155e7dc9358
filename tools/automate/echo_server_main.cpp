// automate_echo_server: TEchoServer as a local server program, for automate's process tests.
// Started by COM with -Embedding, it offers its class object, serves every activation from it
// and ends when its last object is gone. It writes its process id to the file named by
// AUTOMATE_ECHO_SERVER_PID_FILE, when set, so a test can make sure it ended.
#include <unistd.h>

#include <QCoreApplication>
#include <QTimer>
#include <cstdio>
#include <cstdlib>

#include "platform/com/activation.h"
#include "platform/com/apartment.h"
#include "platform/vcl/com_server_count.h"
#include "tools/automate/echo_server_test_support.h"

namespace {

void QuitWhenNoObjects(LONG count) {
  if (count == 0 && QCoreApplication::instance())
    QMetaObject::invokeMethod(QCoreApplication::instance(), [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (const char* pidFile = std::getenv("AUTOMATE_ECHO_SERVER_PID_FILE")) {
    if (FILE* f = std::fopen(pidFile, "w")) {
      std::fprintf(f, "%d\n", static_cast<int>(getpid()));
      std::fclose(f);
    }
  }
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
    SetComServerCountHook(QuitWhenNoObjects);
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
