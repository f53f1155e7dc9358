#include "platform/gui/string_grid.h"

#include <QHeaderView>
#include <QStringList>
#include <QTableWidget>
#include <QVariant>
#include <algorithm>

namespace {

constexpr TGridOptions kDefaultOptions =
    goFixedVertLine | goFixedHorzLine | goVertLine | goHorzLine | goRangeSelect | goRowSelect;

constexpr std::pair<std::string_view, TGridOptions> kOptionNames[] = {
    {"goFixedVertLine", goFixedVertLine}, {"goFixedHorzLine", goFixedHorzLine},
    {"goVertLine", goVertLine},           {"goHorzLine", goHorzLine},
    {"goRangeSelect", goRangeSelect},     {"goRowSelect", goRowSelect},
    {"goTabs", goTabs}};

int DesignNumber(const QTableWidget* table, const char* name, int fallback, const std::string& control) {
  const QVariant value = table->property(name);
  if (!value.isValid()) return fallback;
  bool ok = false;
  const int number = value.toInt(&ok);
  if (!ok || number < 0) throw EComponentError("Grid " + control + ": " + name + " is not a valid number");
  return number;
}

}  // namespace

TStringGrid::TStringGrid(TComponent* owner, QTableWidget* table) : TControl(owner, table), options_(kDefaultOptions) {
  if (DesignNumber(table, "FixedCols", 0, Name()) != 0 || DesignNumber(table, "FixedRows", 0, Name()) != 0)
    throw EComponentError("Grid " + Name() + ": fixed rows and columns are not supported");
  const QVariant options = table->property("Options");
  if (options.isValid()) {
    TGridOptions parsed = 0;
    for (const QString& part : options.toString().split(',', Qt::SkipEmptyParts)) {
      const std::string name = part.trimmed().toStdString();
      auto it = std::find_if(std::begin(kOptionNames), std::end(kOptionNames),
                             [&](const auto& entry) { return SameName(entry.first, name); });
      if (it == std::end(kOptionNames))
        throw EComponentError("Grid " + Name() + ": '" + name + "' is not a grid option this grid offers");
      parsed |= it->second;
    }
    options_ = parsed;
  }

  table->horizontalHeader()->hide();
  table->verticalHeader()->hide();
  table->horizontalHeader()->setMinimumSectionSize(1);
  table->verticalHeader()->setMinimumSectionSize(1);
  table->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
  table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table->setWordWrap(false);
  SetDefaultColWidth(DesignNumber(table, "DefaultColWidth", 80, Name()));
  SetDefaultRowHeight(DesignNumber(table, "DefaultRowHeight", 18, Name()));
  SetOptions(options_);
  if (table->columnCount() < 1) table->setColumnCount(1);
  if (table->rowCount() < 1) table->setRowCount(1);
  KeepCurrentCell();
}

QTableWidget* TStringGrid::Table() const { return static_cast<QTableWidget*>(CheckedWidget()); }

int TStringGrid::ColCount() const { return Table()->columnCount(); }
void TStringGrid::SetColCount(int count) {
  Table()->setColumnCount(std::max(1, count));
  KeepCurrentCell();
}

int TStringGrid::RowCount() const { return Table()->rowCount(); }
void TStringGrid::SetRowCount(int count) {
  Table()->setRowCount(std::max(1, count));
  KeepCurrentCell();
}

void TStringGrid::CheckCell(int col, int row) const {
  if (col < 0 || row < 0 || col >= ColCount() || row >= RowCount())
    throw EInvalidGridOperation("Grid index out of range");
}

std::string TStringGrid::Cells(int col, int row) const {
  CheckCell(col, row);
  const QTableWidgetItem* item = Table()->item(row, col);
  return item ? item->text().toStdString() : std::string();
}

void TStringGrid::SetCells(int col, int row, std::string_view text) {
  CheckCell(col, row);
  QTableWidget* table = Table();
  const QString value = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  if (QTableWidgetItem* item = table->item(row, col)) {
    item->setText(value);
    return;
  }
  auto* item = new QTableWidgetItem(value);
  item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
  table->setItem(row, col, item);
}

int TStringGrid::Row() const { return std::max(0, Table()->currentRow()); }
int TStringGrid::Col() const { return std::max(0, Table()->currentColumn()); }

void TStringGrid::SetRow(int row) {
  CheckCell(Col(), row);
  Table()->setCurrentCell(row, Col(), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Current |
                                          ((options_ & goRowSelect) ? QItemSelectionModel::Rows
                                                                    : QItemSelectionModel::NoUpdate));
}

void TStringGrid::SetCol(int col) {
  CheckCell(col, Row());
  Table()->setCurrentCell(Row(), col, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Current |
                                          ((options_ & goRowSelect) ? QItemSelectionModel::Rows
                                                                    : QItemSelectionModel::NoUpdate));
}

TGridRect TStringGrid::Selection() const {
  QTableWidget* table = Table();
  const QList<QTableWidgetSelectionRange> ranges = table->selectedRanges();
  if (ranges.isEmpty()) return {Col(), Row(), Col(), Row()};
  TGridRect rect{ranges.front().leftColumn(), ranges.front().topRow(), ranges.front().rightColumn(),
                 ranges.front().bottomRow()};
  for (const QTableWidgetSelectionRange& range : ranges) {
    rect.Left = std::min(rect.Left, range.leftColumn());
    rect.Top = std::min(rect.Top, range.topRow());
    rect.Right = std::max(rect.Right, range.rightColumn());
    rect.Bottom = std::max(rect.Bottom, range.bottomRow());
  }
  return rect;
}

int TStringGrid::DefaultColWidth() const { return Table()->horizontalHeader()->defaultSectionSize(); }
void TStringGrid::SetDefaultColWidth(int width) {
  QHeaderView* header = Table()->horizontalHeader();
  header->setDefaultSectionSize(std::max(1, width));
  // Columns that the user has not resized follow the new default.
  for (int c = 0; c < header->count(); ++c) header->resizeSection(c, header->defaultSectionSize());
}

int TStringGrid::DefaultRowHeight() const { return Table()->verticalHeader()->defaultSectionSize(); }
void TStringGrid::SetDefaultRowHeight(int height) {
  QHeaderView* header = Table()->verticalHeader();
  header->setDefaultSectionSize(std::max(1, height));
  for (int r = 0; r < header->count(); ++r) header->resizeSection(r, header->defaultSectionSize());
}

void TStringGrid::SetOptions(TGridOptions options) {
  options_ = options;
  QTableWidget* table = Table();
  table->setShowGrid((options & (goVertLine | goHorzLine)) != 0);
  table->setSelectionBehavior((options & goRowSelect) ? QAbstractItemView::SelectRows : QAbstractItemView::SelectItems);
  table->setSelectionMode((options & goRangeSelect) ? QAbstractItemView::ContiguousSelection
                                                    : QAbstractItemView::SingleSelection);
  table->setTabKeyNavigation((options & goTabs) != 0);
}

// The grid always has a current cell, as its row and column are read by the program at any
// time; when rows or columns go away it stays on the last one that is left.
void TStringGrid::KeepCurrentCell() {
  QTableWidget* table = Table();
  const int row = std::clamp(table->currentRow(), 0, table->rowCount() - 1);
  const int col = std::clamp(table->currentColumn(), 0, table->columnCount() - 1);
  if (row != table->currentRow() || col != table->currentColumn()) {
    table->setCurrentCell(row, col, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Current |
                                        ((options_ & goRowSelect) ? QItemSelectionModel::Rows
                                                                  : QItemSelectionModel::NoUpdate));
  }
}
