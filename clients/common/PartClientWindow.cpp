/*
 * Shows the parts kept in a hidden string grid through a table that can be sorted and filtered,
 * and connects the window to the part server. UseComponents must come first, since it builds the
 * table and its proxy; FormCreate then makes the view and gives its model to the proxy. Server
 * events go to the view, and the proxy's signals bring the resulting changes to the table and the
 * status bar. The current row is held twice, in the grid and in the table, and syncing_ keeps the
 * two copies from answering each other. Once a layout name is set, column widths and sort order
 * are read from a settings file and written back on destruction.
 */
#include "clients/common/PartClientWindow.h"

#include <QAction>
#include <cctype>
#include <QCheckBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QSettings>
#include <QStatusBar>
#include <QTableView>
#include <QTableWidget>
#include <algorithm>
#include <string>

#include "clients/common/PartTableModel.h"
#include "platform/gui/event_handler.h"
#include "platform/gui/program_icon.h"
#include "platform/com/hresult.h"
#include "platform/remote/known_machines.h"
#include "platform/settings/command_line.h"
#include "platform/settings/xdg.h"

namespace {

// Enter in the table runs the window's main command instead of reaching the form's default
// button handling.
class EnterKeyFilter : public QObject {
 public:
  // The parent owns the filter, so passing the watched table as parent frees both together and no
  // pointer has to be kept.
  EnterKeyFilter(QObject* parent, std::function<void()> open) : QObject(parent), open_(std::move(open)) {}
  // Returning true ends the delivery, so neither the table nor its parents see the key. Enter with
  // Shift, Ctrl or Alt goes on to the normal handling.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::KeyPress) {
      auto* key = static_cast<QKeyEvent*>(event);
      if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && key->modifiers() == Qt::NoModifier) {
        open_();
        return true;
      }
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  std::function<void()> open_;
};

}  // namespace

// Leaves the window without table or view; the methods that can run this early test those pointers
// before use.
TPartClientWindow::TPartClientWindow(const FormDesign& design, TShownFields shown) : TForm(design), shown_(shown) {}

// An event that still arrives while the components are freed finds no view; the table lets go
// of the model before the view that owns it goes.
TPartClientWindow::~TPartClientWindow() {
  // Done first because SaveLayout reads the table's header, which needs the widgets that the base
  // class still holds at this point. An empty layoutName_ means RememberLayout was not given a
  // name, and then nothing is written.
  if (!layoutName_.empty()) SaveLayout();
  // The handler captures this and writes to the status labels, so it is taken off before the
  // server component can be disconnected by its own destruction.
  if (partServer_) partServer_->OnServerLost = nullptr;
  if (proxy_) proxy_->setSourceModel(nullptr);
  view_.reset();
}

// Makes the component with this window as its owner and leaves it unconnected until
// btnConnectClick calls Connect. The three event handlers capture this and go through the
// PartServer1 methods, which drop events while there is no view.
Vantoro_TLB::TPartServer* TPartClientWindow::CreatePartServer1() {
  auto* const server = new Vantoro_TLB::TPartServer(this);
  server->SetName("PartServer1");
  server->SetAutoConnect(false);
  server->SetConnectKind(ckRunningOrNew);
  server->OnAdd = [this](TObject* Sender, const OleVariant& varFields, const OleVariant& varValues) {
    PartServer1Add(Sender, varFields, varValues);
  };
  server->OnDelete = [this](TObject* Sender, OleVariant& PartNumber) { PartServer1Delete(Sender, PartNumber); };
  server->OnModify = [this](TObject* Sender, OleVariant& PartNumber, const OleVariant& varFields,
                            const OleVariant& varValues) { PartServer1Modify(Sender, PartNumber, varFields, varValues); };
  return server;
}

