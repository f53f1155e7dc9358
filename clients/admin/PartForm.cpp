#include "clients/admin/PartForm.h"

#include "platform/com/exception.h"
#include "platform/gui/conversions.h"
#include "ui_PartForm.h"

namespace Keldrin {

TfrmPart::TfrmPart() : TForm(FormDesign::FromUi<Ui::KeldrinPartForm>()) {
  BindComponent(pnlClient, "pnlClient");
  BindComponent(Label1, "Label1");
  BindComponent(ecPartNumber, "ecPartNumber");
  BindComponent(Label2, "Label2");
  BindComponent(ecDescription, "ecDescription");
  BindComponent(Label3, "Label3");
  BindComponent(ecUnitPrice, "ecUnitPrice");
  BindComponent(Label4, "Label4");
  BindComponent(ecOnHand, "ecOnHand");
  BindComponent(Label5, "Label5");
  BindComponent(ecReorder, "ecReorder");
  BindComponent(pnlBottom, "pnlBottom");
  BindComponent(btnOK, "btnOK");
  BindComponent(btnCancel, "btnCancel");
  BindHandler("btnOKClick", &TfrmPart::btnOKClick);
}

void TfrmPart::btnOKClick(TObject*) {
  // The button has already made the result mrOk. Each number is read right after the one
  // before it, so a failure leaves the values in front of it read, as the user typed them.
  PartNumber = ecPartNumber->Text();
  Description = ecDescription->Text();
  TEdit* reading = ecUnitPrice;
  try {
    UnitPrice = StrToFloat(ecUnitPrice->Text());
    reading = ecOnHand;
    OnHand = StrToInt(ecOnHand->Text());
    reading = ecReorder;
    Reorder = StrToInt(ecReorder->Text());
  } catch (const EConvertError&) {
    // Not confirmed after all: the dialog stays open for the correction, and the error display
    // shows the message once this handler has ended.
    SetModalResult(mrNone);
    reading->SetFocus();
    reading->SelectAll();
    throw;
  }
}

}  // namespace Keldrin
