#include "server/MainForm.h"

#include <QHeaderView>
#include <QTableView>

#include "platform/db/table.h"
#include "platform/gui/program_icon.h"
#include "server/store/DataModule.h"
#include "ui_MainForm.h"

TForm1* Form1 = nullptr;

TForm1::TForm1() : TForm(FormDesign::FromUi<Ui::Form1>()) {
  BindComponent(pnlClient, "pnlClient");
  BindComponent(DBGrid1, "DBGrid1");
  BindComponent(pnlBottom, "pnlBottom");
  BindComponent(btnClose, "btnClose");
  BindHandler("btnCloseClick", &TForm1::btnCloseClick);
  DBGrid1->SetDataSource(&DataSource1);
  // Parts at or below their reorder level stand out, as in the clients.
  DBGrid1->SetRowMark(
      [](const TTable& table, int row) {
        const TField* onHand = table.FindField("ONHAND");
        const TField* reorder = table.FindField("REORDER");
        return onHand && reorder && !onHand->IsNullAt(row) && !reorder->IsNullAt(row) &&
               onHand->AsFloatAt(row) <= reorder->AsFloatAt(row);
      },
      "Low stock: on hand at or below the reorder level");
  // The description takes what the other columns leave, so every column stays in sight also when
  // the vertical scroll bar takes its share of the width.
  auto* view = static_cast<QTableView*>(DBGrid1->Widget());
  view->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Stretch);
  view->horizontalHeader()->setMinimumSectionSize(40);
  Window()->setWindowIcon(ProgramIcon("vantoro-vantoro", 'V', QColor(0x8a, 0x5a, 0x2b)));
  ConnectDataModule(PartDM);
}

TForm1::~TForm1() {
  // The grid is one of the form's components, freed after this destructor and after
  // DataSource1, so it lets go of the source now.
  DBGrid1->SetDataSource(nullptr);
  if (Form1 == this) Form1 = nullptr;
}

void TForm1::ConnectDataModule(TPartDM* dataModule) { DataSource1.SetDataSet(dataModule ? &dataModule->tblParts : nullptr); }

void TForm1::btnCloseClick(TObject*) { Close(); }
