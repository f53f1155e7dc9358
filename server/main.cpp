// Vantoro, the part server: an out-of-process automation server with one window.
//
// Start-up, in this order: the class factory of PartServer while the program's units initialise;
// the application's initialisation, which runs the COM server's start-up (COM, the registration,
// and, for /regserver or /unregserver, the end of the program); the main window; the data module
// with its open table and the movement journal; the message loop. Calls from clients are served
// only from the message loop on, when the window and the store both exist.
#include "platform/gui/application.h"
#include "platform/server_startup/com_server.h"
#include "platform/server_startup/server_program.h"
#include "server/store/DataModule.h"
#include "server/store/Movements.h"
#include "server/MainForm.h"
#include "server/PartServerImpl.h"

namespace {

// Made while the units initialise, before main runs; a library that does not match the class
// ends the program here, before any window exists.
const bool kFactoryCreated = [] {
  CreateFactoriesAtStartup([](ITypeLib* typeLib) { CreatePartServerFactory(typeLib); });
  return true;
}();

// What --help prints before and after the switches every automation server shares.
const char kUsageIntroduction[] =
    "Usage: vantoro [/regserver | /unregserver | -Embedding]\n"
    "The part server: serves the parts table Parts.dbf to the clients through COM automation\n"
    "(ProgID Vantoro.PartServer) and shows it live in its window \"Part Server\".\n";
const char kUsageClosing[] =
    "The table lives in the directory that the PATH setting of [PartDB] in\n"
    "$XDG_CONFIG_HOME/vantoro/vantoro.conf names (\"partdb path\" prints it; \"partdb create\" makes it).\n"
    "Exit status: 0; 1 when the start fails, for example when the table cannot be opened; 3 when\n"
    "its display goes away (the X server ended), after the table was closed.\n";

}  // namespace

int main(int argc, char** argv) {
  (void)kFactoryCreated;
  return RunServerProgram(argc, argv, ServerUsage(kUsageIntroduction, kUsageClosing), [] {
    Application.CreateForm(Form1);
    Application.CreateForm(PartDM);
    Form1->ConnectDataModule(PartDM);
    // The journal beside the table; opening it rolls back a change a killed server left half
    // done. It is never freed: it uses the store's database until the process ends.
    Movements = new TStockMovements(*PartDM);
  });
}
