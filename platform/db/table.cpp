/*
 * Works on a memory copy of the table file: snapshot_ holds the records, rows_ lists the numbers
 * of the live ones in ascending order, and current_ is a position in rows_, or -1 when there is
 * none. Open loads the copy and binds the fields to columns; First, Last, Refresh and Locate bring
 * it up to date with the file before they move. Edit and Append fill pending_, and Post writes
 * that to the file first and to the copy afterwards. Observers hear of changes to the rows in
 * pairs of calls, one before and one after.
 */
#include "platform/db/table.h"

#include <dirent.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

#include "platform/db/code_page.h"
#include "platform/db/database.h"
#include "platform/db/database_error.h"
#include "platform/db/dbf_file.h"
#include "platform/db/key_index.h"

namespace {

constexpr const char* kClosedMessage = "Cannot perform this operation on a closed dataset";
constexpr const char* kEmptyMessage = "Cannot perform this operation on an empty dataset";

// Column names are ASCII; they compare without regard to letter case.
bool SameName(std::string_view a, std::string_view b) {
  // Folded by hand so that the process's locale has no say; bytes outside a to z compare as they
  // are.
  auto fold = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return fold(x) == fold(y); });
}

// N and F give the same kind, so one TFloatField binds to either. An unlisted letter gives
// ftUnknown, which does not stop a table with default fields from opening.
TFieldType KindOfColumn(char type) {
  switch (type) {
    case 'C':
      return TFieldType::ftString;
    case 'N':
    case 'F':
      return TFieldType::ftFloat;
    case 'L':
      return TFieldType::ftBoolean;
    case 'D':
      return TFieldType::ftDate;
    case 'M':
      return TFieldType::ftMemo;
    default:
      return TFieldType::ftUnknown;
  }
}

// The .cpg file beside a table: the same name with the extension .cpg, in any letter case.
std::optional<std::string> ReadCodePageFile(const std::string& tablePath) {
  namespace fs = std::filesystem;
  fs::path wanted = fs::path(tablePath).replace_extension(".cpg");
  fs::path dir = wanted.has_parent_path() ? wanted.parent_path() : fs::path(".");
  std::error_code ec;
  // A directory that cannot be read sets ec and gives an empty loop, so the table counts as having
  // no .cpg file.
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (strcasecmp(entry.path().filename().c_str(), wanted.filename().c_str()) != 0) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string text(256, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // At most 256 bytes count. A file that could not be opened leaves gcount at 0, and the empty
    // text then ends as nullopt below.
    text.resize(static_cast<size_t>(in.gcount()));
    // A UTF-8 byte-order mark and surrounding blanks are no part of the name.
    if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
    const size_t begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) return std::nullopt;
    // For " UTF-8\r\n" begin is 1 and the last character kept is at 5, so the length is 5 + 1 - 1
    // = 5.
    return text.substr(begin, text.find_last_not_of(" \t\r\n") + 1 - begin);
  }
  return std::nullopt;
}

// The encoding of a table's text: the language-driver byte when it names one; for byte 0 (none
// marked) the .cpg file when there is one, as GDAL writes for UTF-8 and other encodings, and
// otherwise code page 1252. An encoding the engine does not know refuses the table.
const CodePageInfo* CodePageOf(const std::string& path, uint8_t driver) {
  if (driver == 0) {
    // A .cpg file holding only blanks gives nullopt too, and the table then falls through to the
    // lookup of byte 0.
    if (auto name = ReadCodePageFile(path)) {
      if (const CodePageInfo* named = LookupCodePageName(*name)) return named;
      throw EDatabaseError("Cannot open table '" + path + "': unknown code page '" + *name + "' in its .cpg file");
    }
  }
  const CodePageInfo* codePage = LookupLanguageDriver(driver);
  if (!codePage) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02X", driver);
    throw EDatabaseError("Cannot open table '" + path + "': unknown code page (language driver " + hex + ")");
  }
  return codePage;
}

}  // namespace

const CodePageInfo& TableCodePage(const std::string& path, uint8_t languageDriver) {
  return *CodePageOf(path, languageDriver);
}

TTable::TTable() = default;

