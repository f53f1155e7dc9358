/*
 * Puts three commands into the admin window's menus and carries them out against the part server
 * the form is connected to. Each menu item calls a click function, which asks for a path or opens
 * a history window and then hands over to the code that talks to the server. Export reads through
 * the form's PartServer1, while history, undo and import first query that server for IPartServer2.
 * Part rows cross as arrays of variants, with each field identified by its index in the column
 * list. Outside the undo button's slot, failures travel up through the click functions as
 * exceptions.
 */
#include "clients/admin/MovementCommands.h"

#include <QAction>
#include <QDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMenu>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include <cctype>
#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>
#include <vector>

#include "clients/admin/MainForm.h"
#include "platform/automation/bstr.h"
#include "platform/automation/error_info.h"
#include "platform/client_component/ole_server.h"
#include "platform/com/exception.h"
#include "platform/db/csv.h"
#include "platform/gui/application.h"
#include "platform/gui/dialogs.h"
#include "platform/gui/input_query.h"

namespace Keldrin {

namespace {

// The index of a name is also the field number sent to the server, and ImportParts compares it
// with fnUnitPrice, fnOnHand and fnReorder. Reordering this list would therefore pair headers with
// the wrong fields.
const std::vector<std::string> kColumns = {"PARTNO", "DESC", "UNITPRICE", "ONHAND", "REORDER"};

// Queries the form's current server on each call, so nothing is cached across a reconnect. The
// returned ComPtr holds its own reference.
ComPtr<IPartServer2> Movements(TfrmMain& form) {
  ComPtr<IPartServer> server = form.PartServer1->DefaultInterface();
  ComPtr<IPartServer2> movements;
  if (FAILED(server->QueryInterface(IID_IPartServer2, movements.put_void())) || !movements)
    throw Exception("This part server keeps no movements: it has no IPartServer2.");
  return movements;
}

// Callers clear the thread's COM error object with SetErrorInfo(0, nullptr) before the call they
// check, so an object found afterwards is not left over from an earlier failure.
void Check(HRESULT hr) { CheckSafeCallResult(hr); }

std::string Text(const OleVariant& value) { return WideToUtf8(value.AsWideString()); }

TMenuItem* AddItem(TfrmMain& form, TMenuItem* menu, const char* name, const char* caption, QAction* before,
                   void (*click)(TfrmMain&)) {
  auto* qmenu = qobject_cast<QMenu*>(menu->DesignObject());
  auto* action = new QAction(QString::fromUtf8(caption), qmenu);
  action->setObjectName(QString::fromUtf8(name));
  // With a null `before`, Qt appends the action at the end of the menu.
  if (qmenu) qmenu->insertAction(before, action);
  auto* item = new TMenuItem(&form, action);
  item->SetName(name);
  // The handler keeps a reference to the form, so the item must not outlive it; the form is passed
  // as the item's owner above.
  item->OnClick = [&form, click](TObject*) { click(form); };
  return item;
}

// The window of one part's movements.
class HistoryWindow : public QDialog {
 public:
  // Loads the history before returning, so a server failure throws out of the constructor and the
  // window is never shown.
  HistoryWindow(TfrmMain& form, std::string partNumber) : form_(form), partNumber_(std::move(partNumber)) {
    setObjectName(QStringLiteral("frmHistory"));
    setWindowTitle(QString::fromStdString("Part History - " + partNumber_));
    setModal(true);
    grid_ = new QTableWidget(0, 8, this);
    grid_->setObjectName(QStringLiteral("grdMoves"));
    // The headings stand in the order of the elements in a GetHistory row, because Load copies
    // element c into column c.
    grid_->setHorizontalHeaderLabels(
        {"Time (UTC)", "User", "Machine", "Kind", "Field", "Old value", "New value", "Movement"});
    grid_->setSelectionBehavior(QAbstractItemView::SelectRows);
    grid_->setSelectionMode(QAbstractItemView::SingleSelection);
    // Undo reads the movement's id back from the text in column 7, so the cells must stay
    // read-only.
    grid_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    grid_->horizontalHeader()->setStretchLastSection(true);
    auto* undo = new QPushButton(QStringLiteral("&Undo"), this);
    undo->setObjectName(QStringLiteral("btnUndo"));
    auto* close = new QPushButton(QStringLiteral("Close"), this);
    close->setObjectName(QStringLiteral("btnClose"));
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(undo);
    buttons->addWidget(close);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(grid_);
    layout->addLayout(buttons);
    resize(720, 360);
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
    connect(undo, &QPushButton::clicked, this, [this] { Undo(); });
    Load();
  }

