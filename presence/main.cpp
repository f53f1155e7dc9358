// Oskarn, the presence-check server: an out-of-process automation server whose one class,
// SimpleOskarn, answers AreYouThere with true.
//
// Start-up, in this order: the class factory while the program's units initialise; the
// application's initialisation, which runs the COM server's start-up (COM, the registration,
// and, for /regserver or /unregserver, the end of the program); the main window; the message
// loop. The window shows whenever the program runs, also when COM started it for a client.
#include <exception>

#include "platform/vcl/application.h"
#include "platform/vcl/com_server.h"
#include "platform/vcl/error_display.h"
#include "presence/MainForm.h"
#include "presence/SimpleServer.h"

namespace {

// Made while the units initialise, before main runs; a library that does not match the class
// ends the program here, before any window exists.
const bool kFactoryCreated = [] {
  CreateFactoriesAtStartup([](ITypeLib* typeLib) { CreateSimpleOskarnFactory(typeLib); });
  return true;
}();

}  // namespace

int main(int argc, char** argv) {
  (void)kFactoryCreated;
  try {
    Application.Initialize(argc, argv);
    Application.CreateForm(frmMain);
  } catch (const std::exception& failure) {
    ShowApplicationError(failure);
    Application.Finalize();
    return 1;
  }
  Application.Run();
  Application.Finalize();
  return 0;
}
