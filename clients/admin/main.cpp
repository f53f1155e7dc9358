// Keldrin, the admin client: the window "Part Admin Client" over the part server.
//
// Start-up: the application's initialisation (Qt, then COM for the main thread as a
// single-threaded apartment), the main window with its unconnected PartServer1, the message loop
// until the window closes. Afterwards the window and its component are freed, which lets go of
// the server, and COM is uninitialised last.
#include "clients/admin/MainForm.h"
#include "clients/common/client_program.h"
#include "platform/gui/application.h"

namespace {

constexpr const char* kUsage =
    "usage: keldrin [--help | --version]\n"
    "\n"
    "Keldrin, the admin client: the window \"Part Admin Client\" lists every part of the part\n"
    "server and inserts, edits and deletes parts through the \"Part Properties\" dialog.\n"
    "Connect attaches to the part server running on this machine, or starts one through COM;\n"
    "with a machine name in the Server edit it creates a new server object on that machine.\n"
    "\n"
    "Exit status: 0; 1 when the program cannot start; 3 when its display goes away (the X server\n"
    "ended), after it let go of the server.\n";

}  // namespace

int main(int argc, char** argv) {
  return RunClientProgram(argc, argv, kUsage, [] {
    Application.CreateForm(Keldrin::frmMain);
    Keldrin::frmMain->SetUpAsProgram("keldrin", "The admin client: lists, inserts, edits and deletes the parts of the part server.");
  });
}
