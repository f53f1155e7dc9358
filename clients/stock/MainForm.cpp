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
  PartServer1 = new Vantoro_TLB::TPartServer(this);
  PartServer1->SetName("PartServer1");
  PartServer1->SetAutoConnect(false);
  PartServer1->SetConnectKind(ckRunningOrNew);
  PartServer1->OnAdd = [this](TObject* Sender, const OleVariant& varFields, const OleVariant& varValues) {
    PartServer1Add(Sender, varFields, varValues);
  };
  PartServer1->OnDelete = [this](TObject* Sender, OleVariant& PartNumber) { PartServer1Delete(Sender, PartNumber); };
  PartServer1->OnModify = [this](TObject* Sender, OleVariant& PartNumber, const OleVariant& varFields,
                                 const OleVariant& varValues) {
    PartServer1Modify(Sender, PartNumber, varFields, varValues);
  };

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
  FGridView.reset();
  if (frmMain == this) frmMain = nullptr;
}

const OleVariant& TfrmMain::FFieldNumbers() const {
  if (!FGridView) throw EInvalidOperation("The window " + Name() + " has not been created yet");
  return FGridView->FieldNumbers();
}

void TfrmMain::FormCreate(TObject*) {
  FGridView = std::make_unique<TPartGridView>(*StringGrid1, *PartServer1, TShownFields::sfStockFields);
}

void TfrmMain::btnConnectClick(TObject*) {
  const std::string server = ecServer->Text();
  if (!server.empty()) PartServer1->SetRemoteMachineName(server);
  PartServer1->Connect();
  RefreshGrid();
  Edit1->SetEnabled(true);
}

void TfrmMain::UsePart1Click(TObject*) {
  std::string quantity;
  if (!InputQuery("Use Part", "How many would you like to relieve from stock?", quantity)) return;
  // Taken after the prompt has closed: events of other clients may have moved the rows while it
  // was open. The row is not tested; the server refuses what it does not know.
  const BStr partNumber = BStr::FromAnsi(StringGrid1->Cells(0, StringGrid1->Row()));
  PartServer1->UsePart(partNumber, StrToInt(quantity));
}

void TfrmMain::Exit1Click(TObject*) { Close(); }

void TfrmMain::RefreshGrid() {
  if (FGridView) FGridView->RefreshGrid();
}

void TfrmMain::PartServer1Add(TObject* Sender, const OleVariant& varFields, const OleVariant& varValues) {
  if (FGridView) FGridView->PartServer1Add(Sender, varFields, varValues);
}

void TfrmMain::PartServer1Delete(TObject* Sender, OleVariant& PartNumber) {
  if (FGridView) FGridView->PartServer1Delete(Sender, PartNumber);
}

void TfrmMain::PartServer1Modify(TObject* Sender, OleVariant& PartNumber, const OleVariant& varFields,
                                 const OleVariant& varValues) {
  if (FGridView) FGridView->PartServer1Modify(Sender, PartNumber, varFields, varValues);
}

}  // namespace Quorvel
