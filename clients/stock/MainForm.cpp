#include "clients/stock/MainForm.h"

#include <string>

#include "platform/automation/bstr.h"
#include "platform/vcl/conversions.h"
#include "platform/vcl/dialogs.h"
#include "ui_MainForm.h"

namespace Quorvel {

TfrmMain* frmMain = nullptr;

TfrmMain::TfrmMain() : TForm(FormDesign::FromUi<Ui::QuorvelMainForm>()) {
  BindComponent(pnlClient, "pnlClient");
  BindComponent(StringGrid1, "StringGrid1");
  BindComponent(pnlBottom, "pnlBottom");

  // The design settings of the component, which has no widget in the design file.
  PartServer1 = TPartClientWindow::CreatePartServer1(*this);

  BindComponent(ecServer, "ecServer");
  BindComponent(btnConnect, "btnConnect");
  BindComponent(Label1, "Label1");
  BindComponent(MainMenu1, "MainMenu1");
  BindComponent(File1, "File1");
  BindComponent(Edit1, "Edit1");
  BindComponent(Exit1, "Exit1");
  BindComponent(UsrPart1, "UsrPart1");

  BindHandler("FormCreate", &TfrmMain::FormCreate);
  BindHandler("btnConnectClick", &TfrmMain::btnConnectClick);
  BindHandler("UsePart1Click", &TfrmMain::UsePart1Click);
  BindHandler("Exit1Click", &TfrmMain::Exit1Click);

  // The window has finished loading: AutoConnect reads false, so this connects nothing.
  PartServer1->Loaded();
}

TfrmMain::~TfrmMain() {
  // An event that still arrives while the components are freed finds no view.
  FClient.DestroyGridView();
  if (frmMain == this) frmMain = nullptr;
}

const OleVariant& TfrmMain::FFieldNumbers() const { return FClient.FieldNumbers(); }

void TfrmMain::FormCreate(TObject*) {
  FClient.CreateGridView(*StringGrid1, *PartServer1, TShownFields::sfStockFields);
}

void TfrmMain::btnConnectClick(TObject*) { FClient.Connect(*ecServer, *PartServer1, *Edit1); }

void TfrmMain::UsePart1Click(TObject*) {
  std::string quantity;
  if (!InputQuery("Use Part", "How many would you like to relieve from stock?", quantity)) return;
  // Taken after the prompt has closed: events of other clients may have moved the rows while it
  // was open. The row is not tested; the server refuses what it does not know.
  const BStr partNumber = BStr::FromAnsi(StringGrid1->Cells(0, StringGrid1->Row()));
  PartServer1->UsePart(partNumber, StrToInt(quantity));
}

void TfrmMain::Exit1Click(TObject*) { Close(); }

void TfrmMain::RefreshGrid() { FClient.RefreshGrid(); }

void TfrmMain::PartServer1Add(TObject* Sender, const OleVariant& varFields, const OleVariant& varValues) {
  FClient.PartServer1Add(Sender, varFields, varValues);
}

void TfrmMain::PartServer1Delete(TObject* Sender, OleVariant& PartNumber) {
  FClient.PartServer1Delete(Sender, PartNumber);
}

void TfrmMain::PartServer1Modify(TObject* Sender, OleVariant& PartNumber, const OleVariant& varFields,
                                 const OleVariant& varValues) {
  FClient.PartServer1Modify(Sender, PartNumber, varFields, varValues);
}

}  // namespace Quorvel