TTable::~TTable() {
  // A pending row is discarded here, not posted. An exception leaving a destructor would end the
  // process, hence the catch.
  try {
    Close();
  } catch (...) {
    // Closing releases memory and descriptors only; nothing is left to report to.
  }
  if (database_) database_->Detach(this);
  // Persistent fields belong to their owner and may live on; the null marks them as detached.
  for (TField* field : persistent_) field->dataSet_ = nullptr;
  observers_.ForEach([this](TDataSetObserver* o) { o->DataSetDestroyed(this); });
}

void TTable::SetDatabase(TDatabase* database) {
  CheckInactive("change the database of");
  // The old link is dropped before the new one is made, so the table is attached to one database
  // at a time. A null database leaves it attached to none.
  if (database_) database_->Detach(this);
  database_ = database;
  if (database_) database_->Attach(this);
}

void TTable::SetTableName(std::string tableName) {
  CheckInactive("rename");
  tableName_ = std::move(tableName);
}

void TTable::SetLockTimeout(std::chrono::milliseconds timeout) {
  lockTimeout_ = timeout;
  // The value is kept for the next Open and also handed to a file that is open already.
  if (file_) file_->setLockTimeout(timeout);
}

void TTable::SetReadOnly(bool readOnly) {
  CheckInactive("change the access of");
  readOnly_ = readOnly;
}

void TTable::CheckActive() const {
  if (!file_) throw EDatabaseError(kClosedMessage);
}

// The argument completes the message: "rename" gives "Cannot rename an open table".
void TTable::CheckInactive(const char* what) const {
  if (file_) throw EDatabaseError(std::string("Cannot ") + what + " an open table");
}

void TTable::CheckNotEmpty() const {
  if (current_ < 0 || rows_.empty()) throw EDatabaseError(kEmptyMessage);
}

// Brings the table to browse mode by posting a pending row, so moving the cursor saves an edit.
// When the write fails, Post throws with the row still pending and the caller's move does not take
// place.
void TTable::CheckBrowseMode() {
  CheckActive();
  if (state_ == TDataSetState::dsEdit || state_ == TDataSetState::dsInsert) Post();
}

std::string TTable::ResolvePath() const {
  if (!database_) throw EDatabaseError("Table '" + tableName_ + "' has no database");
  if (tableName_.empty()) throw EDatabaseError("Table of database '" + database_->DatabaseName() + "' has no name");
  std::filesystem::path name(tableName_);
  // A name without an extension gets one, so PARTS becomes PARTS.dbf; a name that has one is kept.
  if (!name.has_extension()) name += ".dbf";
  // A closed database has no directory in use yet, so its PATH parameter stands in.
  std::filesystem::path dir(database_->Connected() ? database_->Directory() : database_->Param("PATH"));
  std::filesystem::path exact = dir / name;
  std::error_code ec;
  // A name with a directory part of its own is taken literally; the search below covers the
  // database's directory only.
  if (std::filesystem::exists(exact, ec) || name.has_parent_path()) return exact.string();
  // Tables copied from systems whose file names ignore letter case often arrive as PARTS.DBF.
  if (DIR* d = opendir(dir.c_str())) {
    std::string found;
    while (dirent* e = readdir(d)) {
      if (strcasecmp(e->d_name, name.c_str()) == 0) {
        found = e->d_name;
        break;
      }
    }
    closedir(d);
    if (!found.empty()) return (dir / found).string();
  }
  // With no match the exact path is returned, which is the name CreateTable needs for a new file.
  return exact.string();
}

std::string TTable::FilePath() const { return file_ ? file_->path() : ResolvePath(); }

uint8_t TTable::LanguageDriver() const {
  CheckActive();
  return file_->header().fixed.languageDriver;
}

int TTable::CodePage() const {
  CheckActive();
  return codec_->codePage().codePage;
}

