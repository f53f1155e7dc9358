// Forms of the GUI tests, made from the designs in testdata/.
#pragma once

#include <string>
#include <vector>

#include "platform/gui/button.h"
#include "platform/gui/db_grid.h"
#include "platform/gui/edit.h"
#include "platform/gui/form.h"
#include "platform/gui/label.h"
#include "platform/gui/main_menu.h"
#include "platform/gui/panel.h"
#include "platform/gui/string_grid.h"

// testdata/test_dialog.ui: a dialog with three edits, labels, two panels, and the buttons OK
// (default, mrOk), Cancel (cancel, mrCancel) and Plain (no modal result).
class TTestDialog : public TForm {
 public:
  TTestDialog();

  TPanel* pnlClient = nullptr;
  TPanel* pnlBottom = nullptr;
  TLabel* Label1 = nullptr;
  TEdit* ecPartNumber = nullptr;
  TEdit* ecDescription = nullptr;
  TEdit* ecFree = nullptr;
  TButton* btnOK = nullptr;
  TButton* btnCancel = nullptr;
  TButton* btnPlain = nullptr;

  std::vector<std::string> log;
  TModalResult resultSeenByOK = -1;
  std::function<void()> onOK;      // extra work of the OK handler
  std::function<void()> onPlain;   // extra work of the Plain handler

  void FormCreate(TObject* Sender);
  void btnOKClick(TObject* Sender);
  void btnPlainClick(TObject* Sender);
};

// testdata/test_main.ui: a main window with a menu, a string grid and a bottom panel.
class TMainTest : public TForm {
 public:
  TMainTest();

  TMainMenu* MainMenu1 = nullptr;
  TMenuItem* File1 = nullptr;
  TMenuItem* Exit1 = nullptr;
  TMenuItem* Edit1 = nullptr;
  TMenuItem* InsertPart1 = nullptr;
  TMenuItem* DeletePart1 = nullptr;
  TStringGrid* StringGrid1 = nullptr;
  TEdit* ecServer = nullptr;
  TButton* btnConnect = nullptr;
  std::vector<std::string> log;
  std::function<void()> onConnect;

  void btnConnectClick(TObject* Sender);
  void Exit1Click(TObject* Sender);
  void InsertPart1Click(TObject* Sender);
};

// testdata/test_layout.ui: the server's window layout, a data-aware grid over a bottom panel.
class TLayoutForm : public TForm {
 public:
  TLayoutForm();

  TPanel* pnlClient = nullptr;
  TPanel* pnlBottom = nullptr;
  TDBGrid* DBGrid1 = nullptr;
  TButton* btnClose = nullptr;
  int closeClicks = 0;

  void btnCloseClick(TObject* Sender);
};

// testdata/test_label.ui: a window filled by one label with its own font.
class TLabelForm : public TForm {
 public:
  TLabelForm();
  TLabel* Label1 = nullptr;
};

// testdata/test_dialog.ui bound with a component the design lacks.
class TMissingComponentForm : public TForm {
 public:
  TMissingComponentForm();
  TEdit* ecNotThere = nullptr;
};

// testdata/test_dialog.ui with an edit bound as a button.
class TWrongKindForm : public TForm {
 public:
  TWrongKindForm();
  TButton* ecPartNumber = nullptr;
};

// testdata/missing_handler.ui, whose button names a handler this form does not have.
class TMissingHandlerForm : public TForm {
 public:
  TMissingHandlerForm();
};