// Keeps the pointers without taking ownership, so the components must live as long as the window
// uses them. The grid's widget must already sit in its panel, because BuildTable puts the filter
// bar and the table into that parent.
void TPartClientWindow::UseComponents(TStringGrid* grid, Vantoro_TLB::TPartServer* partServer, TEdit* serverEdit,
                                      TMenuItem* editMenu) {
  grid_ = grid;
  partServer_ = partServer;
  serverEdit_ = serverEdit;
  editMenu_ = editMenu;
  BindHandler("FormCreate", &TPartClientWindow::FormCreate);
  BindHandler("btnConnectClick", &TPartClientWindow::btnConnectClick);
  BindHandler("Exit1Click", &TPartClientWindow::Exit1Click);
  // lost_ separates a connection that ended from one that was not made yet: the status then reads
  // "Disconnected" instead of "Not connected". A successful connect or a refresh that finds the
  // server connected clears it.
  partServer_->OnServerLost = [this](TOleServer*) {
    lost_ = true;
    UpdateStatus();
  };
  BuildTable(grid_->Widget()->parentWidget());
}

// May follow BuildTable, since the table's handlers read these members when the user acts and not
// when they are connected. The order of rowCommands is the order in the context menu.
void TPartClientWindow::UseCommands(TMenuItem* openCommand, std::vector<TMenuItem*> rowCommands) {
  openCommand_ = openCommand;
  rowCommands_ = std::move(rowCommands);
}

