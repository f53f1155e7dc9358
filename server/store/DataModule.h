// TPartDM (unit DataModule): the parts store. It holds the database connection "PartDB", the
// parts table "Parts.dbf" and its five typed columns, and carries the six operations behind the
// methods of IPartServer. The server window's grid shows tblParts through a data source, so every
// change made here reaches it at once (see platform/db/dataset_observer.h).
//
// Ownership and threads: the one instance, PartDM, is created at start-up and lives until the
// process ends; it owns its components. Everything runs on the main thread; operations never
// wait for the process's own calls, only (bounded) for record locks held by other processes.
// Every failure is raised as an Exception carrying its message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/automation/ole_variant.h"
#include "platform/db/database.h"
#include "platform/db/field.h"
#include "platform/db/table.h"
#include "server/store/Parts.h"

class TPartDM {
 public:
  // Connects dbParts to the directory of the PATH setting (server/Settings.h) and opens tblParts.
  TPartDM();
  // The same over an explicit directory (tests, tools).
  explicit TPartDM(const std::string& path);
  TPartDM(const TPartDM&) = delete;
  TPartDM& operator=(const TPartDM&) = delete;
  ~TPartDM();

  // The columns of a new parts table: PARTNO C(12), DESC C(25), UNITPRICE N(19,4),
  // ONHAND N(11,0), REORDER N(11,0). docs/dbase-format.md says why these widths.
  static std::vector<TFieldDef> TableDefinition();

  // The store's operations (the field and value arrays are those of the contract).
  OleVariant GetAll(const OleVariant& fields);
  // GetAll one row at a time, for a result that is written out while the table is read: the
  // same rows in the same order, the same failures (the field array is read at the first row,
  // when the walk is made), and the table past its last row at the end. The table must not be
  // changed while the walk lives.
  class TRowWalk {
   public:
    TRowWalk(TPartDM& dm, const OleVariant& fields);
    ~TRowWalk();
    TRowWalk(const TRowWalk&) = delete;
    TRowWalk& operator=(const TRowWalk&) = delete;
    // The number of rows the walk visits.
    int Count() const { return count_; }
    // The next row's value array; false past the last row.
    bool Next(OleVariant* values);
    // The next row as its part, whose values Numbers() names (for a writer that encodes the
    // value array itself); false past the last row.
    bool NextPart(TPart* part);
    // The next row's position in the table, for a writer that reads the fields itself (through
    // AsStringAt and its kin, which give what the part's fields hold); false past the last row.
    bool NextRow(int* row);
    // The field numbers of the value arrays (valid once a row was read).
    const TFieldNumbers& Numbers() const { return *numbers_; }

   private:
    TPartDM& dm_;
    OleVariant fields_;
    // Read from fields_ at the first row, as GetAll does.
    std::optional<TFieldNumbers> numbers_;
    int count_ = 0;
    std::optional<TPart> first_;
    int firstRow_ = -1;
  };
  // An empty variant when no row has the part number.
  OleVariant GetPart(const std::string& partNumber, const OleVariant& fields);
  // Refuses a part number that a row already holds; nothing is added then.
  void AddPart(const OleVariant& fields, const OleVariant& values);
  bool DeletePart(const std::string& partNumber);
  // False when no row has the part number. A change that cannot be made (a value that does not
  // convert or fit, a rename onto a number in use, a failed post) is cancelled, leaving the row
  // as it was, and raised with its message.
  bool ModifyPart(const std::string& partNumber, const OleVariant& fields, const OleVariant& values);
  int32_t UsePart(const std::string& partNumber, int32_t quantity);

  // Components, in the order they are made (and freed in reverse).
  TDatabase dbParts;
  TTable tblParts;
  TStringField tblPartsPARTNO;
  TStringField tblPartsDESC;
  TFloatField tblPartsUNITPRICE;
  TFloatField tblPartsONHAND;
  TFloatField tblPartsREORDER;

 private:
  void Connect(const std::string& path);
  bool FindPart(const std::string& partNumber);
  // Raises "Part number %s is already in use." when a row other than exceptRow (-1: none) holds
  // the part number written into the pending row, compared as the table stores it.
  void CheckPartNumberFree(int exceptRow);
};

// The process's one store, created at start-up; nullptr before that.
extern TPartDM* PartDM;
