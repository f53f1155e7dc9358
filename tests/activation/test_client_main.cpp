// activation_test_client: a second client process for the activation tests, driven by lines on
// its standard input, one answer line each on its standard output:
//
//   create     CoCreateInstance of TestServer (local server), kept  -> "ok <server pid>" | "fail <code>"
//   running    GetActiveObject of TestServer, kept                   -> "ok <server pid>" | "fail <code>"
//   release    lets go of every object it keeps                      -> "ok"
//   pid        its own process id                                    -> "ok <pid>"
//
// It serves incoming calls while it waits for input. It ends at the end of its input, and after
// 120 s whatever happens.
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <cstdio>
#include <string>
#include <vector>

#include "contract/ActivationTest_TLB.h"
#include "platform/activation/client/activation.h"
#include "platform/activation/client/running_object_table.h"
#include "platform/rpc/apartment.h"
#include "platform/com/com_ptr.h"
#include "tests/activation/test_server_calls.h"

namespace {

std::vector<ComPtr<IUnknown>> g_kept;
std::string g_input;

void Answer(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string Kept(HRESULT hr, ComPtr<IUnknown> object) {
  if (FAILED(hr)) return "fail " + HResultHex(hr);
  Result<int> pid = TestServerProcessId(object.get());
  if (!pid) return "fail " + HResultHex(pid.code());
  g_kept.push_back(std::move(object));
  return "ok " + std::to_string(pid.value());
}

void Command(const std::string& line) {
  if (line == "create") {
    ComPtr<IUnknown> object;
    HRESULT hr = CoCreateInstance(CLSID_TestServer, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, object.put_void());
    Answer(Kept(hr, std::move(object)));
  } else if (line == "running") {
    ComPtr<IUnknown> object;
    HRESULT hr = GetActiveObject(CLSID_TestServer, nullptr, object.put());
    Answer(Kept(hr, std::move(object)));
  } else if (line == "release") {
    g_kept.clear();
    Answer("ok");
  } else if (line == "pid") {
    Answer("ok " + std::to_string(::getpid()));
  } else {
    Answer("fail unknown command");
  }
}

}  // namespace

int main() {
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 1;
  {
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&input] {
      // Commands wait in nested loops; the notifier stays off meanwhile, so the end of the input
      // cannot end the program in the middle of a call.
      input.setEnabled(false);
      char buffer[256];
      ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (n <= 0) {
        QCoreApplication::quit();
        return;
      }
      g_input.append(buffer, static_cast<size_t>(n));
      for (size_t end; (end = g_input.find('\n')) != std::string::npos;) {
        std::string line = g_input.substr(0, end);
        g_input.erase(0, end + 1);
        Command(line);
      }
      input.setEnabled(true);
    });
    QTimer::singleShot(120000, [] { QCoreApplication::quit(); });
    QCoreApplication::exec();
    g_kept.clear();
  }
  CoUninitialize();
  return 0;
}