void TTable::CreateTable(const std::vector<TFieldDef>& fieldDefs) {
  CheckInactive("create");
  // Opened first so that ResolvePath works from the database's directory. The table itself stays
  // closed after its file is created.
  if (database_ && !database_->Connected()) database_->Open();
  std::vector<dbf::Column> columns;
  for (const auto& def : fieldDefs) {
    dbf::Column c;
    c.name = def.Name;
    c.width = def.Size;
    if (def.DataType == TFieldType::ftString) {
      c.type = 'C';
    } else if (def.DataType == TFieldType::ftFloat) {
      c.type = 'N';
      c.decimals = def.Precision;
    } else {
      throw EDatabaseError(std::string("Cannot create a column of kind ") + FieldTypeName(def.DataType) + ": '" +
                           def.Name + "'");
    }
    columns.push_back(std::move(c));
  }
  auto header = dbf::NewHeader(columns, kDefaultLanguageDriver);
  if (!header) throw EDatabaseError("Cannot create table '" + tableName_ + "': " + header.error().message);
  CheckDb(dbf::DbfFile::Create(ResolvePath(), header.value()));
}

// The steps that can fail on the file or its encoding work on local variables first, so an
// exception from them leaves the table closed and the observers undisturbed. Calling Open on an
// open table does nothing.
void TTable::Open() {
  if (file_) return;
  if (!database_) throw EDatabaseError("Table '" + tableName_ + "' has no database");
  database_->Open();
  const std::string path = ResolvePath();
  auto file = CheckDb(dbf::DbfFile::Open(path, lockTimeout_, readOnly_));
  const CodePageInfo* codePage = CodePageOf(path, file->header().fixed.languageDriver);
  auto codec = TextCodec::Create(*codePage);
  if (!codec) throw EDatabaseError("Cannot open table '" + path + "': " + codec.error().message);
  auto snapshot = CheckDb(file->Load());

  observers_.ForEach([](TDataSetObserver* o) { o->AboutToReset(); });
  file_ = std::move(file);
  codec_ = std::make_unique<TextCodec>(std::move(codec).value());
  try {
    // Binding reads the header through file_, which must therefore be set already. On failure the
    // members are put back and Reset is still sent, because the observers have had AboutToReset.
    BindFields();
  } catch (...) {
    UnbindFields();
    file_.reset();
    codec_.reset();
    observers_.ForEach([](TDataSetObserver* o) { o->Reset(); });
    throw;
  }
  snapshot_ = std::make_unique<dbf::Snapshot>(std::move(snapshot));
  // Needs both file_ (for the record length) and snapshot_.
  RebuildRows();
  ReportRepairs();
  current_ = rows_.empty() ? -1 : 0;
  bof_ = true;
  // A table without rows stands at both ends at once; otherwise the cursor starts on row 0 with
  // bof_ alone set.
  eof_ = rows_.empty();
  state_ = TDataSetState::dsBrowse;
  // Sent once all members agree, since an observer may read the table from inside these calls.
  observers_.ForEach([](TDataSetObserver* o) { o->Reset(); });
  observers_.ForEach([](TDataSetObserver* o) { o->StateChanged(TDataSetState::dsBrowse); });
  observers_.ForEach([this](TDataSetObserver* o) { o->CurrentRowChanged(current_); });
}

// Links fields to columns by name. The fields get pointers into the header held by file_, so
// UnbindFields must run before file_ is released, as Open and CloseFile do.
void TTable::BindFields() {
  const auto& columns = file_->header().columns;
  auto findColumn = [&](const std::string& name) -> int {
    for (size_t i = 0; i < columns.size(); ++i)
      if (SameName(columns[i].name, name)) return static_cast<int>(i);
    return -1;
  };
  fields_.clear();
  // A single persistent field is enough to suppress the default ones; columns that no persistent
  // field names are then out of reach.
  if (!persistent_.empty()) {
    for (TField* field : persistent_) {
      int index = findColumn(field->FieldName());
      // Fields bound before this one stay bound when it throws; Open undoes them through
      // UnbindFields.
      if (index < 0) throw EDatabaseError("Field '" + field->FieldName() + "' not found");
      TFieldType actual = KindOfColumn(columns[static_cast<size_t>(index)].type);
      if (actual != field->DataType())
        throw EDatabaseError("Type mismatch for field '" + field->FieldName() +
                             "', expecting: " + FieldTypeName(field->DataType()) + " actual: " + FieldTypeName(actual));
      field->column_ = &columns[static_cast<size_t>(index)];
      // FieldNo counts from 1, so column 0 gets 1 and 0 is left to mean unbound.
      field->fieldNo_ = index + 1;
      fields_.push_back(field);
    }
    return;
  }
  for (size_t i = 0; i < columns.size(); ++i) {
    const dbf::Column& c = columns[i];
    std::unique_ptr<TField> field;
    switch (KindOfColumn(c.type)) {
      case TFieldType::ftString:
        field = std::make_unique<TStringField>(*this, c.name, c.width, FieldOrigin::kDefault);
        break;
      case TFieldType::ftFloat:
        field = std::make_unique<TFloatField>(*this, c.name, FieldOrigin::kDefault);
        break;
      default:
        // Kinds without a class of their own get a plain TField, so their columns are still listed
        // and found by name.
        field = std::make_unique<TField>(*this, c.name, KindOfColumn(c.type), c.width, FieldOrigin::kDefault);
        break;
    }
    field->column_ = &c;
    field->fieldNo_ = static_cast<int>(i) + 1;
    fields_.push_back(field.get());
    // fields_ holds plain pointers for lookup and defaults_ owns the objects, so the pointer is
    // taken before the move.
    defaults_.push_back(std::move(field));
  }
}

