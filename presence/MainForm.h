// TfrmMain (unit MainForm): the presence-check server's window, "DCOM Server", which says what
// the program is. It has no commands; closing it asks the application to end, which asks the
// user first while clients still hold objects.
//
// Ownership and threads: made by Application.CreateForm as the main window and freed by
// Application.Finalize; main-thread only.
#pragma once

#include "platform/gui/form.h"
#include "platform/gui/label.h"

class TfrmMain : public TForm {
 public:
  TfrmMain();
  ~TfrmMain() override;

  TLabel* Label1 = nullptr;
};

// The program's main window while it exists; nullptr before CreateForm and after it is freed.
extern TfrmMain* frmMain;
