// TTable: a dataset over one dBASE table file, opened shared for reading and writing, with no
// filter: rows are visited in the order they stand in the file, deleted rows never. Locate on a
// text column is answered by an index in memory, built at the first lookup on that column and
// kept up with every change; no index file is written.
//
// The table keeps the rows as they were when it last synchronised with the file. First, Last,
// Locate, RecordCount, Refresh, Edit, Post and Delete look first whether another process changed
// the file and then load the rows again (observers then get AboutToReset / Reset): Locate and
// RecordCount compare the mapped header only (every engine write moves its change serial), the
// others also the file's size and times (see dbf_file.h). Next,
// Prior and the row access by position read the rows as last synchronised, so a walk from First
// to Eof sees one consistent table and a grid's paint never changes the data under it.
//
// Editing follows the dataset states: Append enters insert mode with a blank pending row, Edit
// enters edit mode on the current row (taking its record lock and re-reading it, so a change made
// by another process meanwhile is not lost), Post writes the pending row durably and returns to
// browse mode, Cancel discards it. A failed Post leaves the table in its mode with the pending
// row, so the caller can cancel. Navigating or locating with a pending row posts it first.
//
// Errors are raised as EDatabaseError with the engine's message.
//
// Threads and lifetime: owned by its creator (a data module), used on one thread. Its fields and
// observers are told when it is destroyed (see field.h, dataset_observer.h). The database it
// names must stay alive while the table is open; closing the database closes the table.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/db/dataset_observer.h"
#include "platform/db/field.h"
#include "platform/db/observer_list.h"

namespace dbf {
class DbfFile;
class KeyIndex;
struct Snapshot;
}  // namespace dbf
class TDatabase;
class TextCodec;
struct CodePageInfo;

// The code page of the text of the table file at path whose language-driver byte is
// languageDriver: the byte's, or for byte 0 its .cpg file's (1252 without one). Raises
// EDatabaseError for one the engine does not know.
const CodePageInfo& TableCodePage(const std::string& path, uint8_t languageDriver);

class TTable {
 public:
  TTable();
  TTable(const TTable&) = delete;
  TTable& operator=(const TTable&) = delete;
  ~TTable();

  // Properties, set while the table is closed.
  void SetDatabase(TDatabase* database);
  TDatabase* Database() const { return database_; }
  // The file name inside the database's directory; ".dbf" is added when it has no extension.
  // When no file has exactly this name, a file whose name differs only in letter case is taken.
  void SetTableName(std::string tableName);
  const std::string& TableName() const { return tableName_; }
  // How long a lock held by another process is waited for before the operation fails.
  void SetLockTimeout(std::chrono::milliseconds timeout);
  // Opens the file for reading only; every write (Edit, Post, Delete) then fails with
  // "Table '<path>' is read-only", as it does for a file this process may not write.
  void SetReadOnly(bool readOnly);
  bool ReadOnly() const { return readOnly_; }

  void Open();
  void Close();
  bool Active() const { return file_ != nullptr; }
  TDataSetState State() const { return state_; }
  // The path of the table file (as opened, or as it would be opened).
  std::string FilePath() const;
  uint8_t LanguageDriver() const;
  // The code page of the table's text (65001 for UTF-8): the one its language-driver byte names,
  // or for byte 0 the one its .cpg file names (1252 without one).
  int CodePage() const;

  // Writes a new, empty dBASE III+ table (code page 1252) with these columns into the database's
  // directory under TableName. Fails when the file exists already; never replaces it.
  void CreateTable(const std::vector<TFieldDef>& fieldDefs);

  // Navigation.
  void First();
  void Next();
  void Prior();
  void Last();
  bool Eof() const { return eof_; }
  bool Bof() const { return bof_; }
  // The number of visible rows (deleted rows are not counted).
  int RecordCount();
  // Records of the rows as last synchronised whose flag byte is neither ' ' (live) nor '*'
  // (deleted): damaged, so they are no rows, never visited and not counted by RecordCount.
  // Opening a table that holds some, or whose header count had to be made to agree with its
  // complete records, also says so on standard error.
  int DamagedRecords() const { return damaged_; }
  // Finds the first row in table order whose column fieldName equals key exactly over the whole
  // value, letter case included, and makes it the current row. Returns false, leaving the current
  // row where it was, when no row matches.
  bool Locate(std::string_view fieldName, std::string_view key);
  // The first visible row after row after (-1: from the first) whose column fieldName equals key
  // as Locate compares, or -1. Looks at the rows as last synchronised, and neither moves the
  // current row nor leaves edit or insert mode, so a pending row can be checked against the others.
  int FindRow(std::string_view fieldName, std::string_view key, int after = -1);
  void Refresh();

