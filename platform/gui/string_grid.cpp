/*
 * Runs a text grid on a QTableWidget whose own item model is replaced by a plain array of UTF-8
 * strings. The constructor copies the design's texts into that array, attaches it as the model and
 * sends the widget's cell signals itself. After that, texts and sizes go through the cell model,
 * which tells the view what changed, while the current cell and the selection live in Qt's
 * selection model. The grid keeps at least one row and one column, which the clamping of the
 * current cell relies on. Callers give column before row, Qt takes row before column.
 */
#include "platform/gui/string_grid.h"

#include <QAbstractTableModel>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QStringList>
#include <QTableWidget>
#include <QVariant>
#include <algorithm>
#include <string>
#include <vector>

namespace {

constexpr TGridOptions kDefaultOptions =
    goFixedVertLine | goFixedHorzLine | goVertLine | goHorzLine | goRangeSelect | goRowSelect;

constexpr std::pair<std::string_view, TGridOptions> kOptionNames[] = {
    {"goFixedVertLine", goFixedVertLine}, {"goFixedHorzLine", goFixedHorzLine},
    {"goVertLine", goVertLine},           {"goHorzLine", goHorzLine},
    {"goRangeSelect", goRangeSelect},     {"goRowSelect", goRowSelect},
    {"goTabs", goTabs}};

// Reads a count or size from a dynamic property. A missing property gives the fallback; a negative
// number or text that is no number throws, so a design error shows when the form is made.
int DesignNumber(const QTableWidget* table, const char* name, int fallback, const std::string& control) {
  const QVariant value = table->property(name);
  if (!value.isValid()) return fallback;
  bool ok = false;
  const int number = value.toInt(&ok);
  if (!ok || number < 0) throw EComponentError("Grid " + control + ": " + name + " is not a valid number");
  return number;
}

}  // namespace

// The grid's texts, row after row, as the model its widget shows.
class TStringGridCells final : public QAbstractTableModel {
 public:
  // One factor is widened to size_t first, so the product is not computed in int.
  TStringGridCells(int cols, int rows, QObject* parent)
      : QAbstractTableModel(parent), cols_(cols), rows_(rows), cells_(static_cast<size_t>(cols) * rows) {}

  // A valid parent means a cell, and cells have no children: the model is a table, not a tree.
  int rowCount(const QModelIndex& parent = QModelIndex()) const override { return parent.isValid() ? 0 : rows_; }
  int columnCount(const QModelIndex& parent = QModelIndex()) const override { return parent.isValid() ? 0 : cols_; }
  Qt::ItemFlags flags(const QModelIndex& index) const override {
    return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::NoItemFlags;
  }
  // Other roles, such as font or colour, get an empty value, which leaves the view to its
  // defaults.
  QVariant data(const QModelIndex& index, int role) const override {
    if (!index.isValid() || (role != Qt::DisplayRole && role != Qt::EditRole)) return {};
    const std::string& text = At(index.column(), index.row());
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  }

  const std::string& At(int col, int row) const { return cells_[Offset(col, row)]; }
  // With tell false the text is stored but the view is not told; the caller then has to announce
  // it later, as EndUpdate does with ChangedAll, or store it before a view is attached.
  void Set(int col, int row, std::string_view text, bool tell) {
    cells_[Offset(col, row)].assign(text);
    if (tell) emit dataChanged(index(row, col), index(row, col));
  }
  void ChangedAll() {
    if (rows_ > 0 && cols_ > 0) emit dataChanged(index(0, 0), index(rows_ - 1, cols_ - 1));
  }

  // Rows come and go at the end, where the texts of the rows kept do not move.
  void SetRows(int rows) {
    // Qt needs the begin call before the data changes and the end call after it, with the first
    // and last row affected. Growing from 3 rows to 5 announces rows 3 to 4; shrinking back
    // announces the same two. An equal count does nothing.
    if (rows > rows_) {
      beginInsertRows(QModelIndex(), rows_, rows - 1);
      cells_.resize(static_cast<size_t>(cols_) * rows);
      rows_ = rows;
      endInsertRows();
    } else if (rows < rows_) {
      beginRemoveRows(QModelIndex(), rows, rows_ - 1);
      cells_.resize(static_cast<size_t>(cols_) * rows);
      rows_ = rows;
      endRemoveRows();
    }
  }
  void SetCols(int cols) {
    if (cols == cols_) return;
    // A cell's place depends on the number of columns, so the texts are laid out anew. Going from
    // 2 columns to 3, the text at column 1, row 1 moves from place 3 to place 4.
    std::vector<std::string> moved(static_cast<size_t>(cols) * rows_);
    const int kept = std::min(cols, cols_);
    // Offset still counts with the old cols_ here, so cols_ must not change before this loop is
    // done.
    for (int r = 0; r < rows_; ++r)
      for (int c = 0; c < kept; ++c) moved[static_cast<size_t>(r) * cols + c] = std::move(cells_[Offset(c, r)]);
    if (cols > cols_) {
      beginInsertColumns(QModelIndex(), cols_, cols - 1);
      cells_ = std::move(moved);
      cols_ = cols;
      endInsertColumns();
    } else {
      beginRemoveColumns(QModelIndex(), cols, cols_ - 1);
      cells_ = std::move(moved);
      cols_ = cols;
      endRemoveColumns();
    }
  }