void TTable::UnbindFields() {
  for (TField* field : persistent_) {
    field->column_ = nullptr;
    field->fieldNo_ = 0;
  }
  // Emptied before defaults_ frees objects it points to.
  fields_.clear();
  defaults_.clear();
}

void TTable::Close() {
  if (!file_) return;
  // Values not yet posted are lost. This must come before CloseFile, because Cancel needs file_ to
  // release the record lock.
  if (state_ == TDataSetState::dsEdit || state_ == TDataSetState::dsInsert) Cancel();
  observers_.ForEach([](TDataSetObserver* o) { o->AboutToReset(); });
  CloseFile();
  observers_.ForEach([](TDataSetObserver* o) { o->Reset(); });
  observers_.ForEach([](TDataSetObserver* o) { o->StateChanged(TDataSetState::dsInactive); });
  observers_.ForEach([](TDataSetObserver* o) { o->CurrentRowChanged(-1); });
}

// Sets state_ and current_ directly instead of through SetState and SetCurrent, so no observer is
// called while members are half cleared; Close sends the notices afterwards.
void TTable::CloseFile() {
  UnbindFields();
  file_.reset();
  codec_.reset();
  snapshot_.reset();
  rows_.clear();
  indexes_.clear();
  damaged_ = 0;
  pending_.clear();
  current_ = -1;
  bof_ = eof_ = true;
  state_ = TDataSetState::dsInactive;
}

void TTable::AddPersistentField(TField* field) {
  CheckInactive("add a field to");
  persistent_.push_back(field);
}

// Unlike AddPersistentField this is allowed on an open table, since a field can be destroyed at
// any time.
void TTable::RemoveField(TField* field) {
  persistent_.erase(std::remove(persistent_.begin(), persistent_.end(), field), persistent_.end());
  fields_.erase(std::remove(fields_.begin(), fields_.end(), field), fields_.end());
}

// Walks the bound fields and returns the first match. A closed table has none bound, so the result
// is then nullptr.
TField* TTable::FindField(std::string_view fieldName) const {
  for (TField* field : fields_)
    if (SameName(field->FieldName(), fieldName)) return field;
  return nullptr;
}

TField& TTable::FieldByName(std::string_view fieldName) const {
  TField* field = FindField(fieldName);
  if (!field) throw EDatabaseError("Field '" + std::string(fieldName) + "' not found");
  return *field;
}

// ---- rows and synchronisation

void TTable::RebuildRows() {
  rows_.clear();
  const size_t length = file_->header().fixed.recordLength;
  rows_.reserve(snapshot_->records);
  damaged_ = 0;
  // Going through the file in order keeps rows_ ascending, which the binary search in RowOfRecord
  // depends on. Flags live, deleted, live give rows_ = {0, 2}.
  for (uint32_t i = 0; i < snapshot_->records; ++i) {
    const uint8_t flag = snapshot_->data[i * length];
    if (flag == dbf::kLiveFlag) {
      rows_.push_back(i);
    } else if (flag != dbf::kDeletedFlag) {
      // A damaged record is hidden but counted; the old value of the counter is tested, so only
      // the first one's number is kept for the report.
      if (damaged_++ == 0) firstDamaged_ = i;
    }
  }
}

