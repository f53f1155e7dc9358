// The automate program: one apartment on the main thread, driven by a QCoreApplication, in which
// the chosen form runs.
#include <QCoreApplication>
#include <string>
#include <vector>

#include "platform/rpc/apartment.h"
#include "tools/automate/automate.h"

int main(int argc, char** argv) {
  std::vector<std::string> words(argv + 1, argv + argc);
  QCoreApplication app(argc, argv);
  HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(hr)) {
    std::cerr << "automate: CoInitializeEx failed: " << HResultHex(hr) << " " << SystemMessage(hr) << "\n";
    return kExitFailure;
  }
  int status;
  {
    // Every reference the command holds goes before the apartment does.
    Environment env;
    status = RunAutomate(words, env);
  }
  CoUninitialize();
  return status;
}
