// TfrmMain (unit MainForm): the admin client's window, "Part Admin Client". It lists every part
// of the part server in StringGrid1 and inserts, edits and deletes parts through the Part
// Properties dialog (clients/admin/PartForm.h).
//
// The commands only call the server; they never change the grid themselves. Every change, this
// window's own included, comes back as an OnAdd, OnDelete or OnModify event of PartServer1, and
// the grid view (clients/common/PartGridView.h) updates the grid from it, often while the
// command still waits for its call to return.
//
// The component PartServer1 is not part of the window's design file (it has no widget); the
// constructor makes it with its design settings: AutoConnect false, ConnectKind ckRunningOrNew,
// RemoteMachineName empty, and the handlers PartServer1Add, PartServer1Delete and
// PartServer1Modify. So the window starts unconnected; Connect, or the first command that calls
// the server, connects with the settings of that moment.
//
// The window's classes live in the namespace Keldrin, the program's, so that one test or tool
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

namespace Keldrin {

class TfrmPart;

class TfrmMain : public TPartClientWindow {
 public:
  TfrmMain();
  ~TfrmMain() override;

  TMainMenu* MainMenu1 = nullptr;
  TPanel* pnlClient = nullptr;
  TStringGrid* StringGrid1 = nullptr;
  TPanel* pnlBottom = nullptr;
  TMenuItem* File1 = nullptr;
  TMenuItem* Exit1 = nullptr;
  TMenuItem* Edit1 = nullptr;
  TMenuItem* InsertPart1 = nullptr;
  TMenuItem* EditPart1 = nullptr;
  TMenuItem* DeletePart1 = nullptr;
  Vantoro_TLB::TPartServer* PartServer1 = nullptr;
  TEdit* ecServer = nullptr;
  TButton* btnConnect = nullptr;
  TLabel* Label1 = nullptr;

  // Shows a new dialog and, on OK, sends AddPart with the five values.
  void InsertPart1Click(TObject* Sender);
  // For the selected part row: GetPart, the dialog filled with its values, and on OK ModifyPart
  // addressed by the part number the row showed when the command began, with only the fields
  // whose edits the user changed (none: nothing is sent).
  void EditPart1Click(TObject* Sender);
  // For the selected part row: DeletePart at once, without asking.
  void DeletePart1Click(TObject* Sender);

  // The value array of a confirmed dialog, in the order of FFieldNumbers: the part number and
  // description as strings, the price as VT_R8, the two quantities as VT_I4 (bounds 0 to 4).
  static OleVariant PartValues(const TfrmPart& dialog);
};

// The program's main window while it exists; nullptr before CreateForm and after it is freed.
extern TfrmMain* frmMain;

}  // namespace Keldrin