void TTable::ReportRepairs() const {
  // The server has no log; standard error is where its operator (or the service manager's
  // journal) learns that a table needed care.
  const std::string& path = file_->path();
  if (const auto& recount = file_->recount())
    std::fprintf(stderr, "Table '%s': the header counted %u records, the file holds %u complete ones; it now counts %u\n",
                 path.c_str(), recount->counted, recount->complete, recount->complete);
  // Records count from 0 in memory and from 1 in the message.
  if (damaged_ > 0)
    std::fprintf(stderr, "Table '%s': %d damaged record%s skipped (record %u is the first; its flag byte is 0x%02X)\n",
                 path.c_str(), damaged_, damaged_ == 1 ? "" : "s", firstDamaged_ + 1,
                 snapshot_->data[firstDamaged_ * static_cast<size_t>(file_->header().fixed.recordLength)]);
}

// Gives the row of a record or, when that record is not live, of the next live one, and the last
// row when none follows. With rows_ = {0, 2, 5}, record 2 gives row 1, record 3 gives row 2 and
// record 9 gives row 2. Without rows the result is -1.
int TTable::RowOfRecord(uint32_t index) const {
  auto it = std::lower_bound(rows_.begin(), rows_.end(), index);
  if (it == rows_.end()) return rows_.empty() ? -1 : static_cast<int>(rows_.size()) - 1;
  return static_cast<int>(it - rows_.begin());
}

// Replaces the whole copy and puts the cursor back by record number, not by row, because rows
// ahead of it may have come or gone.
void TTable::ApplySnapshot(dbf::Snapshot snapshot, std::optional<uint32_t> keepIndex) {
  observers_.ForEach([](TDataSetObserver* o) { o->AboutToReset(); });
  *snapshot_ = std::move(snapshot);
  RebuildRows();
  // The indexes describe the former records; IndexOf builds them again when a lookup asks.
  indexes_.clear();
  if (rows_.empty()) {
    current_ = -1;
    bof_ = eof_ = true;
  } else if (keepIndex) {
    current_ = RowOfRecord(*keepIndex);
  } else {
    // With no record to keep, as when rows appear in a table that had none, current_ goes from -1
    // to 0.
    current_ = std::clamp(current_, 0, static_cast<int>(rows_.size()) - 1);
  }
  observers_.ForEach([](TDataSetObserver* o) { o->Reset(); });
  // Sent even when the row number is unchanged, as the record under it may hold other values.
  observers_.ForEach([this](TDataSetObserver* o) { o->CurrentRowChanged(current_); });
}

void TTable::SyncWithFile(bool full) {
  auto reloaded = CheckDb(file_->Sync(full));
  // No new snapshot means that the copy stands, and observers hear nothing.
  if (!reloaded) return;
  std::optional<uint32_t> keep;
  // Read before ApplySnapshot, which replaces rows_.
  if (current_ >= 0 && current_ < static_cast<int>(rows_.size())) keep = rows_[static_cast<size_t>(current_)];
  ApplySnapshot(std::move(*reloaded), keep);
}

// Builds the index of a column at the first lookup on it and keeps it in a slot per column. The
// reference holds until indexes_ is cleared by a reload or by closing.
dbf::KeyIndex& TTable::IndexOf(const TField& field) {
  const size_t column = static_cast<size_t>(field.FieldNo() - 1);
  const auto& columns = file_->header().columns;
  if (indexes_.size() < columns.size()) indexes_.resize(columns.size());
  auto& index = indexes_[column];
  if (!index) {
    const dbf::Column& c = columns[column];
    index = std::make_unique<dbf::KeyIndex>(static_cast<size_t>(c.offset), static_cast<size_t>(c.width),
                                            file_->header().fixed.recordLength);
    index->Build(snapshot_->data, snapshot_->records);
  }
  return *index;
}

