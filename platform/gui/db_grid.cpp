/*
 * Shows the rows of a dataset in a read-only Qt table and keeps the two in step. The grid reads
 * its options and columns from the view's design properties, then hands data and drawing to a
 * model that subscribes to the data source. Dataset notifications travel through the model to the
 * view, and a row chosen in the view travels back as a move of the dataset. Two guards in the
 * model keep those directions from feeding each other. The view owns the model and the key filter,
 * so both can go before the grid does.
 */
#include "platform/gui/db_grid.h"

#include <QAbstractTableModel>
#include <QApplication>
#include <QBrush>
#include <QColor>
#include <QStyle>
#include <QFontMetrics>
#include <QHeaderView>
#include <QKeyEvent>
#include <QPalette>
#include <QTableView>
#include <QVariant>
#include <algorithm>

#include "platform/db/data_source.h"
#include "platform/db/table.h"
#include "platform/gui/conversions.h"
#include "platform/gui/dialogs.h"
#include "platform/gui/event_handler.h"

namespace {

// Used only when the view has no Options property; a property that is present replaces the whole
// set.
constexpr TDBGridOptions kDefaultOptions =
    dgTitles | dgColumnResize | dgColLines | dgRowLines | dgTabs | dgConfirmDelete | dgCancelOnExit;

// Looked up by the constructor to turn each name of the Options property into its bit. dgEditing
// is left out because it gets an error of its own.
constexpr std::pair<std::string_view, TDBGridOptions> kOptionNames[] = {
    {"dgTitles", dgTitles},       {"dgIndicator", dgIndicator},
    {"dgColumnResize", dgColumnResize}, {"dgColLines", dgColLines},
    {"dgRowLines", dgRowLines},   {"dgTabs", dgTabs},
    {"dgRowSelect", dgRowSelect}, {"dgAlwaysShowSelection", dgAlwaysShowSelection},
    {"dgConfirmDelete", dgConfirmDelete}, {"dgCancelOnExit", dgCancelOnExit}};

// Used for column titles; cells are aligned by field type in data().
Qt::Alignment ToQt(TAlignment alignment) {
  switch (alignment) {
    case TAlignment::taRightJustify: return Qt::AlignRight | Qt::AlignVCenter;
    case TAlignment::taCenter: return Qt::AlignHCenter | Qt::AlignVCenter;
    default: return Qt::AlignLeft | Qt::AlignVCenter;
  }
}

}  // namespace

// The grid's view of its data source. Every notification of the dataset becomes the matching
// model signal, so the view follows inserts, deletes, changes and resets as they happen. While a
// notification is delivered the dataset must not be moved, so moves that the view makes by itself
// then (such as choosing a new current row after a removal) are not passed back.
class DataGridModel : public QAbstractTableModel, private TDataSetObserver {
 public:
  explicit DataGridModel(QTableView* view) : QAbstractTableModel(view), view_(view) {}
  // Freed with its view: the view is half gone by then, so only the subscription is ended.
  ~DataGridModel() override {
    if (source_) source_->Unsubscribe(this);
  }

  TDataSource* Source() const { return source_; }

  void SetSource(TDataSource* source) {
    // Setting the same source again must not subscribe twice or reset the view's state.
    if (source == source_) return;
    beginResetModel();
    if (source_) source_->Unsubscribe(this);
    source_ = source;
    if (source_) source_->Subscribe(this);
    // Worked out before endResetModel, because the view asks for the column count as soon as the
    // reset ends.
    UpdateShown();
    endResetModel();
    // Sizes and selection wait until the reset is over: only then does the header have the new
    // sections, and the reset has cleared the old selection.
    SizeColumns();
    SelectCurrentRow();
  }

  void SetColumns(std::vector<TColumn> columns) {
    beginResetModel();
    columns_ = std::move(columns);
    UpdateShown();
    endResetModel();
    SizeColumns();
    SelectCurrentRow();
  }

