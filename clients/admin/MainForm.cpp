#include "clients/admin/MainForm.h"

#include <memory>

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
  for (LONG i = 0; i < 5; ++i) edits[i]->SetText(values.GetElement(i).AsString());
  if (dialog->ShowModal() != mrOk) return;
  PartServer1->ModifyPart(partNumber, FFieldNumbers(), PartValues(*dialog));
}

void TfrmMain::DeletePart1Click(TObject*) {
  const int row = StringGrid1->Row();
  if (row <= 0) return;
  PartServer1->DeletePart(BStr::FromAnsi(StringGrid1->Cells(0, row)));
}

}  // namespace Keldrin
