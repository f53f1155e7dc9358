#include "server/MainForm.h"

#include <QHeaderView>
#include <QLabel>
#include <QTimer>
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
  countLabel_ = new QLabel(pnlBottom->Widget());
  countLabel_->setObjectName("lblCount");
  countLabel_->setGeometry(10, 16, 350, 17);
  // Counted once after a burst of changes: a GetAll or an import changes many rows at once.
  for (auto signal : {&QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved})
    QObject::connect(view->model(), signal, countLabel_, [this] { UpdateCount(); });
  QObject::connect(view->model(), &QAbstractItemModel::dataChanged, countLabel_, [this] { UpdateCount(); });
  QObject::connect(view->model(), &QAbstractItemModel::modelReset, countLabel_, [this] { UpdateCount(); });
  ConnectDataModule(PartDM);
}

TForm1::~TForm1() {
  // The grid is one of the form's components, freed after this destructor and after
  // DataSource1, so it lets go of the source now.
  DBGrid1->SetDataSource(nullptr);
  if (Form1 == this) Form1 = nullptr;
}

void TForm1::ConnectDataModule(TPartDM* dataModule) {
  DataSource1.SetDataSet(dataModule ? &dataModule->tblParts : nullptr);
  if (countLabel_) countLabel_->setText(QString::fromStdString(CountText()));
}

std::string TForm1::CountText() const {
  const int rows = DBGrid1->RowCount();
  int low = 0;
  for (int row = 0; row < rows; ++row) low += DBGrid1->RowMarked(row) ? 1 : 0;
  std::string text = std::to_string(rows) + (rows == 1 ? " part" : " parts");
  if (low > 0) text += ", " + std::to_string(low) + " low on stock";
  return text;
}

void TForm1::UpdateCount() {
  if (countQueued_) return;
  countQueued_ = true;
  QTimer::singleShot(0, countLabel_, [this] {
    countQueued_ = false;
    countLabel_->setText(QString::fromStdString(CountText()));
  });
}

void TForm1::btnCloseClick(TObject*) { Close(); }