  // Null without a source, without a dataset or while the dataset is not active. The methods below
  // treat these three cases alike, as a grid without rows.
  TTable* Table() const {
    TTable* table = source_ ? source_->DataSet() : nullptr;
    return table && table->Active() ? table : nullptr;
  }

  // The columns shown: the grid's own, or every field of the dataset. Worked out again whenever
  // the content is reset, since that is when the dataset's fields can change.
  const std::vector<TColumn>& Shown() const { return shown_; }

  // Columns set on the grid win. Otherwise each field gives one column with its own name as the
  // title, and with no active table the list stays empty.
  void UpdateShown() {
    shown_ = columns_;
    if (shown_.empty())
      if (TTable* table = Table())
        for (const TField* field : table->Fields()) shown_.push_back({field->FieldName(), field->FieldName()});
  }

  const std::vector<TColumn>& Columns() const { return columns_; }

  // A column number out of range, a column whose field the dataset lacks and a null value all give
  // an empty text.
  QString Text(int col, int row) const {
    TTable* table = Table();
    const std::vector<TColumn>& shown = Shown();
    if (!table || col < 0 || col >= static_cast<int>(shown.size())) return {};
    const TField* field = table->FindField(shown[static_cast<size_t>(col)].FieldName);
    if (!field || field->IsNullAt(row)) return {};
    // Goes through FloatToStr so that the cell shows the user's decimal separator and at most 15
    // significant digits.
    if (field->DataType() == TFieldType::ftFloat) return QString::fromStdString(FloatToStr(field->AsFloatAt(row)));
    return QString::fromStdString(field->AsStringAt(row));
  }

  bool IsNumber(int col) const {
    TTable* table = Table();
    const std::vector<TColumn>& shown = Shown();
    if (!table || col < 0 || col >= static_cast<int>(shown.size())) return false;
    const TField* field = table->FindField(shown[static_cast<size_t>(col)].FieldName);
    return field && field->DataType() == TFieldType::ftFloat;
  }

  // QAbstractTableModel
  int rowCount(const QModelIndex& parent = QModelIndex()) const override {
    // A table has no child rows; Qt asks with a valid parent as it would for a tree.
    if (parent.isValid()) return 0;
    TTable* table = Table();
    return table ? table->RowCount() : 0;
  }

  int columnCount(const QModelIndex& parent = QModelIndex()) const override {
    return parent.isValid() ? 0 : static_cast<int>(Shown().size());
  }

  // The widths are worked out again because the mark's icon takes room in the first column. The
  // signal then has all cells redrawn; it is held back for an empty grid, where there is no first
  // or last index to name.
  void SetMark(TRowMark mark, std::string tip) {
    mark_ = std::move(mark);
    tip_ = QString::fromStdString(tip);
    SizeColumns();
    if (rowCount() > 0 && columnCount() > 0) dataChanged(index(0, 0), index(rowCount() - 1, columnCount() - 1));
  }

  // The callback is run only with an active table and a row inside it, so it need not check
  // either. Without a callback no row is marked.
  bool Marked(int row) const {
    TTable* table = Table();
    return mark_ && table && row >= 0 && row < table->RowCount() && mark_(*table, row);
  }

  QVariant data(const QModelIndex& index, int role) const override {
    if (!index.isValid()) return {};
    if (role == Qt::DisplayRole) return Text(index.column(), index.row());
    if (role == Qt::BackgroundRole || role == Qt::ForegroundRole || role == Qt::DecorationRole || role == Qt::ToolTipRole) {
      // An empty answer lets the view use its own colours. The callback runs again for each of
      // these roles and each cell drawn, so it should be quick.
      if (!Marked(index.row())) return {};
      if (role == Qt::BackgroundRole) return QBrush(QColor(255, 221, 214));
      // Fixed along with the light background, so that the text stays readable under a dark
      // palette.
      if (role == Qt::ForegroundRole) return QBrush(Qt::black);
      if (role == Qt::ToolTipRole) return tip_;
      // Only the first column carries the icon. The style belongs to QApplication, so nothing is
      // fetched from it when the program runs with a plainer application object.
      if (index.column() == 0 && qobject_cast<QApplication*>(QCoreApplication::instance()))
        return QApplication::style()->standardIcon(QStyle::SP_MessageBoxWarning);
      return {};
    }
    if (role == Qt::TextAlignmentRole)
      return QVariant::fromValue(IsNumber(index.column()) ? Qt::AlignRight | Qt::AlignVCenter : Qt::AlignLeft | Qt::AlignVCenter);
    return {};
  }

  QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
    if (orientation == Qt::Vertical) {
      // The indicator column marks the current row.
      if (role == Qt::DisplayRole) {
        TTable* table = Table();
        return table && table->CurrentRow() == section ? QStringLiteral("\u25B8") : QString();
      }
      return {};
    }
    const std::vector<TColumn>& shown = Shown();
    if (section < 0 || section >= static_cast<int>(shown.size())) return {};
    if (role == Qt::DisplayRole) return QString::fromStdString(shown[static_cast<size_t>(section)].Title);
    if (role == Qt::TextAlignmentRole) return QVariant::fromValue(ToQt(shown[static_cast<size_t>(section)].TitleAlignment));
    return {};
  }

  Qt::ItemFlags flags(const QModelIndex& index) const override {
    // Without the editable flag the view offers no editor for a cell.
    return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::NoItemFlags;
  }

  // Selects the dataset's current row in the view (or nothing).
  void SelectCurrentRow() {
    TTable* table = Table();
    const int row = table ? table->CurrentRow() : -1;
    // setCurrentIndex and clear can emit currentRowChanged, which the constructor connects to
    // ViewRowChanged; the flag stops that echo from moving the dataset.
    syncing_ = true;
    if (row >= 0 && row < rowCount()) {
      // Keeps the user's column while the row changes. No current cell gives column -1, raised to
      // 0, and a column beyond the end is lowered to the last: column 5 becomes 2 in a grid of
      // three.
      const int col = std::max(0, view_->currentIndex().column());
      view_->selectionModel()->setCurrentIndex(index(row, std::min(col, std::max(0, columnCount() - 1))),
                                               QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    } else if (view_->selectionModel()) {
      view_->selectionModel()->clear();
    }
    syncing_ = false;
    // All row headers are announced, because the arrow must vanish from the old row as well and
    // that row is not remembered here.
    if (rowCount() > 0 && !view_->verticalHeader()->isHidden()) headerDataChanged(Qt::Vertical, 0, rowCount() - 1);
  }

  // The user moved the view's current row: make it the dataset's current row.
  void ViewRowChanged(int row) {
    // Ignores changes made by SelectCurrentRow, changes that the view makes while the dataset is
    // still notifying, and the loss of a current row, which arrives as -1.
    if (syncing_ || notifying_ > 0 || row < 0) return;
    TTable* table = Table();
    if (!table || row == table->CurrentRow()) return;
    Guarded([&] { table->MoveToRow(row); });
    // Whether the move happened or failed, the view shows where the dataset stands.
    SelectCurrentRow();
  }

  void SizeColumns() {
    const std::vector<TColumn>& shown = Shown();
    TTable* table = Table();
    const QFontMetrics metrics(view_->font());
    for (int c = 0; c < static_cast<int>(shown.size()); ++c) {
      // Stands in when the field is missing or states no size. The width is the larger of the
      // title and that many average characters, at most 40, plus 8 pixels: a field of size 100
      // gets room for 40.
      int chars = 10;
      if (table)
        if (const TField* field = table->FindField(shown[static_cast<size_t>(c)].FieldName))
          chars = field->Size() > 0 ? field->Size() : chars;
      const int width = std::max(metrics.horizontalAdvance(QString::fromStdString(shown[static_cast<size_t>(c)].Title)),
                                 metrics.averageCharWidth() * std::min(chars, 40)) + 8;
      // The first column also holds the mark's icon.
      const int iconWidth =
          view_->iconSize().isValid() ? view_->iconSize().width() : view_->style()->pixelMetric(QStyle::PM_SmallIconSize);
      const int icon = mark_ && c == 0 ? iconWidth + 4 : 0;
      view_->horizontalHeader()->resizeSection(c, width + icon);
    }
  }

 private:
  // Counts the notifications being delivered, so nested ones are handled too.
  struct Notifying {
    // A counter and not a flag: when one notification sets off another, the end of the inner one
    // must not reopen ViewRowChanged while the outer one is still running.
    explicit Notifying(DataGridModel* m) : model(m) { ++model->notifying_; }
    ~Notifying() { --model->notifying_; }
    DataGridModel* model;
  };

  // TDataSetObserver
  void RowsAboutToBeInserted(int first, int last) override {
    Notifying n(this);
    // Qt needs the begin call before the rows change and the end call after, so this relies on the
    // dataset sending RowsInserted once the rows are in. Removal and reset work in the same pairs.
    beginInsertRows(QModelIndex(), first, last);
  }
  void RowsInserted(int, int) override {
    Notifying n(this);
    endInsertRows();
  }
  void RowsAboutToBeRemoved(int first, int last) override {
    Notifying n(this);
    beginRemoveRows(QModelIndex(), first, last);
  }
  void RowsRemoved(int, int) override {
    Notifying n(this);
    endRemoveRows();
  }
  void RowChanged(int row) override {
    Notifying n(this);
    // With no columns there is no valid index to announce.
    if (columnCount() > 0) dataChanged(index(row, 0), index(row, columnCount() - 1));
  }
  void AboutToReset() override {
    Notifying n(this);
    beginResetModel();
  }
  void Reset() override {
    Notifying n(this);
    // The fields may differ after a reset, so the columns are renewed while the view still waits
    // for endResetModel.
    UpdateShown();
    endResetModel();
    SizeColumns();
  }
  void CurrentRowChanged(int) override {
    Notifying n(this);
    SelectCurrentRow();
  }
  // Nothing to clear: no pointer to the table is kept, as Table() asks the source each time.
  void DataSetDestroyed(TTable*) override {}
  void DataSourceDestroyed(TDataSource* source) override {
    if (source != source_) return;
    Notifying n(this);
    beginResetModel();
    // Cleared without unsubscribing, since the source is already going. The destructor then skips
    // it, and UpdateShown finds no table.
    source_ = nullptr;
    UpdateShown();
    endResetModel();
  }

  QTableView* view_;
  // May be empty, which means that no row is marked.
  TRowMark mark_;
  QString tip_;
  TDataSource* source_ = nullptr;
  // Empty means that every field is shown; shown_ holds the list worked out from this one.
  std::vector<TColumn> columns_;
  std::vector<TColumn> shown_;
  // True only while SelectCurrentRow changes the selection.
  bool syncing_ = false;
  // Above zero while the dataset delivers a notification.
  int notifying_ = 0;
};

