#include "clients/common/client_program.h"

#include "platform/com/apartment.h"
#include "platform/com/exception.h"
#include "platform/vcl/application.h"
#include "platform/vcl/program_start.h"

int RunClientProgram(int argc, char** argv, const std::function<void()>& createForms) {
  TApplication::AddInitProc([] {
    const HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(hr)) throw EOleSysError(OleErrorMessage(hr), hr);
  });
  TApplication::AddExitProc(ExitStage::kAfterFreeingForms, [] { CoUninitialize(); });
  return RunApplication(argc, argv, createForms);
}
