// TStockMovements (unit Movements): the movement journal Moves.dbf beside the parts table, and
// the changes to parts that it records. Every change made through here is one unit of work: its
// movements are written to the journal first (one row per changed field, each row durable when
// it is posted), then the part's row is changed; a change the store refuses takes its movements
// out again before the refusal is raised. A process killed in between leaves movements whose
// change is missing; opening the journal finds them (only the last unit of work can be
// incomplete) and rolls that unit back, so that after every open the journal's last movement of
// each part field holds the value the part has. docs/dbase-format.md describes the table.
//
// Movement kinds: ADD and DELETE (one row for each of the five fields), MODIFY (one row per
// changed field), USE and RECEIVE (ONHAND). VIA says what made it besides a plain call: IMPORT or
// UNDO (then UNDOES holds the movement it takes back).
//
// The journal only grows, so it is never held in memory: movements are appended to the file,
// and every read (the next id, the history, an undo, the repair at open) walks the file from its
// end in blocks, holding a block and what it returns.
//
// Ownership and threads: one instance over the process's store, made after the store and freed
// before it; it uses the store's database and table. Main thread only, as the store.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/automation/ole_variant.h"
#include "platform/db/append_table.h"
#include "platform/db/field.h"
#include "server/store/DataModule.h"
#include "server/store/Parts.h"

struct TMovement {
  int32_t Id = 0;
  int32_t Unit = 0;          // the unit of work; every movement of one call shares it
  std::string Time;          // UTC, "YYYY-MM-DDTHH:MM:SSZ"
  std::string User;
  std::string Machine;
  std::string PartNumber;    // the part's number before the change
  std::string Kind;          // ADD, DELETE, MODIFY, USE, RECEIVE
  std::string Field;         // PARTNO, DESC, UNITPRICE, ONHAND, REORDER
  std::string OldValue;      // as text: numbers locale-free, prices with four decimals
  std::string NewValue;
  std::string Via;           // "", IMPORT or UNDO
  int32_t Undoes = 0;
  // What a history shows as its kind: the VIA when there is one (Import, Undo), else the kind.
  std::string ShownKind() const;
};

// What a change did, for the caller to tell the sinks: an added part (all five fields), a
// deleted one, or changed fields of a part known by PartNumber (its number before the change).
struct TPartChange {
  enum class Kind { kAdded, kDeleted, kModified } What = Kind::kModified;
  std::string PartNumber;
  TPart After;
  std::vector<int32_t> Fields;  // field numbers changed (kModified)
};

class TStockMovements {
 public:
  // Opens Moves.dbf in the store's directory, creating it when there is none, and rolls back an
  // incomplete last unit of work. A reader beside a running server (repair false) repairs
  // nothing, as the server may be between the two halves of a change.
  explicit TStockMovements(TPartDM& store, bool repair = true);
  TStockMovements(const TStockMovements&) = delete;
  TStockMovements& operator=(const TStockMovements&) = delete;

  static std::vector<TFieldDef> JournalDefinition();

  // Who the movements are recorded for; by default the account this process runs as and the
  // machine's host name.
  void SetCaller(std::string user, std::string machine);
  // While it lives, the movements are recorded for user at machine instead (the remote caller of
  // the call being served); an empty user records them for the default. Scopes nest: each puts
  // back what was recorded before it.
  class TCallerScope {
   public:
    TCallerScope(TStockMovements* journal, std::string user, std::string machine);
    ~TCallerScope();
    TCallerScope(const TCallerScope&) = delete;
    TCallerScope& operator=(const TCallerScope&) = delete;

   private:
    TStockMovements* journal_;
    std::string user_;
    std::string machine_;
  };

  // The store's operations, journaled; they refuse and return as TPartDM's do.
  void AddPart(const OleVariant& fields, const OleVariant& values);
  bool DeletePart(const std::string& partNumber);
  bool ModifyPart(const std::string& partNumber, const OleVariant& fields, const OleVariant& values);
  int32_t UsePart(const std::string& partNumber, int32_t quantity);
  // Adds stock; a quantity of 0 or less is refused. The new quantity on hand.
  int32_t ReceivePart(const std::string& partNumber, int32_t quantity);
  // Applies the opposite of movement id as a new unit of work, with the checks of a change
  // made by hand; refuses a movement that is unknown, undone already or overtaken.
  TPartChange Undo(int32_t id);
  // Adds or updates one part per row, all or nothing; a refusal names the row (its index in
  // rows) and the field. The changes, one per part that changed.
  std::vector<TPartChange> Import(const OleVariant& fields, const OleVariant& rows);

  // The movements of partNumber (every part's for an empty one), newest first, at most maxCount
  // (every one for maxCount <= 0).
  std::vector<TMovement> History(const std::string& partNumber, int maxCount);
  // The same as the contract's array of rows (time, user, machine, kind, field, old value, new
  // value, movement id).
  OleVariant HistoryRows(const std::string& partNumber, int maxCount);

  // The units of work the last open rolled back (0 or 1).
  int RolledBack() const { return rolledBack_; }

  TAppendTable tblMoves;

 private:
  struct Group;  // the movements of one part inside a unit of work
  // Calls visit(movement, record index) for each movement, newest first, until it returns false.
  template <class Visit>
  void ScanNewestFirst(Visit&& visit);
  TMovement Decode(std::span<const uint8_t> record) const;
  void Write(std::vector<TMovement>& rows);
  void Remove(int32_t unit);
  void Recover();
  template <class Apply>
  void Commit(std::vector<TMovement>& rows, Apply&& apply);
  TMovement Stamp(std::string partNumber, std::string kind, std::string field, std::string oldValue,
                  std::string newValue) const;

  TPartDM& store_;
  std::string user_;
  std::string machine_;
  std::string callUser_;  // the caller scope's; empty: the default above
  std::string callMachine_;
  int rolledBack_ = 0;
  struct Columns {
    int id, unit, time, user, machine, partNumber, kind, field, oldValue, newValue, via, undoes;
  } columns_{};
  dbf::RecordBytes block_;     // the block a scan reads; kept between scans
  uint32_t lastAppended_ = 0;  // the record index of the last movement written
};

// A part number as the table stores it: cut to the column's 12 characters, trailing blanks
// dropped (what lookups then find).
std::string StoredPartNumber(const std::string& partNumber);

// The process's journal, made after PartDM by the part server; nullptr where no one made it
// (changes then go to the store unjournaled).
extern TStockMovements* Movements;