namespace {

// Ctrl+Delete, and the keys that a row-selecting grid leaves to its window.
class GridKeys : public QObject {
 public:
  GridKeys(TDBGrid* grid, QObject* parent) : QObject(parent), grid_(grid) {}
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() != QEvent::KeyPress) return false;
    auto* key = static_cast<QKeyEvent*>(event);
    // Other modifiers may be held as well. The key is consumed even when DeleteCurrentRow finds
    // nothing to delete, so the view does not see it.
    if (key->key() == Qt::Key_Delete && (key->modifiers() & Qt::ControlModifier)) {
      Guarded([&] { grid_->DeleteCurrentRow(); });
      return true;
    }
    return false;
  }

 private:
  TDBGrid* grid_;
};

}  // namespace

// Both design properties are read and checked before the model is made, so a faulty design throws
// while the view is still untouched.
TDBGrid::TDBGrid(TComponent* owner, QTableView* view) : TControl(owner, view), options_(kDefaultOptions) {
  const QVariant options = view->property("Options");
  if (options.isValid()) {
    // Starts from nothing, not from the defaults: "dgTitles, dgRowSelect" turns on those two and
    // leaves dgConfirmDelete off.
    TDBGridOptions parsed = 0;
    for (const QString& part : options.toString().split(',', Qt::SkipEmptyParts)) {
      const std::string name = part.trimmed().toStdString();
      if (SameName(name, "dgEditing"))
        throw EComponentError("Grid " + Name() + ": dgEditing is not supported, the grid is read-only");
      auto it = std::find_if(std::begin(kOptionNames), std::end(kOptionNames),
                             [&](const auto& entry) { return SameName(entry.first, name); });
      if (it == std::end(kOptionNames)) throw EComponentError("Grid " + Name() + ": '" + name + "' is not a grid option");
      parsed |= it->second;
    }
    options_ = parsed;
  }
  std::vector<TColumn> columns;
  const QVariant designed = view->property("Columns");
  if (designed.isValid()) {
    for (const QString& entry : designed.toStringList()) {
      const QStringList parts = entry.split('|');
      // An entry such as "PRICE|Price|taRightJustify" has three parts. The alignment may be left
      // out, the title may be empty, but the field name may not. The alignment concerns the title
      // only.
      if (parts.size() < 2 || parts.size() > 3 || parts[0].trimmed().isEmpty())
        throw EComponentError("Grid " + Name() + ": column '" + entry.toStdString() + "' is not FIELD|Title|alignment");
      TColumn column{parts[0].trimmed().toStdString(), parts[1].toStdString()};
      if (parts.size() == 3) {
        const std::string alignment = parts[2].trimmed().toStdString();
        if (SameName(alignment, "taRightJustify"))
          column.TitleAlignment = TAlignment::taRightJustify;
        else if (SameName(alignment, "taCenter"))
          column.TitleAlignment = TAlignment::taCenter;
        else if (!SameName(alignment, "taLeftJustify"))
          throw EComponentError("Grid " + Name() + ": '" + alignment + "' is not a valid alignment");
      }
      columns.push_back(std::move(column));
    }
  }
  readOnly_ = view->property("ReadOnly").toBool();

  model_ = new DataGridModel(view);
  // setModel creates the selection model, so it must come before SetColumns, which may select a
  // row, and before the connection below. A later setModel would replace the selection model and
  // lose that connection.
  view->setModel(model_);
  model_->SetColumns(std::move(columns));
  view->setEditTriggers(QAbstractItemView::NoEditTriggers);
  view->setWordWrap(false);
  view->verticalHeader()->setDefaultSectionSize(view->fontMetrics().height() + 4);
  view->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  QObject::connect(view->selectionModel(), &QItemSelectionModel::currentRowChanged, Context(),
                   [this](const QModelIndex& current) { model_->ViewRowChanged(current.row()); });
  // A child of the view, like the model, so it is freed with the view if the grid does not delete
  // it first.
  keys_ = new GridKeys(this, view);
  view->installEventFilter(keys_);
  // Last, because the options also act on the headers, whose resize mode SetOptions chooses.
  SetOptions(options_);
}