// Needs grid_ to be set. Nearly all connections name the table or another widget of the window as
// context, so Qt drops them when that widget goes.
void TPartClientWindow::BuildTable(QWidget* panel) {
  // The filter bar on top of the panel, the table filling the rest; the grid stays below them,
  // hidden, as the store of the window's rows.
  auto* bar = new QWidget(panel);
  bar->setObjectName("pnlFilter");
  bar->setProperty("Align", "alTop");
  bar->setGeometry(0, 0, panel->width(), 26);
  auto* layout = new QHBoxLayout(bar);
  layout->setContentsMargins(2, 2, 2, 2);
  auto* label = new QLabel("Fil&ter:", bar);
  filterEdit_ = new QLineEdit(bar);
  filterEdit_->setObjectName("ecFilter");
  filterEdit_->setPlaceholderText("Part number or description");
  filterEdit_->setClearButtonEnabled(true);
  label->setBuddy(filterEdit_);
  lowOnly_ = new QCheckBox("Low stoc&k only", bar);
  lowOnly_->setObjectName("cbLowStockOnly");
  layout->addWidget(label);
  layout->addWidget(filterEdit_, 1);
  layout->addWidget(lowOnly_);

  table_ = new QTableView(panel);
  table_->setObjectName("tblParts");
  table_->setProperty("Align", "alClient");
  table_->setGeometry(grid_->Widget()->geometry());
  table_->setFrameShape(QFrame::NoFrame);
  table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  table_->setSelectionMode(QAbstractItemView::SingleSelection);
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table_->setWordWrap(false);
  table_->setAlternatingRowColors(false);
  table_->verticalHeader()->hide();
  table_->verticalHeader()->setDefaultSectionSize(grid_->DefaultRowHeight());
  table_->horizontalHeader()->setHighlightSections(false);
  table_->horizontalHeader()->setStretchLastSection(true);
  table_->setContextMenuPolicy(Qt::CustomContextMenu);
  proxy_ = new TPartTableProxy();
  proxy_->setParent(table_);
  // The model has to be set before selectionModel() is used below, because setModel gives the
  // table a new selection model and a connection to the old one would stay silent.
  table_->setModel(proxy_);
  // Enabling sorting sorts at once by the indicated column. With -1 set first there is none, so
  // the rows keep the server view's order until a header is clicked or a saved order is restored.
  table_->horizontalHeader()->setSortIndicator(-1, Qt::AscendingOrder);
  table_->setSortingEnabled(true);
  grid_->Widget()->hide();

  QWidget* window = Window();
  window->setTabOrder(table_, filterEdit_);
  auto* find = new QAction("Find", window);
  find->setShortcut(QKeySequence::Find);
  find->setShortcutContext(Qt::WindowShortcut);
  // A shortcut works only while its action belongs to a widget; neither this action nor Reload is
  // in the menu bar, so both are added to the window itself.
  window->addAction(find);
  QObject::connect(find, &QAction::triggered, filterEdit_, [this] {
    filterEdit_->setFocus(Qt::ShortcutFocusReason);
    filterEdit_->selectAll();
  });
  reload_ = new QAction("&Reload", window);
  reload_->setShortcut(QKeySequence(Qt::Key_F5));
  reload_->setShortcutContext(Qt::WindowShortcut);
  window->addAction(reload_);
  QObject::connect(reload_, &QAction::triggered, window, [this] { Guarded([this] { RefreshGrid(); }); });

  // Trimming makes " 12 " filter like "12", and a text of spaces alone counts as an empty filter
  // text.
  QObject::connect(filterEdit_, &QLineEdit::textChanged, table_, [this](const QString& text) {
    proxy_->SetFilterText(text.trimmed());
    UpdateStatus();
  });
  QObject::connect(lowOnly_, &QCheckBox::toggled, table_, [this](bool on) {
    proxy_->SetLowStockOnly(on);
    UpdateStatus();
  });
  // Shared by Enter and double-click. Without a current row the command is not run, so Enter in an
  // empty table does nothing.
  auto open = [this] {
    if (openCommand_ && table_->currentIndex().isValid()) openCommand_->Click();
  };
  table_->installEventFilter(new EnterKeyFilter(table_, open));
  QObject::connect(table_, &QAbstractItemView::doubleClicked, table_, [open](const QModelIndex&) { open(); });
  QObject::connect(table_, &QWidget::customContextMenuRequested, table_,
                   [this](const QPoint& where) { ShowRowMenu(where); });
  QObject::connect(table_->selectionModel(), &QItemSelectionModel::currentRowChanged, table_,
                   [this] { TableCurrentChanged(); });
  // Relies on the grid's widget being a QTableWidget. Its signal covers row changes made outside
  // the table, such as those by the view; the ones TableCurrentChanged makes are stopped by
  // syncing_.
  auto* gridTable = static_cast<QTableWidget*>(grid_->Widget());
  QObject::connect(gridTable, &QTableWidget::currentCellChanged, table_, [this] { GridCurrentChanged(); });
  // After a reload or a new order the table shows the grid's current row again.
  // A reset sets the header's sections back to their default width: the widths are taken
  // before and given back after.
  QObject::connect(proxy_, &QAbstractItemModel::modelAboutToBeReset, table_, [this] {
    // Before the first fit the sections have only default widths, which are not worth carrying
    // over a reset; leaving widths_ empty lets the first rows be measured.
    if (!fitted_) return;
    widths_.clear();
    for (int c = 0; c < table_->horizontalHeader()->count(); ++c) widths_.push_back(table_->horizontalHeader()->sectionSize(c));
  });
  auto follow = [this] {
    QHeaderView* header = table_->horizontalHeader();
    if (fitted_) {
      for (int c = 0; c < static_cast<int>(widths_.size()) && c < header->count(); ++c) header->resizeSection(c, widths_[c]);
    } else if (proxy_->rowCount() > 0) {
      // The first rows decide the widths, unless the user's own were kept; the description
      // gives way so that every column fits the window when it can.
      fitted_ = true;
      table_->resizeColumnsToContents();
      int total = 0;
      for (int c = 0; c < header->count(); ++c)
        if (!header->isSectionHidden(c)) total += header->sectionSize(c);
      // With columns adding up to 700 pixels in a viewport of 600, the excess is 100 and a second
      // column of 250 shrinks to 150. The floor is twelve average characters, so with a larger
      // excess the table scrolls sideways instead of hiding the text.
      const int excess = total - table_->viewport()->width();
      if (excess > 0 && header->count() > 1)
        header->resizeSection(1, std::max(header->sectionSize(1) - excess, table_->fontMetrics().averageCharWidth() * 12));
    }
    GridCurrentChanged();
    UpdateStatus();
  };
  QObject::connect(proxy_, &QAbstractItemModel::modelReset, table_, follow);
  QObject::connect(proxy_, &QAbstractItemModel::layoutChanged, table_, follow);
  QObject::connect(proxy_, &QAbstractItemModel::rowsInserted, table_, [this] { UpdateStatus(); });
  QObject::connect(proxy_, &QAbstractItemModel::rowsRemoved, table_, [this] { UpdateStatus(); });
  // An edit can change how many parts are low on stock while the number of rows stays the same, so
  // data changes refresh the status too.
  QObject::connect(proxy_, &QAbstractItemModel::dataChanged, table_, [this] { UpdateStatus(); });

  // In a window that is no QMainWindow the labels stay null, and UpdateStatus then skips them.
  if (auto* main = qobject_cast<QMainWindow*>(window)) {
    countLabel_ = new QLabel(main);
    connectionLabel_ = new QLabel(main);
    main->statusBar()->setSizeGripEnabled(false);
    main->statusBar()->addWidget(countLabel_, 1);
    main->statusBar()->addPermanentWidget(connectionLabel_);
  }
  UpdateStatus();
}