// Call this after the record's bytes are in snapshot_, because Add takes the value from there.
// Columns without an index are passed over.
void TTable::IndexRecord(uint32_t record) {
  for (auto& index : indexes_)
    if (index) index->Add(snapshot_->data, snapshot_->records, record);
}

void TTable::Refresh() {
  CheckBrowseMode();
  SyncWithFile(true);
}

void TTable::SetCurrent(int row, bool bof, bool eof) {
  // Set even when the row stays the same: Next on the last row changes eof_ and nothing else.
  bof_ = bof;
  eof_ = eof;
  if (row == current_) return;
  current_ = row;
  if (disableCount_ > 0) {
    // Remembers that a notice is owed; EnableControls sends a single one however many moves there
    // were.
    cursorMovedWhileDisabled_ = true;
    return;
  }
  observers_.ForEach([this](TDataSetObserver* o) { o->CurrentRowChanged(current_); });
}

void TTable::SetState(TDataSetState state) {
  if (state == state_) return;
  state_ = state;
  observers_.ForEach([state](TDataSetObserver* o) { o->StateChanged(state); });
}

void TTable::DisableControls() { ++disableCount_; }

void TTable::EnableControls() {
  // A call without a matching DisableControls is ignored, so the count cannot go below zero.
  if (disableCount_ == 0) return;
  // Calls nest, and only the outermost one sends the notice.
  if (--disableCount_ == 0 && cursorMovedWhileDisabled_) {
    cursorMovedWhileDisabled_ = false;
    observers_.ForEach([this](TDataSetObserver* o) { o->CurrentRowChanged(current_); });
  }
}

// ---- navigation

void TTable::First() {
  CheckBrowseMode();
  SyncWithFile(true);
  // Without rows both ends are reported; with rows only bof_ is set, even when there is just one.
  SetCurrent(rows_.empty() ? -1 : 0, true, rows_.empty());
}

void TTable::Last() {
  CheckBrowseMode();
  SyncWithFile(true);
  SetCurrent(rows_.empty() ? -1 : static_cast<int>(rows_.size()) - 1, rows_.empty(), true);
}

void TTable::Next() {
  // There is no reload here except one that posting brings, so a walk with Next runs over the copy
  // as it stands.
  CheckBrowseMode();
  if (rows_.empty()) {
    SetCurrent(-1, true, true);
  } else if (current_ + 1 < static_cast<int>(rows_.size())) {
    SetCurrent(current_ + 1, false, false);
  } else {
    // eof_ is set by the step beyond the last row, not on reaching it. With three rows, Next from
    // row 2 stays on row 2 and sets eof_, so a loop that runs until eof_ handles the last row too.
    SetCurrent(current_, false, true);
  }
}

void TTable::Prior() {
  CheckBrowseMode();
  if (rows_.empty()) {
    SetCurrent(-1, true, true);
  } else if (current_ > 0) {
    SetCurrent(current_ - 1, false, false);
  } else {
    // The mirror of Next: bof_ is set by a step back from row 0.
    SetCurrent(current_, true, false);
  }
}

int TTable::RecordCount() {
  CheckActive();
  // With a row pending, the count comes from the copy as it stands, and an appended row is not
  // counted before Post.
  if (state_ == TDataSetState::dsBrowse) SyncWithFile(false);
  return static_cast<int>(rows_.size());
}

bool TTable::Locate(std::string_view fieldName, std::string_view key) {
  CheckBrowseMode();
  SyncWithFile(false);
  const int row = FindRow(fieldName, key);
  // A failed search leaves the cursor where it was, although a pending row has been posted by
  // then.
  if (row < 0) return false;
  SetCurrent(row, false, false);
  return true;
}