  // Fetches the whole history again and rebuilds the grid; used for the first display and after
  // each undo.
  void Load() {
    OleVariant rows;
    BStr number(Utf8ToWide(partNumber_));
    SetErrorInfo(0, nullptr);
    Check(Movements(form_)->GetHistory(number.get(), 0, rows.Put()));
    // Cleared only after the call has succeeded, so a failed reload leaves the old rows in place.
    grid_->setRowCount(0);
    for (LONG k = rows.LowBound(); k <= rows.HighBound(); ++k) {
      OleVariant row = rows.GetElement(k);
      const int at = grid_->rowCount();
      grid_->insertRow(at);
      for (int c = 0; c < 8; ++c) {
        const std::string text = c == 7 ? std::to_string(row.GetElement(c).AsInteger()) : Text(row.GetElement(c));
        grid_->setItem(at, c, new QTableWidgetItem(QString::fromStdString(text)));
      }
    }
    // Makes the top row current, which is the row Undo acts on. After an undo that row is the new
    // undo movement, so a second press sends that movement's id.
    if (grid_->rowCount() > 0) grid_->selectRow(0);
  }

  void Undo() {
    // A slot lets no failure escape; the error display shows it as for any command.
    try {
      // An empty grid has no current row and gives -1, so the button then does nothing.
      const int row = grid_->currentRow();
      if (row < 0) return;
      const int32_t id = grid_->item(row, 7)->text().toInt();
      SetErrorInfo(0, nullptr);
      Check(Movements(form_)->UndoMovement(id));
      // Reached only when the server accepted the undo; it brings in the row the undo itself
      // added.
      Load();
    } catch (const std::exception& e) {
      Application.ShowException(e);
    }
  }

