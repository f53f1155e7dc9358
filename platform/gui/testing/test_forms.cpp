/*
 * Builds the forms that the GUI tests work on. Each constructor loads a generated design, then
 * ties members to the design's components and methods to its handler names, both by string, so a
 * name here has to match the design's. The handlers mostly just record that they ran, in a log or
 * a counter, and some then call a function the test may have set. The last three forms are bound
 * wrongly on purpose.
 */
#include "platform/gui/testing/test_forms.h"

#include "ui_missing_handler.h"
#include "ui_test_dialog.h"
#include "ui_test_label.h"
#include "ui_test_layout.h"
#include "ui_test_main.h"

TTestDialog::TTestDialog() : TForm(FormDesign::FromUi<Ui::frmTest>()) {
  BindComponent(pnlClient, "pnlClient");
  BindComponent(pnlBottom, "pnlBottom");
  BindComponent(Label1, "Label1");
  BindComponent(ecPartNumber, "ecPartNumber");
  BindComponent(ecDescription, "ecDescription");
  BindComponent(ecFree, "ecFree");
  BindComponent(btnOK, "btnOK");
  BindComponent(btnCancel, "btnCancel");
  BindComponent(btnPlain, "btnPlain");
  BindHandler("FormCreate", &TTestDialog::FormCreate);
  BindHandler("btnOKClick", &TTestDialog::btnOKClick);
  BindHandler("btnPlainClick", &TTestDialog::btnPlainClick);
}

void TTestDialog::FormCreate(TObject*) { log.push_back("create"); }

void TTestDialog::btnOKClick(TObject*) {
  // Read inside the handler, this shows which modal result was already in place when OK's handler
  // ran; it stays -1 if the handler never did.
  resultSeenByOK = ModalResult();
  log.push_back("ok");
  if (onOK) onOK();
}

void TTestDialog::btnPlainClick(TObject*) {
  log.push_back("plain");
  if (onPlain) onPlain();
}

TMainTest::TMainTest() : TForm(FormDesign::FromUi<Ui::frmMainTest>()) {
  BindComponent(MainMenu1, "MainMenu1");
  BindComponent(File1, "File1");
  BindComponent(Exit1, "Exit1");
  BindComponent(Edit1, "Edit1");
  BindComponent(InsertPart1, "InsertPart1");
  BindComponent(DeletePart1, "DeletePart1");
  BindComponent(StringGrid1, "StringGrid1");
  BindComponent(ecServer, "ecServer");
  BindComponent(btnConnect, "btnConnect");
  BindHandler("btnConnectClick", &TMainTest::btnConnectClick);
  BindHandler("Exit1Click", &TMainTest::Exit1Click);
  BindHandler("InsertPart1Click", &TMainTest::InsertPart1Click);
}

void TMainTest::btnConnectClick(TObject*) {
  // Logged before the callback, so the entry is there even if the callback throws.
  log.push_back("connect");
  if (onConnect) onConnect();
}
// Only logs: choosing Exit in this form does not close it.
void TMainTest::Exit1Click(TObject*) { log.push_back("exit"); }
void TMainTest::InsertPart1Click(TObject*) { log.push_back("insert"); }

TLayoutForm::TLayoutForm() : TForm(FormDesign::FromUi<Ui::frmLayout>()) {
  BindComponent(pnlClient, "pnlClient");
  BindComponent(pnlBottom, "pnlBottom");
  BindComponent(DBGrid1, "DBGrid1");
  BindComponent(btnClose, "btnClose");
  BindHandler("btnCloseClick", &TLayoutForm::btnCloseClick);
}

void TLayoutForm::btnCloseClick(TObject*) { ++closeClicks; }

TLabelForm::TLabelForm() : TForm(FormDesign::FromUi<Ui::frmLabel>()) { BindComponent(Label1, "Label1"); }

TMissingComponentForm::TMissingComponentForm() : TForm(FormDesign::FromUi<Ui::frmTest>()) {
  BindComponent(ecNotThere, "ecNotThere");
}

// The same design and name as in TTestDialog, where the member is a TEdit; here it is a TButton.
TWrongKindForm::TWrongKindForm() : TForm(FormDesign::FromUi<Ui::frmTest>()) { BindComponent(ecPartNumber, "ecPartNumber"); }

// Binds no handler at all, so the name the design asks for finds no match.
TMissingHandlerForm::TMissingHandlerForm() : TForm(FormDesign::FromUi<Ui::frmBroken>()) {}