// Searches the copy without posting, reloading or moving the cursor. Passing the row of the last
// hit as after finds the next one.
int TTable::FindRow(std::string_view fieldName, std::string_view key, int after) {
  CheckActive();
  TField& field = FieldByName(fieldName);
  // The search begins behind after: -1 starts at row 0 and 4 starts at row 5.
  const int start = std::max(after + 1, 0);
  if (start >= static_cast<int>(rows_.size())) return -1;
  std::optional<std::string> bytes;
  if (field.LookupBytes(key, &bytes)) {
    if (!bytes) return -1;
    // The index works in record numbers, so the starting row is turned into its record and the
    // record found is turned back into a row.
    auto record = IndexOf(field).Find(snapshot_->data, snapshot_->records, *bytes, rows_[static_cast<size_t>(start)]);
    return record ? RowOfRecord(*record) : -1;
  }
  // The matcher is made once, so the key is prepared a single time for the whole walk.
  auto matches = field.KeyMatcher(key);
  for (int row = start; row < static_cast<int>(rows_.size()); ++row)
    if (matches(RowRecord(row))) return row;
  return -1;
}

void TTable::MoveToRow(int row) {
  CheckBrowseMode();
  // Checked after the post, which can add a row or reload the table and so change which rows
  // exist.
  if (row < 0 || row >= static_cast<int>(rows_.size()))
    throw EDatabaseError("Row " + std::to_string(row) + " is outside the table");
  SetCurrent(row, false, false);
}

// ---- records for fields

std::span<const uint8_t> TTable::RowRecord(int row) const {
  // A closed table or a row out of range gives an empty span instead of an exception; -1 for no
  // current row ends here as well.
  if (!snapshot_ || row < 0 || row >= static_cast<int>(rows_.size())) return {};
  const size_t length = file_->header().fixed.recordLength;
  // The span points into snapshot_, so it must not be kept across a post or a reload. With rows_ =
  // {0, 2} and records of 100 bytes, row 1 starts at byte 200.
  return std::span<const uint8_t>(snapshot_->data.data() + rows_[static_cast<size_t>(row)] * length, length);
}

std::span<const uint8_t> TTable::ActiveRecord() const {
  if (state_ == TDataSetState::dsEdit || state_ == TDataSetState::dsInsert) return pending_;
  return RowRecord(current_);
}

std::span<uint8_t> TTable::PendingRecord() {
  if (state_ == TDataSetState::dsEdit || state_ == TDataSetState::dsInsert) return pending_;
  return {};
}

// ---- editing

void TTable::Append() {
  CheckBrowseMode();
  // Blanks make every column null. The file is not touched and no lock is taken before Post, and
  // current_ stays put, so Cancel returns to the same row.
  pending_.assign(file_->header().fixed.recordLength, ' ');
  pending_[0] = dbf::kLiveFlag;
  SetState(TDataSetState::dsInsert);
}

void TTable::Edit() {
  CheckActive();
  // A second call keeps the values already entered and takes no second lock.
  if (state_ == TDataSetState::dsEdit || state_ == TDataSetState::dsInsert) return;
  CheckNotEmpty();
  const uint32_t index = rows_[static_cast<size_t>(current_)];
  // Locking hands back the record as the file has it now, so the edit starts from current values
  // even when the copy is behind. If the lock fails, the table stays in browse mode.
  std::vector<uint8_t> fresh = CheckDb(file_->LockRecord(index));
  const size_t length = fresh.size();
  uint8_t* held = snapshot_->data.data() + index * length;
  editIndex_ = index;
  pending_ = fresh;
  // Compared before the copy is overwritten; a difference means that the record was changed
  // elsewhere.
  const bool changed = !std::equal(fresh.begin(), fresh.end(), held);
  if (changed) {
    std::copy(fresh.begin(), fresh.end(), held);
    // The new value needs an index entry, or lookups by it would miss this record.
    IndexRecord(index);
  }
  SetState(TDataSetState::dsEdit);
  if (changed) {
    const int row = current_;
    observers_.ForEach([row](TDataSetObserver* o) { o->RowChanged(row); });
  }
}

