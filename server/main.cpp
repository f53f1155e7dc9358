// Vantoro, the part server: an out-of-process automation server with one window.
//
// Start-up, in this order: the class factory of PartServer while the program's units initialise;
// the application's initialisation, which runs the COM server's start-up (COM, the registration,
// and, for /regserver or /unregserver, the end of the program); the main window; the data module
// with its open table; the message loop. Calls from clients are served only from the message
// loop on, when the window and the store both exist.
#include <exception>

#include "platform/vcl/application.h"
#include "platform/vcl/com_server.h"
#include "platform/vcl/error_display.h"
#include "server/DataModule.h"
#include "server/MainForm.h"
#include "server/PartServerImpl.h"

namespace {

// Made while the units initialise, before main runs; a library that does not match the class
// ends the program here, before any window exists.
const bool kFactoryCreated = [] {
  CreateFactoriesAtStartup([](ITypeLib* typeLib) { CreatePartServerFactory(typeLib); });
  return true;
}();

}  // namespace

int main(int argc, char** argv) {
  (void)kFactoryCreated;
  try {
    Application.Initialize(argc, argv);
    Application.CreateForm(Form1);
    Application.CreateForm(PartDM);
    Form1->ConnectDataModule(PartDM);
  } catch (const std::exception& failure) {
    ShowApplicationError(failure);
    Application.Finalize();
    return 1;
  }
  Application.Run();
  Application.Finalize();
  return 0;
}
