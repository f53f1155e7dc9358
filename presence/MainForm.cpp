#include "presence/MainForm.h"

#include <QColor>
#include <QWidget>

#include "platform/gui/program_icon.h"
#include "ui_MainForm.h"

TfrmMain* frmMain = nullptr;

TfrmMain::TfrmMain() : TForm(FormDesign::FromUi<Ui::frmMain>()) {
  BindComponent(Label1, "Label1");
  // The installed theme's icon, else the same design drawn: the purple of the label's font.
  Window()->setWindowIcon(ProgramIcon("vantoro-oskarn", 'O', QColor(0x7b, 0x3f, 0xa0)));
}

TfrmMain::~TfrmMain() {
  if (frmMain == this) frmMain = nullptr;
}
