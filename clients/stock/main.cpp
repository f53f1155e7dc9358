// Quorvel, the stock client: the window "Part Stock Client" over the part server.
//
// Start-up: the application's initialisation (Qt, then COM for the main thread as a
// single-threaded apartment), the main window with its unconnected PartServer1, the message loop
// until the window closes. Afterwards the window and its component are freed, which lets go of
// the server, and COM is uninitialised last.
#include "clients/stock/MainForm.h"
#include "clients/common/client_program.h"
#include "platform/vcl/application.h"

int main(int argc, char** argv) {
  return RunClientProgram(argc, argv, [] { Application.CreateForm(Quorvel::frmMain); });
}