// Writes the pending row to the file and then brings the copy in line. In browse mode it does
// nothing.
void TTable::Post() {
  CheckActive();
  if (state_ == TDataSetState::dsInsert) {
    // A failure throws here, before pending_ or the mode has changed, so the caller can post again
    // or cancel.
    auto outcome = CheckDb(file_->Append(pending_));
    std::vector<uint8_t> record = std::move(pending_);
    pending_.clear();
    // Back to browse mode before observers hear of rows, so that fields read the copy and not the
    // emptied pending_.
    SetState(TDataSetState::dsBrowse);
    if (outcome.reloaded) {
      ApplySnapshot(std::move(*outcome.reloaded), outcome.index);
      // ApplySnapshot leaves bof_ and eof_ alone when there are rows; this clears them.
      SetCurrent(RowOfRecord(outcome.index), false, false);
      return;
    }
    // The new record follows all others in the file, so its row goes at the end and rows_ stays
    // ascending: with 3 rows it becomes row 3.
    const int row = static_cast<int>(rows_.size());
    observers_.ForEach([row](TDataSetObserver* o) { o->RowsAboutToBeInserted(row, row); });
    snapshot_->data.insert(snapshot_->data.end(), record.begin(), record.end());
    snapshot_->records = outcome.index + 1;
    rows_.push_back(outcome.index);
    IndexRecord(outcome.index);
    observers_.ForEach([row](TDataSetObserver* o) { o->RowsInserted(row, row); });
    // Moved only after RowsInserted, so observers know the row before it becomes current.
    SetCurrent(row, false, false);
    return;
  }
  if (state_ == TDataSetState::dsEdit) {
    auto outcome = CheckDb(file_->Write(editIndex_, pending_));
    // Released only after the write. When the write throws, the lock is kept and the edit can go
    // on.
    file_->UnlockRecord(editIndex_);
    std::vector<uint8_t> record = std::move(pending_);
    pending_.clear();
    SetState(TDataSetState::dsBrowse);
    if (outcome.reloaded) {
      // The reloaded copy already replaces the old bytes, so the steps below are not needed.
      ApplySnapshot(std::move(*outcome.reloaded), editIndex_);
      return;
    }
    const size_t length = record.size();
    std::copy(record.begin(), record.end(), snapshot_->data.begin() + static_cast<ptrdiff_t>(editIndex_ * length));
    IndexRecord(editIndex_);
    const int row = RowOfRecord(editIndex_);
    observers_.ForEach([row](TDataSetObserver* o) { o->RowChanged(row); });
  }
}

// Discards the pending row; the file needs no repair, because nothing was written. An insert holds
// no record lock, so only an edit has one to release. In the other modes it does nothing.
void TTable::Cancel() {
  if (state_ == TDataSetState::dsEdit) file_->UnlockRecord(editIndex_);
  if (state_ == TDataSetState::dsEdit || state_ == TDataSetState::dsInsert) {
    pending_.clear();
    SetState(TDataSetState::dsBrowse);
  }
}

void TTable::Delete() {
  CheckActive();
  // After a cancelled insert, the row deleted is the one the cursor was on when Append was called.
  if (state_ == TDataSetState::dsInsert || state_ == TDataSetState::dsEdit) Cancel();
  CheckNotEmpty();
  const uint32_t index = rows_[static_cast<size_t>(current_)];
  auto outcome = CheckDb(file_->MarkDeleted(index));
  if (outcome.reloaded) {
    // The record is no longer live, so RowOfRecord picks the row after it, or the last one, just
    // as the steps below do.
    ApplySnapshot(std::move(*outcome.reloaded), index);
    return;
  }
  const int row = current_;
  observers_.ForEach([row](TDataSetObserver* o) { o->RowsAboutToBeRemoved(row, row); });
  // The record keeps its place and only its flag changes, so the numbers in rows_ and in the
  // indexes remain valid.
  snapshot_->data[index * static_cast<size_t>(file_->header().fixed.recordLength)] = dbf::kDeletedFlag;
  rows_.erase(rows_.begin() + row);
  // The row that followed the deleted one (or the new last row) becomes the current row.
  current_ = rows_.empty() ? -1 : std::min(row, static_cast<int>(rows_.size()) - 1);
  bof_ = eof_ = rows_.empty();
  observers_.ForEach([row](TDataSetObserver* o) { o->RowsRemoved(row, row); });
  // SetCurrent would not do here, since it is silent when the row number is the same: deleting row
  // 0 of 3 leaves current_ at 0 but on another record.
  if (disableCount_ > 0) {
    cursorMovedWhileDisabled_ = true;
    return;
  }
  observers_.ForEach([this](TDataSetObserver* o) { o->CurrentRowChanged(current_); });
}