 private:
  // Row after row: with 4 columns, column 1 of row 2 is at 2 * 4 + 1 = 9. There is no range check,
  // so callers check first.
  size_t Offset(int col, int row) const { return static_cast<size_t>(row) * cols_ + col; }

  int cols_;
  int rows_;
  std::vector<std::string> cells_;
};

TStringGrid::TStringGrid(TComponent* owner, QTableWidget* table) : TControl(owner, table), options_(kDefaultOptions) {
  if (DesignNumber(table, "FixedCols", 0, Name()) != 0 || DesignNumber(table, "FixedRows", 0, Name()) != 0)
    throw EComponentError("Grid " + Name() + ": fixed rows and columns are not supported");
  const QVariant options = table->property("Options");
  if (options.isValid()) {
    TGridOptions parsed = 0;
    // A given list replaces the defaults instead of adding to them: "goVertLine, goTabs" turns on
    // these two and nothing else. Spaces around a name are dropped, and a repeated name has no
    // further effect.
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

  // The design's counts and any texts it gave, taken over into the grid's own cells.
  const int cols = std::max(1, table->columnCount());
  const int rows = std::max(1, table->rowCount());
  // The table is the parent and deletes the model, so cells_ must not be used once the widget is
  // gone.
  cells_ = new TStringGridCells(cols, rows, table);
  // The loops use the table's own counts, not the raised ones, so a design without rows or columns
  // copies nothing. This has to happen before the table is cleared below.
  for (int r = 0; r < table->rowCount(); ++r)
    for (int c = 0; c < table->columnCount(); ++c)
      if (const QTableWidgetItem* item = table->item(r, c)) cells_->Set(c, r, item->text().toStdString(), false);
  table->clear();
  table->setRowCount(0);
  table->setColumnCount(0);
  // QTableWidget refuses a model of another kind through its own setModel; the view's is called
  // instead. Its item signals, wired to the view's own signals, would look for items in a model
  // it no longer shows: those connections go, and the cell signals are sent from here.
  QObject::disconnect(table, nullptr, table, nullptr);
  // Attaching a model also gives the view a new selection model, so the connections to
  // selectionModel() further down must come after this call.
  table->QTableView::setModel(cells_);
  // Turns a view signal that carries an index into the widget's signal with row and column, so
  // code connected to the cell signals goes on working.
  auto cellOf = [](void (QTableWidget::*signal)(int, int), QTableWidget* widget) {
    return [widget, signal](const QModelIndex& index) { emit(widget->*signal)(index.row(), index.column()); };
  };
  QObject::connect(table, &QAbstractItemView::pressed, table, cellOf(&QTableWidget::cellPressed, table));
  QObject::connect(table, &QAbstractItemView::clicked, table, cellOf(&QTableWidget::cellClicked, table));
  QObject::connect(table, &QAbstractItemView::doubleClicked, table, cellOf(&QTableWidget::cellDoubleClicked, table));
  QObject::connect(table, &QAbstractItemView::activated, table, cellOf(&QTableWidget::cellActivated, table));
  QObject::connect(table, &QAbstractItemView::entered, table, cellOf(&QTableWidget::cellEntered, table));
  QObject::connect(table->selectionModel(), &QItemSelectionModel::currentChanged, table,
                   [table](const QModelIndex& current, const QModelIndex& previous) {
                     emit table->currentCellChanged(current.row(), current.column(), previous.row(), previous.column());
                   });
  QObject::connect(table->selectionModel(), &QItemSelectionModel::selectionChanged, table,
                   &QTableWidget::itemSelectionChanged);

  table->horizontalHeader()->hide();
  table->verticalHeader()->hide();
  // Without this the style's own minimum could widen narrow columns and rows beyond the size asked
  // for.
  table->horizontalHeader()->setMinimumSectionSize(1);
  table->verticalHeader()->setMinimumSectionSize(1);
  table->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
  table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table->setWordWrap(false);
  // The sizes are applied to the sections that exist, so the model has to be attached by now.
  SetDefaultColWidth(DesignNumber(table, "DefaultColWidth", 80, Name()));
  SetDefaultRowHeight(DesignNumber(table, "DefaultRowHeight", 18, Name()));
  SetOptions(options_);
  KeepCurrentCell();
}

QTableWidget* TStringGrid::Table() const { return static_cast<QTableWidget*>(CheckedWidget()); }

// CheckedWidget comes first, here and in the methods below, because cells_ goes away with the
// table.
int TStringGrid::ColCount() const {
  CheckedWidget();
  return cells_->columnCount();
}
// A count below 1 is taken as 1. KeepCurrentCell follows because the current cell may have been in
// a column that was removed.
void TStringGrid::SetColCount(int count) {
  CheckedWidget();
  cells_->SetCols(std::max(1, count));
  KeepCurrentCell();
}

int TStringGrid::RowCount() const {
  CheckedWidget();
  return cells_->rowCount();
}
void TStringGrid::SetRowCount(int count) {
  CheckedWidget();
  cells_->SetRows(std::max(1, count));
  KeepCurrentCell();
}

// Guards the unchecked access in the cell model. In a grid of 3 columns and 2 rows, column 2, row
// 1 is the last cell, and column 3 throws.
void TStringGrid::CheckCell(int col, int row) const {
  if (col < 0 || row < 0 || col >= ColCount() || row >= RowCount())
    throw EInvalidGridOperation("Grid index out of range");
}

std::string TStringGrid::Cells(int col, int row) const {
  CheckCell(col, row);
  return cells_->At(col, row);
}

// The text is stored at once, so Cells() returns it even during an update; just the notice to the
// view waits.
void TStringGrid::SetCells(int col, int row, std::string_view text) {
  CheckCell(col, row);
  cells_->Set(col, row, text, updating_ == 0);
  if (updating_) changedWhileUpdating_ = true;
}

void TStringGrid::BeginUpdate() { ++updating_; }

// Updates nest: after two BeginUpdate calls the first EndUpdate lowers the count to 1 and returns,
// and the second sends one notice for the whole grid. A call without a matching BeginUpdate does
// nothing.
void TStringGrid::EndUpdate() {
  if (updating_ == 0 || --updating_ > 0) return;
  if (changedWhileUpdating_) {
    changedWhileUpdating_ = false;
    // The table may have been freed during the update, and the model with it.
    if (Widget()) cells_->ChangedAll();
  }
}

// Qt gives -1 when there is no current cell; callers get 0 instead.
int TStringGrid::Row() const { return std::max(0, Table()->currentIndex().row()); }
int TStringGrid::Col() const { return std::max(0, Table()->currentIndex().column()); }

// Drops the old selection and makes the cell current; with goRowSelect its whole row is selected
// too. The position is not checked here, so callers pass one that is in range.
void TStringGrid::SelectCell(int col, int row) {
  Table()->selectionModel()->setCurrentIndex(
      cells_->index(row, col), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Current |
                                   ((options_ & goRowSelect) ? QItemSelectionModel::Rows : QItemSelectionModel::NoUpdate));
}

void TStringGrid::SetRow(int row) {
  CheckCell(Col(), row);
  SelectCell(Col(), row);
}

void TStringGrid::SetCol(int col) {
  CheckCell(col, Row());
  SelectCell(col, Row());
}

// Gives the smallest rectangle around the selected ranges, both ends included: ranges over rows 1
// to 2 and row 4 give Top 1 and Bottom 4. With nothing selected it is the current cell alone.
TGridRect TStringGrid::Selection() const {
  const QItemSelection ranges = Table()->selectionModel()->selection();
  if (ranges.isEmpty()) return {Col(), Row(), Col(), Row()};
  TGridRect rect{ranges.front().left(), ranges.front().top(), ranges.front().right(), ranges.front().bottom()};
  for (const QItemSelectionRange& range : ranges) {
    rect.Left = std::min(rect.Left, range.left());
    rect.Top = std::min(rect.Top, range.top());
    rect.Right = std::max(rect.Right, range.right());
    rect.Bottom = std::max(rect.Bottom, range.bottom());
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
// The height goes to the rows present now as well as to later ones; a height of 0 becomes 1.
void TStringGrid::SetDefaultRowHeight(int height) {
  QHeaderView* header = Table()->verticalHeader();
  header->setDefaultSectionSize(std::max(1, height));
  for (int r = 0; r < header->count(); ++r) header->resizeSection(r, header->defaultSectionSize());
}

void TStringGrid::SetOptions(TGridOptions options) {
  options_ = options;
  QTableWidget* table = Table();
  // Qt has one switch for grid lines in both directions, so either flag turns both on.
  table->setShowGrid((options & (goVertLine | goHorzLine)) != 0);
  table->setSelectionBehavior((options & goRowSelect) ? QAbstractItemView::SelectRows : QAbstractItemView::SelectItems);
  table->setSelectionMode((options & goRangeSelect) ? QAbstractItemView::ContiguousSelection
                                                    : QAbstractItemView::SingleSelection);
  table->setTabKeyNavigation((options & goTabs) != 0);
}

// The grid always has a current cell, as its row and column are read by the program at any
// time; when rows or columns go away it stays on the last one that is left.
void TStringGrid::KeepCurrentCell() {
  const QModelIndex current = Table()->currentIndex();
  // Without a current cell Qt gives -1, which becomes 0; a current row 4 with 3 rows left becomes
  // 2. The upper bound is never below 0, as std::clamp requires, because the counts are at least
  // 1.
  const int row = std::clamp(current.row(), 0, RowCount() - 1);
  const int col = std::clamp(current.column(), 0, ColCount() - 1);
  // Selecting would drop a selection of several cells, so it is done just when the current cell
  // has to move.
  if (row != current.row() || col != current.column()) SelectCell(col, row);
}