TDBGrid::~TDBGrid() {
  // Without a widget the view has already taken the model and the key filter with it, and both
  // pointers are stale.
  if (!Widget()) return;
  Widget()->removeEventFilter(keys_);
  // The filter holds a pointer to this grid, so it must not outlive it. The model stays with the
  // view and only lets go of its source.
  delete keys_;
  model_->SetSource(nullptr);
}

// The cast holds because the constructor accepts only a QTableView. Accessors such as DataSource
// and RowCount call this before they use model_, which lives no longer than the view.
QTableView* TDBGrid::View() const { return static_cast<QTableView*>(CheckedWidget()); }

TDataSource* TDBGrid::DataSource() const {
  View();
  return model_->Source();
}

void TDBGrid::SetDataSource(TDataSource* source) {
  View();
  model_->SetSource(source);
}

int TDBGrid::ColumnCount() const {
  View();
  return static_cast<int>(model_->Shown().size());
}

const TColumn& TDBGrid::Column(int index) const {
  View();
  return model_->Columns().at(static_cast<size_t>(index));
}

void TDBGrid::SetColumns(std::vector<TColumn> columns) {
  View();
  model_->SetColumns(std::move(columns));
}

// Applies the whole set each time, so an option missing from the argument is switched off. It may
// be called again at any time.
void TDBGrid::SetOptions(TDBGridOptions options) {
  options_ = options;
  QTableView* view = View();
  view->horizontalHeader()->setVisible(options & dgTitles);
  view->verticalHeader()->setVisible(options & dgIndicator);
  view->horizontalHeader()->setSectionResizeMode((options & dgColumnResize) ? QHeaderView::Interactive : QHeaderView::Fixed);
  // Qt has one switch for both directions, so either option alone draws the column lines and the
  // row lines.
  view->setShowGrid((options & (dgColLines | dgRowLines)) != 0);
  const bool rows = options & dgRowSelect;
  view->setSelectionBehavior(rows ? QAbstractItemView::SelectRows : QAbstractItemView::SelectItems);
  view->setSelectionMode(QAbstractItemView::SingleSelection);
  // With whole rows selected, Tab is left to move the focus to the next control.
  view->setTabKeyNavigation(!rows && (options & dgTabs));
  // The selection keeps its active colours when the grid loses the focus.
  QPalette palette = view->palette();
  // The view's own palette may carry colours from an earlier call, so the inactive ones are taken
  // back from the style when the option is off.
  const QPalette base = view->style() ? view->style()->standardPalette() : QPalette();
  if (options & dgAlwaysShowSelection) {
    palette.setColor(QPalette::Inactive, QPalette::Highlight, palette.color(QPalette::Active, QPalette::Highlight));
    palette.setColor(QPalette::Inactive, QPalette::HighlightedText, palette.color(QPalette::Active, QPalette::HighlightedText));
  } else {
    palette.setColor(QPalette::Inactive, QPalette::Highlight, base.color(QPalette::Inactive, QPalette::Highlight));
    palette.setColor(QPalette::Inactive, QPalette::HighlightedText, base.color(QPalette::Inactive, QPalette::HighlightedText));
  }
  view->setPalette(palette);
}