 private:
  TfrmMain& form_;
  std::string partNumber_;
  QTableWidget* grid_ = nullptr;
};

[[noreturn]] void Refuse(const std::string& file, int line, int column, const std::string& message) {
  throw Exception(file + ": line " + std::to_string(line) + ", column " + std::to_string(column) + ": " + message);
}

}  // namespace

void AddMovementCommands(TfrmMain& form) {
  AddItem(form, form.Edit1, "History1", "&History...", nullptr, &HistoryClick);
  // Import1 and Export1 both go in front of this action, so adding Import first yields Import,
  // Export, Exit. Without Exit1 they go to the end of the menu.
  QAction* exit = form.Exit1 ? form.Exit1->Action() : nullptr;
  AddItem(form, form.File1, "Import1", "&Import...", exit, &ImportClick);
  AddItem(form, form.File1, "Export1", "&Export...", exit, &ExportClick);
}

void HistoryClick(TfrmMain& form) {
  // The part number is taken from column 0 of the grid's current row.
  const std::string number = form.StringGrid1->Cells(0, form.StringGrid1->Row());
  HistoryWindow window(form, number);
  window.exec();
}

void ImportClick(TfrmMain& form) {
  std::string path;
  if (!InputQuery("Import Parts", "CSV file to import:", path) || path.empty()) return;
  // A failure throws past the message box below, so the count is reported only for a completed
  // import.
  const int rows = ImportParts(form, path);
  MessageBox(std::to_string(rows) + (rows == 1 ? " row" : " rows") + " imported from " + path + ".", "Import Parts",
             MB_OK | MB_ICONINFORMATION);
}

void ExportClick(TfrmMain& form) {
  std::string path;
  if (!InputQuery("Export Parts", "CSV file to write:", path) || path.empty()) return;
  const int parts = ExportParts(form, path);
  MessageBox(std::to_string(parts) + (parts == 1 ? " part" : " parts") + " written to " + path + ".", "Export Parts",
             MB_OK | MB_ICONINFORMATION);
}

// Builds the whole text in memory before it touches the file, so a failing server call leaves an
// existing file at path as it was.
int ExportParts(TfrmMain& form, const std::string& path) {
  OleVariant fields = OleVariant::CreateArray(0, 4, VT_VARIANT);
  for (int32_t f = 0; f < 5; ++f) fields.PutElement(f, OleVariant(f));
  OleVariant rows = form.PartServer1->GetAll(fields);
  std::string out = csv::Line(kColumns);
  int count = 0;
  for (LONG k = rows.LowBound(); k <= rows.HighBound(); ++k, ++count) {
    OleVariant row = rows.GetElement(k);
    char price[64];
    // to_chars ignores the locale, so the decimal sign is a point on every machine; 0.25 becomes
    // "0.2500".
    auto [end, ec] = std::to_chars(price, price + sizeof price, row.GetElement(2).AsDouble(), std::chars_format::fixed, 4);
    out += csv::Line({Text(row.GetElement(0)), Text(row.GetElement(1)), std::string(price, ec == std::errc() ? end : price),
                      std::to_string(row.GetElement(3).AsInteger()), std::to_string(row.GetElement(4).AsInteger())});
  }
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << out;
  // Closing flushes the last buffered bytes, so the test below catches a failed open, write or
  // flush alike.
  file.close();
  if (!file) throw Exception("Cannot write " + path + ".");
  return count;
}

// Checks and converts the whole file before the single server call, so a bad row anywhere means
// nothing is sent.
int ImportParts(TfrmMain& form, const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw Exception("Cannot read " + path + ".");
  std::stringstream content;
  content << file.rdbuf();
  std::vector<csv::Record> records;
  try {
    records = csv::Parse(content.str());
  } catch (const csv::Error& e) {
    throw Exception(path + ": " + e.what());
  }
  if (records.empty()) throw Exception(path + ": the file has no header row.");
  // Holds the field number for each CSV column. The header may name a subset in another order:
  // PARTNO,ONHAND gives {0, 3}.
  std::vector<int32_t> numbers;
  for (size_t c = 0; c < records[0].fields.size(); ++c) {
    std::string name;
    // Header names match in either case. The cast matters because toupper is undefined for
    // negative char values.
    for (char ch : records[0].fields[c]) name += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    int32_t number = -1;
    for (size_t k = 0; k < kColumns.size(); ++k)
      if (name == kColumns[k]) number = static_cast<int32_t>(k);
    if (number < 0) Refuse(path, records[0].line, static_cast<int>(c) + 1, "no such column: " + records[0].fields[c]);
    numbers.push_back(number);
  }
  OleVariant fields = OleVariant::CreateArray(0, static_cast<LONG>(numbers.size()) - 1, VT_VARIANT);
  for (size_t k = 0; k < numbers.size(); ++k) fields.PutElement(static_cast<LONG>(k), OleVariant(numbers[k]));
  // The upper bound is inclusive and the header is not sent, hence minus 2: three records give
  // rows 0 to 1.
  OleVariant rows = OleVariant::CreateArray(0, static_cast<LONG>(records.size()) - 2, VT_VARIANT);
  for (size_t r = 1; r < records.size(); ++r) {
    const csv::Record& record = records[r];
    // Must come before the loop below, which indexes the record by the header's column count.
    if (record.fields.size() != numbers.size())
      Refuse(path, record.line, 1, "the row has " + std::to_string(record.fields.size()) + " fields, the header " +
                                       std::to_string(numbers.size()));
    OleVariant row = OleVariant::CreateArray(0, static_cast<LONG>(numbers.size()) - 1, VT_VARIANT);
    for (size_t c = 0; c < numbers.size(); ++c) {
      const std::string& value = record.fields[c];
      const char* first = value.data();
      const char* last = value.data() + value.size();
      if (numbers[c] == fnUnitPrice) {
        double number = 0;
        auto [end, ec] = std::from_chars(first, last, number);
        // The number must fill the whole field, so "12.5x" is refused, as is "1e999". from_chars
        // also accepts "inf" and "nan", which isfinite rejects. An empty field leaves 0.
        if (!value.empty() && (ec != std::errc() || end != last || !std::isfinite(number)))
          Refuse(path, record.line, static_cast<int>(c) + 1, "'" + value + "' is no number");
        row.PutElement(static_cast<LONG>(c), OleVariant(number));
      } else if (numbers[c] == fnOnHand || numbers[c] == fnReorder) {
        int32_t number = 0;
        auto [end, ec] = std::from_chars(first, last, number);
        // "1.5" stops at the point and "2147483648" overflows, so both are refused; an empty field
        // counts as 0.
        if (!value.empty() && (ec != std::errc() || end != last))
          Refuse(path, record.line, static_cast<int>(c) + 1, "'" + value + "' is no whole number of 32 bits");
        row.PutElement(static_cast<LONG>(c), OleVariant(number));
      } else {
        row.PutElement(static_cast<LONG>(c), OleVariant(std::u16string_view(Utf8ToWide(value))));
      }
    }
    rows.PutElement(static_cast<LONG>(r - 1), row);
  }
  // Asked for after the file's checks, so a bad file is reported with its position even when the
  // server lacks the interface.
  ComPtr<IPartServer2> server = Movements(form);
  SetErrorInfo(0, nullptr);
  Check(server->ImportParts(fields.Raw(), rows.Raw()));
  // Counts the data rows of the file, without the header.
  return static_cast<int>(records.size()) - 1;
}

}  // namespace Keldrin
