/*
 * Answers version and help requests at once, and otherwise registers the start and end of COM
 * before handing control to RunApplication.
 */
#include "clients/common/client_program.h"

#include <cstdio>

#include "platform/rpc/apartment.h"
#include "platform/com/exception.h"
#include "platform/gui/application.h"
#include "platform/gui/program_start.h"

int RunClientProgram(int argc, char** argv, std::string_view usage, const std::function<void()>& createForms) {
  // Before anything starts: a server asked for its version must not write its registration.
  if (WantsVersion(argc, argv)) {
    const std::string line = VersionLine(argv[0]);
    std::fwrite(line.data(), 1, line.size(), stdout);
    return 0;
  }
  if (WantsHelp(argc, argv)) {
    std::fwrite(usage.data(), 1, usage.size(), stdout);
    return 0;
  }
  TApplication::AddInitProc([] {
    const HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    // S_FALSE, for an apartment that already exists, passes as success; a real failure ends the
    // start.
    if (FAILED(hr)) throw EOleSysError(OleErrorMessage(hr), hr);
  });
  // Forms can hold interface pointers, and these must be released before CoUninitialize.
  TApplication::AddExitProc(ExitStage::kAfterFreeingForms, [] { CoUninitialize(); });
  return RunApplication(argc, argv, createForms);
}