// Making the clicked row current first also moves the grid through TableCurrentChanged, so the
// commands act on the row under the mouse. A click below the last row leaves the current row as it
// was.
void TPartClientWindow::ShowRowMenu(const QPoint& where) {
  const QModelIndex index = table_->indexAt(where);
  if (index.isValid()) table_->setCurrentIndex(index);
  QMenu menu(table_);
  // The menu borrows these actions: adding an existing QAction does not pass ownership, so they
  // outlive this local menu.
  for (TMenuItem* item : rowCommands_) menu.addAction(item->Action());
  if (!rowCommands_.empty()) menu.addSeparator();
  menu.addAction(reload_);
  // The position comes in viewport coordinates; mapping it from the table itself would shift the
  // menu by the header's height.
  menu.exec(table_->viewport()->mapToGlobal(where));
}

std::vector<QAction*> TPartClientWindow::RowMenuActions() const {
  std::vector<QAction*> actions;
  for (TMenuItem* item : rowCommands_) actions.push_back(item->Action());
  actions.push_back(reload_);
  return actions;
}

// The table's current row, mapped to the model, is the grid's row one below (row 0 is the
// headings).
void TPartClientWindow::TableCurrentChanged() {
  // If sorting puts model row 4 at the top of the table, choosing that top row sets grid row 5.
  // When no row is current the grid keeps its own, and a model row that the grid does not have yet
  // is ignored.
  if (syncing_ || !proxy_->sourceModel()) return;
  const QModelIndex current = proxy_->mapToSource(table_->currentIndex());
  if (!current.isValid()) return;
  const int row = current.row() + 1;
  if (row >= grid_->RowCount() || row == grid_->Row()) return;
  // SetRow can make the grid report a new current cell, which would call GridCurrentChanged in the
  // middle of this change; the flag makes that call return.
  syncing_ = true;
  grid_->SetRow(row);
  syncing_ = false;
}

