// Quorvel, the stock client: the window "Part Stock Client" over the part server.
//
// Start-up: the application's initialisation (Qt, then COM for the main thread as a
// single-threaded apartment), the main window with its unconnected PartServer1, the message loop
// until the window closes. Afterwards the window and its component are freed, which lets go of
// the server, and COM is uninitialised last.
#include <exception>

#include "clients/stock/MainForm.h"
#include "platform/com/apartment.h"
#include "platform/com/exception.h"
#include "platform/vcl/application.h"
#include "platform/vcl/error_display.h"

namespace {

// The program's apartment is made while the application initialises, once Qt exists, and ended
// after every window (and so every interface reference) is gone.
const bool kApartmentHooks = [] {
  TApplication::AddInitProc([] {
    const HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(hr)) throw EOleSysError(OleErrorMessage(hr), hr);
  });
  TApplication::AddExitProc(ExitStage::kAfterFreeingForms, [] { CoUninitialize(); });
  return true;
}();

}  // namespace

int main(int argc, char** argv) {
  (void)kApartmentHooks;
  try {
    Application.Initialize(argc, argv);
    Application.CreateForm(Quorvel::frmMain);
  } catch (const std::exception& failure) {
    ShowApplicationError(failure);
    Application.Finalize();
    return 1;
  }
  Application.Run();
  Application.Finalize();
  return 0;
}