int TDBGrid::RowCount() const {
  View();
  return model_->rowCount();
}

std::string TDBGrid::CellText(int col, int row) const {
  View();
  return model_->Text(col, row).toStdString();
}

int TDBGrid::SelectedRow() const {
  QTableView* view = View();
  // Lists only rows selected across all columns. When single cells are selected it is empty, and
  // the row of the first selected cell is used instead; -1 means no selection.
  const QModelIndexList rows = view->selectionModel() ? view->selectionModel()->selectedRows() : QModelIndexList();
  if (!rows.isEmpty()) return rows.front().row();
  const QModelIndexList cells = view->selectionModel() ? view->selectionModel()->selectedIndexes() : QModelIndexList();
  return cells.isEmpty() ? -1 : cells.front().row();
}

void TDBGrid::DeleteCurrentRow() {
  View();
  TTable* table = model_->Table();
  // Returns silently where there is nothing to delete, before the question is asked, so the user
  // is not made to confirm an empty action.
  if (readOnly_ || !table || table->RowCount() == 0 || table->CurrentRow() < 0) return;
  if ((options_ & dgConfirmDelete) &&
      MessageDlg("Delete record?", TMsgDlgType::mtConfirmation, mbOK | mbCancel) != mrOk)
    return;
  // The view is not touched here: the dataset's notifications remove the row from the model and
  // move the selection.
  table->Delete();
}

void TDBGrid::SetRowMark(TRowMark mark, std::string tip) { model_->SetMark(std::move(mark), std::move(tip)); }

bool TDBGrid::RowMarked(int row) const { return model_->Marked(row); }
