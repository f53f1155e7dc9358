// TForm1 (unit MainForm): the part server's window, "Part Server". It shows the store's open
// parts table itself in a read-only grid, so every change a store operation makes, and every move
// of the table's current row, is visible at once. Closing it (the Close button, Enter, Esc, the
// system menu, Alt+F4) asks the application to end, which asks the user first while clients still
// hold objects.
//
// Rows whose on-hand quantity is at or below their reorder level are marked (tint and icon) and
// counted left of the Close button, and the description column takes the width the others
// leave, so that every column stays visible.
//
// Ownership and threads: made by Application.CreateForm as the application's main and only
// window and freed by Application.Finalize; main-thread only. The form owns DataSource1 but not
// the table behind it: the data module is made after the form (its table is bound through
// ConnectDataModule) and freed before it, and the data source lets go of a table that is
// destroyed, so the grid never reads a table that is gone.
#pragma once

#include <string>

#include "platform/db/data_source.h"
#include "platform/gui/button.h"
#include "platform/gui/db_grid.h"
#include "platform/gui/form.h"
#include "platform/gui/panel.h"

class QLabel;
class TPartDM;

class TForm1 : public TForm {
 public:
  TForm1();
  ~TForm1() override;

  TPanel* pnlClient = nullptr;
  TDBGrid* DBGrid1 = nullptr;
  TPanel* pnlBottom = nullptr;
  TButton* btnClose = nullptr;
  // Connects DBGrid1 to the store's table tblParts.
  TDataSource DataSource1;

  // Binds DataSource1 to dataModule's tblParts (nullptr unbinds). The form binds itself to PartDM
  // when it exists at creation; otherwise the program calls this once PartDM has been made.
  void ConnectDataModule(TPartDM* dataModule);

  void btnCloseClick(TObject* Sender);

  // What the count left of the Close button says: "N parts", and how many are low.
  std::string CountText() const;

 private:
  void UpdateCount();
  QLabel* countLabel_ = nullptr;  // owned by pnlBottom
  bool countQueued_ = false;
};

// The program's main window while it exists; nullptr before CreateForm and after it is freed.
extern TForm1* Form1;
