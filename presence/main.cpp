// Oskarn, the presence-check server: an out-of-process automation server whose one class,
// SimpleOskarn, answers AreYouThere with true.
//
// Start-up, in this order: the class factory while the program's units initialise; the
// application's initialisation, which runs the COM server's start-up (COM, the registration,
// and, for /regserver or /unregserver, the end of the program); the main window; the message
// loop. The window shows whenever the program runs, also when COM started it for a client.
#include "platform/gui/application.h"
#include "platform/server_startup/com_server.h"
#include "platform/server_startup/server_program.h"
#include "presence/MainForm.h"
#include "presence/SimpleServer.h"

namespace {

// Made while the units initialise, before main runs; a library that does not match the class
// ends the program here, before any window exists.
const bool kFactoryCreated = [] {
  CreateFactoriesAtStartup([](ITypeLib* typeLib) { CreateSimpleOskarnFactory(typeLib); });
  return true;
}();

// What --help prints before and after the switches every automation server shares.
const char kUsageIntroduction[] =
    "Usage: oskarn [/regserver | /unregserver | -Embedding]\n"
    "The presence-check server: its class Oskarn.SimpleOskarn answers AreYouThere with true, so a\n"
    "client on this machine or another proves that activation and calls work. Its window is\n"
    "\"DCOM Server\".\n";
const char kUsageClosing[] =
    "Exit status: 0; 1 when the start fails; 3 when its display goes away (the X server ended).\n";

}  // namespace

int main(int argc, char** argv) {
  (void)kFactoryCreated;
  return RunServerProgram(argc, argv, ServerUsage(kUsageIntroduction, kUsageClosing),
                          [] { Application.CreateForm(frmMain); });
}
