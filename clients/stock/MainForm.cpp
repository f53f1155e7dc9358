#include "clients/stock/MainForm.h"

#include <string>

#include "clients/stock/ReceivePartCommand.h"
#include "platform/automation/bstr.h"
#include "platform/gui/conversions.h"
#include "platform/gui/input_query.h"
#include "ui_MainForm.h"

namespace Quorvel {

TfrmMain* frmMain = nullptr;

TfrmMain::TfrmMain() : TPartClientWindow(FormDesign::FromUi<Ui::QuorvelMainForm>(), TShownFields::sfStockFields) {
  BindComponent(pnlClient, "pnlClient");
  BindComponent(StringGrid1, "StringGrid1");
  BindComponent(pnlBottom, "pnlBottom");

  // The design settings of the component, which has no widget in the design file.
  PartServer1 = CreatePartServer1();

  BindComponent(ecServer, "ecServer");
  BindComponent(btnConnect, "btnConnect");
  BindComponent(Label1, "Label1");
  BindComponent(MainMenu1, "MainMenu1");
  BindComponent(File1, "File1");
  BindComponent(Edit1, "Edit1");
  BindComponent(Exit1, "Exit1");
  BindComponent(UsrPart1, "UsrPart1");

  UseComponents(StringGrid1, PartServer1, ecServer, Edit1);
  BindHandler("UsePart1Click", &TfrmMain::UsePart1Click);
  // Enter or a double-click in the table, and its right-click menu, use the part.
  UseCommands(UsrPart1, {UsrPart1});
  AddReceivePartCommand(*this);

  // The window has finished loading: AutoConnect reads false, so this connects nothing.
  PartServer1->Loaded();
}

TfrmMain::~TfrmMain() {
  if (frmMain == this) frmMain = nullptr;
}

void TfrmMain::UsePart1Click(TObject*) {
  std::string quantity;
  if (!InputQuery("Use Part", "How many would you like to relieve from stock?", quantity)) return;
  // Taken after the prompt has closed: events of other clients may have moved the rows while it
  // was open. The row is not tested; the server refuses what it does not know.
  const BStr partNumber = BStr::FromAnsi(StringGrid1->Cells(0, StringGrid1->Row()));
  PartServer1->UsePart(partNumber, StrToInt(quantity));
}

}  // namespace Quorvel
