// TfrmMain (unit MainForm): the stock client's window, "Part Stock Client". It shows the parts
// of the part server in StringGrid1 without the reorder column, and its one command, Use Part...,
// relieves a quantity of the selected part from stock.
//
// The window never changes the grid itself: the server's OnModify event, which carries the part's
// new on-hand quantity, rewrites that cell through the grid view (clients/common/PartGridView.h).
// The server refuses unknown part numbers and quantities above the stock on hand; the refusal
// reaches the error display with the server's message.
//
// The component PartServer1 is not part of the window's design file (it has no widget); the
// constructor makes it with its design settings: AutoConnect false, ConnectKind ckRunningOrNew,
// RemoteMachineName empty, and the handlers PartServer1Add, PartServer1Delete and
// PartServer1Modify.
//
// The window's classes live in the namespace Quorvel, the program's, so that one test or tool
// can hold both clients' windows (each has a TfrmMain).
//
// Ownership and threads: made by Application.CreateForm as the main window (or TForm::Create in
// tests) and freed with its components; main thread only. The grid view goes first when the
// window is freed, and no handler reaches it afterwards; then PartServer1 lets go of the server.
#pragma once

#include "clients/common/PartClientWindow.h"
#include "clients/common/PartGridView.h"
#include "contract/Vantoro_TLB_client.h"
#include "platform/automation/ole_variant.h"
#include "platform/gui/button.h"
#include "platform/gui/edit.h"
#include "platform/gui/form.h"
#include "platform/gui/label.h"
#include "platform/gui/main_menu.h"
#include "platform/gui/panel.h"
#include "platform/gui/string_grid.h"

namespace Quorvel {

class TfrmMain : public TPartClientWindow {
 public:
  TfrmMain();
  ~TfrmMain() override;

  TPanel* pnlClient = nullptr;
  TStringGrid* StringGrid1 = nullptr;
  TPanel* pnlBottom = nullptr;
  Vantoro_TLB::TPartServer* PartServer1 = nullptr;
  TEdit* ecServer = nullptr;
  TButton* btnConnect = nullptr;
  TLabel* Label1 = nullptr;
  TMainMenu* MainMenu1 = nullptr;
  TMenuItem* File1 = nullptr;
  TMenuItem* Edit1 = nullptr;
  TMenuItem* Exit1 = nullptr;
  TMenuItem* UsrPart1 = nullptr;

  // Asks for a quantity and sends UsePart for the part number in column 0 of the row selected
  // when the prompt closes (the heading row and the empty grid included: the server decides).
  void UsePart1Click(TObject* Sender);
};

// The program's main window while it exists; nullptr before CreateForm and after it is freed.
extern TfrmMain* frmMain;

}  // namespace Quorvel