  // Editing.
  void Append();
  void Edit();
  void Post();
  void Cancel();
  void Delete();

  // Fields. FieldByName raises "Field '%s' not found"; FindField returns nullptr instead. Names
  // compare without regard to letter case.
  TField& FieldByName(std::string_view fieldName) const;
  TField* FindField(std::string_view fieldName) const;
  const std::vector<TField*>& Fields() const { return fields_; }

  // Row access by position for grid models, over the rows as last synchronised.
  int RowCount() const { return static_cast<int>(rows_.size()); }
  // The current row; -1 when there is none. After Next has passed the last row this is still
  // the last row (Eof is then true).
  int CurrentRow() const { return current_; }
  void MoveToRow(int row);

  // Change notification.
  void Subscribe(TDataSetObserver* observer) { observers_.Add(observer); }
  void Unsubscribe(TDataSetObserver* observer) { observers_.Remove(observer); }
  // While disabled (counted), moves of the current row are not announced; EnableControls
  // announces the final position once. Structural notifications are always delivered, because a
  // view has to learn of them before its data changes.
  void DisableControls();
  void EnableControls();

 private:
  friend class TField;
  friend class TDatabase;

  // For fields.
  std::span<const uint8_t> ActiveRecord() const;
  std::span<const uint8_t> RowRecord(int row) const;
  std::span<uint8_t> PendingRecord();
  const TextCodec& Codec() const { return *codec_; }
  void AddPersistentField(TField* field);
  void RemoveField(TField* field);

  void CheckActive() const;
  void CheckInactive(const char* what) const;
  void CheckBrowseMode();
  void CheckNotEmpty() const;
  // full: also by the file's size and times, not only by its header (see DbfFile::Sync).
  void SyncWithFile(bool full);
  // The index of field's column over the rows as last synchronised, built when missing.
  dbf::KeyIndex& IndexOf(const TField& field);
  // Record index was written into the rows as loaded: the indexes learn its value.
  void IndexRecord(uint32_t index);
  // Replaces the rows with newly loaded ones and keeps the current row on record keepIndex (or
  // the next visible one), telling the observers.
  void ApplySnapshot(dbf::Snapshot snapshot, std::optional<uint32_t> keepIndex);
  void RebuildRows();
  void ReportRepairs() const;
  int RowOfRecord(uint32_t index) const;  // the visible row at or after record index
  void SetCurrent(int row, bool bof, bool eof);
  void SetState(TDataSetState state);
  void BindFields();
  void UnbindFields();
  std::string ResolvePath() const;
  void CloseFile();

  TDatabase* database_ = nullptr;
  std::string tableName_;
  std::chrono::milliseconds lockTimeout_{10000};
  bool readOnly_ = false;

  std::unique_ptr<dbf::DbfFile> file_;
  std::unique_ptr<TextCodec> codec_;
  std::unique_ptr<dbf::Snapshot> snapshot_;
  std::vector<uint32_t> rows_;  // record index of each visible row
  std::vector<std::unique_ptr<dbf::KeyIndex>> indexes_;  // by column; dropped with the rows
  int damaged_ = 0;
  uint32_t firstDamaged_ = 0;
  int current_ = -1;
  bool bof_ = true;
  bool eof_ = true;
  TDataSetState state_ = TDataSetState::dsInactive;
  std::vector<uint8_t> pending_;
  uint32_t editIndex_ = 0;

  std::vector<TField*> persistent_;
  std::vector<std::unique_ptr<TField>> defaults_;
  std::vector<TField*> fields_;

  ObserverList<TDataSetObserver> observers_;
  int disableCount_ = 0;
  bool cursorMovedWhileDisabled_ = false;
};