// The way back: grid row 3 is model row 2, which the proxy maps to wherever sorting placed it. The
// heading row gives -1 and a part hidden by the filter has no place in the proxy; both clear the
// highlight and leave the grid's row alone.
void TPartClientWindow::GridCurrentChanged() {
  if (syncing_ || !proxy_->sourceModel()) return;
  const int row = grid_->Row() - 1;
  const QModelIndex shown =
      row >= 0 && row < proxy_->sourceModel()->rowCount() ? proxy_->mapFromSource(proxy_->sourceModel()->index(row, 0))
                                                          : QModelIndex();
  syncing_ = true;
  if (shown.isValid()) {
    table_->selectionModel()->setCurrentIndex(shown, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    table_->scrollTo(shown);
  } else {
    table_->selectionModel()->clearSelection();
  }
  syncing_ = false;
}

// With 40 parts, 5 of them passing the filter and 3 low, the text is "5 of 40 parts, 3 low on
// stock". The low count comes from the unfiltered model, so it does not shrink with the filter.
std::string TPartClientWindow::CountText() const {
  if (!proxy_ || !view_) return "";
  const int all = view_->Model().rowCount();
  const int shown = proxy_->rowCount();
  const int low = view_->Model().LowCount();
  std::string text = shown == all ? std::to_string(all) + (all == 1 ? " part" : " parts")
                                  : std::to_string(shown) + " of " + std::to_string(all) + " parts";
  if (low > 0) text += ", " + std::to_string(low) + " low on stock";
  return text;
}

std::string TPartClientWindow::ConnectionText() const {
  if (!partServer_) return "";
  if (partServer_->Connected()) {
    const std::string& machine = partServer_->RemoteMachineName();
    return "Connected to " + (machine.empty() ? std::string("this computer") : machine);
  }
  return lost_ ? "Disconnected" : "Not connected";
}

void TPartClientWindow::UpdateStatus() {
  if (countLabel_) countLabel_->setText(QString::fromStdString(CountText()));
  if (connectionLabel_) connectionLabel_->setText(QString::fromStdString(ConnectionText()));
}

// Call it after UseComponents, because RememberLayout works on the table's header, and after
// FormCreate, so that the header has columns to restore. Giving a name here also turns on saving
// in the destructor.
void TPartClientWindow::SetUpAsProgram(const std::string& program, const std::string& description) {
  QWidget* window = Window();
  // Taken before the border style changes, so the minimum is the size the form was designed with.
  const QSize designed = window->size();
  SetBorderStyle(TFormBorderStyle::bsSizeable);
  SetBorderIcons(biSystemMenu | biMinimize | biMaximize);
  window->setMinimumSize(designed);
  RememberLayout(program);

  window->setWindowIcon(ProgramIcon("vantoro-" + program, program.empty() ? 'V' : program[0],
                                    program == "keldrin" ? QColor(0x2e, 0x5e, 0xaa) : QColor(0x2e, 0x8b, 0x57)));

  std::string name = program;
  // toupper is undefined for negative values, which a plain char can hold, hence the cast to
  // unsigned char first.
  if (!name.empty()) name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
  aboutText_ = name + " " + settings::VantoroVersion() + "\n\n" + description + "\n\nPart of Vantoro, the parts inventory.";
  if (auto* main = qobject_cast<QMainWindow*>(window)) {
    QMenu* help = main->menuBar()->addMenu("&Help");
    help->setObjectName("Help1");
    QAction* about = help->addAction("&About...");
    about->setObjectName("About1");
    QObject::connect(about, &QAction::triggered, window, [this, window, name] {
      QMessageBox::about(window, QString::fromStdString("About " + name), QString::fromStdString(aboutText_));
    });
  }
}

// One file serves all programs that use this window; each keeps its values in a group under its
// own name.
std::string TPartClientWindow::LayoutFile() {
  return settings::VantoroDirectory(settings::XdgBase::kConfig) + "/windows.ini";
}

void TPartClientWindow::RememberLayout(const std::string& name) {
  layoutName_ = name;
  QSettings file(QString::fromStdString(LayoutFile()), QSettings::IniFormat);
  file.beginGroup(QString::fromStdString(name));
  const QStringList widths = file.value("columnWidths").toStringList();
  QHeaderView* header = table_->horizontalHeader();
  for (int c = 0; c < widths.size() && c < header->count(); ++c) {
    bool ok = false;
    const int width = widths[c].toInt(&ok);
    // A hidden column reports size 0 and is saved that way, so zero is passed over like text that
    // is no number.
    if (ok && width > 0) {
      header->resizeSection(c, width);
      // Fills gaps left by skipped entries: from "120, x, 80" the first column gives {120}, the
      // second is skipped, and the third extends the list to {120, default, 80}. Index and column
      // thus stay matched when follow applies the widths.
      if (static_cast<int>(widths_.size()) <= c) widths_.resize(static_cast<size_t>(c) + 1, header->defaultSectionSize());
      widths_[static_cast<size_t>(c)] = width;
      // Restored widths count as fitted, so the first rows that arrive do not measure the columns
      // anew.
      fitted_ = true;
    }
  }
  bool ok = false;
  const int column = file.value("sortColumn", -1).toInt(&ok);
  // Setting the indicator also sorts the table, since sorting is already enabled. A missing,
  // unreadable or out-of-range column leaves the order alone, and any stored order other than
  // "descending" means ascending.
  if (ok && column >= 0 && column < header->count())
    header->setSortIndicator(column, file.value("sortOrder").toString() == "descending" ? Qt::DescendingOrder
                                                                                         : Qt::AscendingOrder);
}

void TPartClientWindow::SaveLayout() const {
  QSettings file(QString::fromStdString(LayoutFile()), QSettings::IniFormat);
  file.beginGroup(QString::fromStdString(layoutName_));
  QHeaderView* header = table_->horizontalHeader();
  QStringList widths;
  for (int c = 0; c < header->count(); ++c) widths << QString::number(header->sectionSize(c));
  file.setValue("columnWidths", widths);
  // A sort column beyond the present header is stored as -1, which RememberLayout reads as no
  // sorting.
  file.setValue("sortColumn", header->sortIndicatorSection() < header->count() ? header->sortIndicatorSection() : -1);
  file.setValue("sortOrder", header->sortIndicatorOrder() == Qt::DescendingOrder ? "descending" : "ascending");
  file.endGroup();
  file.sync();
}

// The field numbers live in the view, so asking before FormCreate throws instead of handing out an
// empty value.
const OleVariant& TPartClientWindow::FFieldNumbers() const {
  if (!view_) throw EInvalidOperation("The window " + Name() + " has not been created yet");
  return view_->FieldNumbers();
}

// The view must exist before its model is handed to the proxy. Setting the source resets the
// proxy, which runs the follow step of BuildTable and selects the grid's row in the table.
void TPartClientWindow::FormCreate(TObject*) {
  view_ = std::make_unique<TPartGridView>(*grid_, *partServer_, shown_);
  proxy_->setSourceModel(&view_->Model());
  UpdateStatus();
}

void TPartClientWindow::btnConnectClick(TObject*) {
  const std::string server = serverEdit_->Text();
  if (!server.empty()) partServer_->SetRemoteMachineName(server);
  try {
    partServer_->Connect();
  } catch (const EOleSysError& e) {
    // A name without a login is refused before any machine is asked; most often it is
    // misspelt, so the machines this user can reach are named.
    const std::string& machine = partServer_->RemoteMachineName();
    // Only a refusal for a named machine is explained further; every other error goes on
    // unchanged.
    if (e.ErrorCode() != E_ACCESSDENIED || machine.empty()) throw;
    const auto known = remote::LoadKnownMachines(remote::RemotePaths::FromEnvironment());
    // If the machine is in the list, a missing login is not the cause, and if the list cannot be
    // read nothing can be said about it; the original error stands in both cases.
    if (!known || known.value().Find(machine)) throw;
    std::string names;
    for (const remote::KnownMachine& m : known.value().machines) names += (names.empty() ? "" : ", ") + m.name;
    // The new exception keeps the original error code, so code that tests for it still sees the
    // access refusal.
    throw EOleSysError("The machine '" + machine + "' is not known: there is no login for it. " +
                           (names.empty() ? std::string("No machine is known yet (vantoro-remote import-login stores one).")
                                          : "Known machines: " + names + " (vantoro-remote list)."),
                       e.ErrorCode());
  }
  lost_ = false;
  // Shown before the parts are loaded, so the status already names the connection if RefreshGrid
  // throws. In that case the edit menu is not enabled by this click.
  UpdateStatus();
  RefreshGrid();
  editMenu_->SetEnabled(true);
}

void TPartClientWindow::Exit1Click(TObject*) { Close(); }

// Serves both Connect and F5. The connection is tested after the view's refresh, so the status
// shows the state that the refresh left behind.
void TPartClientWindow::RefreshGrid() {
  if (view_) view_->RefreshGrid();
  if (partServer_ && partServer_->Connected()) lost_ = false;
  UpdateStatus();
}

// Like the two methods below, drops the event before FormCreate has made the view. None of them
// updates the status, since changes to the model reach it through the proxy's signals.
void TPartClientWindow::PartServer1Add(TObject* Sender, const OleVariant& varFields, const OleVariant& varValues) {
  if (view_) view_->PartServer1Add(Sender, varFields, varValues);
}

void TPartClientWindow::PartServer1Delete(TObject* Sender, OleVariant& PartNumber) {
  if (view_) view_->PartServer1Delete(Sender, PartNumber);
}

void TPartClientWindow::PartServer1Modify(TObject* Sender, OleVariant& PartNumber, const OleVariant& varFields,
                                          const OleVariant& varValues) {
  if (view_) view_->PartServer1Modify(Sender, PartNumber, varFields, varValues);
}
