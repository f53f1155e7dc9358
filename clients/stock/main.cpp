// Quorvel, the stock client: the window "Part Stock Client" over the part server.
//
// Start-up: the application's initialisation (Qt, then COM for the main thread as a
// single-threaded apartment), the main window with its unconnected PartServer1, the message loop
// until the window closes. Afterwards the window and its component are freed, which lets go of
// the server, and COM is uninitialised last.
#include "clients/stock/MainForm.h"
#include "clients/common/client_program.h"
#include "platform/gui/application.h"

namespace {

constexpr const char* kUsage =
    "usage: quorvel [--help | --version]\n"
    "\n"
    "Quorvel, the stock client: the window \"Part Stock Client\" lists every part of the part\n"
    "server, and Use Part... relieves a quantity of the selected part from stock.\n"
    "Connect attaches to the part server running on this machine, or starts one through COM;\n"
    "with a machine name in the Server edit it creates a new server object on that machine.\n"
    "\n"
    "Exit status: 0; 1 when the program cannot start; 3 when its display goes away (the X server\n"
    "ended), after it let go of the server.\n";

}  // namespace

int main(int argc, char** argv) {
  return RunClientProgram(argc, argv, kUsage, [] {
    Application.CreateForm(Quorvel::frmMain);
    Quorvel::frmMain->SetUpAsProgram("quorvel", "The stock client: lists the parts of the part server and relieves stock.");
  });
}
