#include "clients/admin/MainForm.h"

#include <QAction>
#include <QKeySequence>
#include <memory>
#include <string>
#include <vector>

#include "clients/admin/MovementCommands.h"
#include "clients/admin/PartForm.h"
#include "platform/automation/bstr.h"
#include "ui_MainForm.h"

namespace Keldrin {

TfrmMain* frmMain = nullptr;

TfrmMain::TfrmMain() : TPartClientWindow(FormDesign::FromUi<Ui::KeldrinMainForm>(), TShownFields::sfAllFields) {
  BindComponent(MainMenu1, "MainMenu1");
  BindComponent(pnlClient, "pnlClient");
  BindComponent(StringGrid1, "StringGrid1");
  BindComponent(pnlBottom, "pnlBottom");
  BindComponent(File1, "File1");
  BindComponent(Exit1, "Exit1");
  BindComponent(Edit1, "Edit1");
  BindComponent(InsertPart1, "InsertPart1");
  BindComponent(EditPart1, "EditPart1");
  BindComponent(DeletePart1, "DeletePart1");

  // The design settings of the component, which has no widget in the design file.
  PartServer1 = CreatePartServer1();

  BindComponent(ecServer, "ecServer");
  BindComponent(btnConnect, "btnConnect");
  BindComponent(Label1, "Label1");

  UseComponents(StringGrid1, PartServer1, ecServer, Edit1);
  BindHandler("InsertPart1Click", &TfrmMain::InsertPart1Click);
  BindHandler("EditPart1Click", &TfrmMain::EditPart1Click);
  BindHandler("DeletePart1Click", &TfrmMain::DeletePart1Click);
  // Keys and the table's right-click menu: Ins inserts, Enter or a double-click edits, Del
  // deletes.
  InsertPart1->Action()->setShortcut(QKeySequence(Qt::Key_Insert));
  DeletePart1->Action()->setShortcut(QKeySequence(Qt::Key_Delete));
  UseCommands(EditPart1, {InsertPart1, EditPart1, DeletePart1});
  AddMovementCommands(*this);

  // The window has finished loading: AutoConnect reads false, so this connects nothing.
  PartServer1->Loaded();
}

TfrmMain::~TfrmMain() {
  if (frmMain == this) frmMain = nullptr;
}

OleVariant TfrmMain::PartValues(const TfrmPart& dialog) {
  OleVariant values = OleVariant::CreateArray(0, 4, VT_VARIANT);
  values.PutElement(0, OleVariant(dialog.PartNumber));
  values.PutElement(1, OleVariant(dialog.Description));
  values.PutElement(2, OleVariant(dialog.UnitPrice));
  values.PutElement(3, OleVariant(dialog.OnHand));
  values.PutElement(4, OleVariant(dialog.Reorder));
  return values;
}

void TfrmMain::InsertPart1Click(TObject*) {
  const std::unique_ptr<TfrmPart> dialog = TForm::Create<TfrmPart>();
  if (dialog->ShowModal() != mrOk) return;
  PartServer1->AddPart(FFieldNumbers(), PartValues(*dialog));
}

void TfrmMain::EditPart1Click(TObject*) {
  const int row = StringGrid1->Row();
  if (row <= 0) return;
  // The part is addressed by the number its row showed when the command began, whatever the
  // user types into the dialog and whatever events change the grid meanwhile.
  const BStr partNumber = BStr::FromAnsi(StringGrid1->Cells(0, row));
  const OleVariant values = PartServer1->GetPart(partNumber, FFieldNumbers());
  const std::unique_ptr<TfrmPart> dialog = TForm::Create<TfrmPart>();
  // A part deleted meanwhile answers an empty variant, whose first element raises "Variant is
  // not an array" here, before the dialog is shown.
  TEdit* const edits[] = {dialog->ecPartNumber, dialog->ecDescription, dialog->ecUnitPrice, dialog->ecOnHand,
                          dialog->ecReorder};
  std::string shown[5];
  for (LONG i = 0; i < 5; ++i) {
    shown[i] = values.GetElement(i).AsString();
    edits[i]->SetText(shown[i]);
  }
  if (dialog->ShowModal() != mrOk) return;
  // Only what the user changed is sent. The other edits still hold what GetPart answered before
  // the dialog opened, and other clients may have changed those fields since (the stock client
  // relieving stock); writing them back would undo their changes.
  std::vector<LONG> changed;
  for (LONG i = 0; i < 5; ++i) {
    if (edits[i]->Text() != shown[i]) changed.push_back(i);
  }
  // OK on an untouched dialog changes nothing, so nothing is sent and no event follows.
  if (changed.empty()) return;
  const OleVariant confirmed = PartValues(*dialog);
  const LONG last = static_cast<LONG>(changed.size()) - 1;
  OleVariant fields = OleVariant::CreateArray(0, last, VT_I4);
  OleVariant sent = OleVariant::CreateArray(0, last, VT_VARIANT);
  for (LONG k = 0; k <= last; ++k) {
    fields.PutElement(k, FFieldNumbers().GetElement(changed[k]));
    sent.PutElement(k, confirmed.GetElement(changed[k]));
  }
  PartServer1->ModifyPart(partNumber, fields, sent);
}

void TfrmMain::DeletePart1Click(TObject*) {
  const int row = StringGrid1->Row();
  if (row <= 0) return;
  PartServer1->DeletePart(BStr::FromAnsi(StringGrid1->Cells(0, row)));
}

}  // namespace Keldrin
