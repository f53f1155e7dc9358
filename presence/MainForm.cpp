#include "presence/MainForm.h"

#include "ui_MainForm.h"

TfrmMain* frmMain = nullptr;

TfrmMain::TfrmMain() : TForm(FormDesign::FromUi<Ui::frmMain>()) { BindComponent(Label1, "Label1"); }

TfrmMain::~TfrmMain() {
  if (frmMain == this) frmMain = nullptr;
}
