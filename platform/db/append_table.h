// TAppendTable: a dBASE table that is written at its end and read in blocks, and that keeps no
// rows in memory: for a table that only grows (a journal), whose owner must not hold its whole
// history. The file is the same as TTable's, with the same locks, durability (one flush per
// append), header count, date and change serial, and the same recount of a crashed writer's
// uncounted record when it opens for writing (dbf_file.h), so TTable and other dBASE programs
// read it as any other table.
//
// Records are addressed by their 0-based index in the file, deleted and damaged ones included;
// Live tells the rows from the others. Values are read from and written into record buffers
// with the table's columns and encoding: text is UTF-8, converted and cut as TStringField does,
// numbers as TFloatField writes them.
//
// Errors are raised as EDatabaseError with the engine's message. Threads: one owner thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/db/dbf_file.h"

class TextCodec;

class TAppendTable {
 public:
  TAppendTable();
  TAppendTable(const TAppendTable&) = delete;
  TAppendTable& operator=(const TAppendTable&) = delete;
  ~TAppendTable();

  // Opens the table file at path, for reading only when readOnly is set or the file cannot be
  // written. Opening for writing recounts a crashed writer's record and says so on standard error.
  void Open(const std::string& path, bool readOnly = false);
  void Close();
  bool Active() const { return file_ != nullptr; }
  const std::string& FilePath() const;
  void SetLockTimeout(std::chrono::milliseconds timeout);

  // The 0-based column of that name (letter case ignored); raises "Field '%s' not found".
  int ColumnIndex(std::string_view name) const;
  size_t RecordLength() const;

  // A new record: live, every column blank (null).
  std::vector<uint8_t> BlankRecord() const;
  // Into a record buffer: text cut to the column; a number with the column's decimals (refused
  // when it does not fit). Raises the engine's messages as TStringField and TFloatField do.
  void SetText(std::span<uint8_t> record, int column, std::string_view text) const;
  void SetInteger(std::span<uint8_t> record, int column, int32_t value) const;
  // From a record buffer: text without trailing blanks, as UTF-8; a number rounded to an integer
  // (0 when blank).
  std::string Text(std::span<const uint8_t> record, int column) const;
  int32_t Integer(std::span<const uint8_t> record, int column) const;
  static bool Live(std::span<const uint8_t> record) { return !record.empty() && record[0] == ' '; }

  // The records the file holds now, deleted and damaged ones included.
  uint32_t RecordCount();
  // Reads at most count records from record first into out; how many it read.
  uint32_t Read(uint32_t first, uint32_t count, dbf::RecordBytes& out);
  // Appends record after the last one, durably; its index.
  uint32_t Append(std::span<const uint8_t> record);
  // Rewrites record index in place, durably, under its record lock.
  void Rewrite(uint32_t index, std::span<const uint8_t> record);
  // Marks record index deleted, durably.
  void MarkDeleted(uint32_t index);

 private:
  void CheckActive() const;
  const dbf::Column& ColumnAt(int column) const;

  std::unique_ptr<dbf::DbfFile> file_;
  std::unique_ptr<TextCodec> codec_;
  std::chrono::milliseconds lockTimeout_{10000};
};
