// Vantoro, the part server: an out-of-process automation server with one window.
//
// Start-up, in this order: the class factory of PartServer while the program's units initialise;
// the application's initialisation, which runs the COM server's start-up (COM, the registration,
// and, for /regserver or /unregserver, the end of the program); the main window; the data module
// with its open table; the message loop. Calls from clients are served only from the message
// loop on, when the window and the store both exist.
#include <cstdio>
#include <exception>
#include <string_view>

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

const char kUsage[] =
    "Usage: vantoro [/regserver | /unregserver | -Embedding]\n"
    "The part server: serves the parts table Parts.dbf to the clients through COM automation\n"
    "(ProgID Vantoro.PartServer) and shows it live in its window \"Part Server\".\n"
    "\n"
    "  (no switch)    started by a user: serves clients until its window is closed\n"
    "  /regserver     write its registration with COM (class, ProgID, type library) and end\n"
    "  /unregserver   remove that registration and end\n"
    "  -Embedding     started by COM for a client (also -Automation): ends when its last client\n"
    "                 lets go\n"
    "  --help         print this text and end (also -h, -?)\n"
    "Switches start with \"-\" or \"/\" and ignore letter case; other arguments are ignored. The server\n"
    "registers itself on every start. Without a display (DISPLAY and WAYLAND_DISPLAY unset) its\n"
    "window is drawn offscreen and message boxes go to standard error.\n"
    "The table lives in the directory that the PATH setting of [PartDB] in\n"
    "$XDG_CONFIG_HOME/vantoro/vantoro.conf names (\"partdb path\" prints it; \"partdb create\" makes it).\n"
    "Exit status: 0; 1 when the start fails, for example when the table cannot be opened.\n";

// --help is answered before the application starts, so asking for it never initialises COM,
// registers anything or opens a window.
bool WantsHelp(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h" || arg == "-?" || arg == "/?") return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  (void)kFactoryCreated;
  if (WantsHelp(argc, argv)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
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
