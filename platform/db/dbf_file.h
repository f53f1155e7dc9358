// DbfFile: one open dBASE table file with its locks, the engine layer under TTable.
//
// The file is opened shared for reading and writing; every write happens under the header lock
// (file_lock.h) and is on disk before the call returns, with one flush: the record's own write is
// made durable (RWF_DSYNC, where the kernel lacks it a write and an fdatasync), the header's is
// left to the kernel's write-back:
//   append: write the record and the 0x1A end marker after the last counted record durably, cut
//           off any bytes a crashed writer left behind, write the header (count, date, change
//           serial);
//   change or deletion in place: write the header (date, change serial), write the record (or
//           its flag byte) durably.
// The order makes a writer stopped between the two writes (killed, or the machine losing power)
// harmless: an appended record that the header does not count is counted by the next open for
// writing (see Recount), and read meanwhile by the engine and by readers that walk to the end
// marker; a header whose
// serial moved before its record was rewritten only makes other tables load the rows again,
// which they read as the file holds them. The header's serial is for live processes, which share
// the page cache, and its count is restored by the recount, so neither needs a flush of its own.
// Every row of a returned write is there with its values (a record that spans a 4 KiB page
// boundary can be torn by a kill inside the one write call of an unreturned change).
//
// Seeing other writers costs no system call: the fixed header is mapped into memory, and every
// engine write moves its change serial, so a lookup compares the mapped bytes with those of the
// last load (Changed). The full check (Sync) also compares the file's size and times, which
// catches the rare other program that rewrites a record in place without touching the header.
//
// The rows a file holds are its complete records: those the header counts, as far as the file
// holds them (a file cut short opens with its complete rows), followed by complete records that a
// writer killed before its header update left behind, as long as each starts with a valid flag
// byte (' ' or '*'). A partial record, an end marker and whatever follows are never read as rows.
// Opening for writing rewrites the header's count to that number when it differs (see Recount);
// a read-only open leaves the file alone and reads the same rows.
//
// Ownership and threads: owned by one TTable, used by its thread only. Its locks belong to its
// open descriptor and go away with it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/com/result.h"
#include "platform/db/dbf_format.h"

namespace dbf {

inline constexpr const char* kRecordLockedMessage = "Record locked by another user.";
inline constexpr const char* kTableLockedMessage = "Table locked by another user.";
inline constexpr const char* kRecordDeletedMessage = "Record/Key deleted.";

// An allocator whose elements are left uninitialised when a vector is sized: the bytes of the
// records are read from the file at once, and zeroing a large table first costs as much again.
template <class T>
struct UninitialisedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitialisedAllocator<U>;
  };
  using std::allocator<T>::allocator;
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
using RecordBytes = std::vector<uint8_t, UninitialisedAllocator<uint8_t>>;

// The rows of a table as loaded: records complete records of recordLength bytes each, deleted
// ones included.
struct Snapshot {
  uint32_t records = 0;
  RecordBytes data;
};

class DbfFile {
 public:
  // Opens for reading and writing, or for reading only when readOnly is set or the file cannot
  // be written (then every write fails with "Table '<path>' is read-only").
  static Result<std::unique_ptr<DbfFile>> Open(const std::string& path, std::chrono::milliseconds lockTimeout,
                                               bool readOnly = false);
  // Writes a new, empty table. Never replaces a file that exists: the table is written under a
  // temporary name and linked into place, which fails when the name is taken.
  static Result<void> Create(const std::string& path, const Header& header);

  DbfFile(const DbfFile&) = delete;
  DbfFile& operator=(const DbfFile&) = delete;
  ~DbfFile();

  const Header& header() const { return header_; }
  const std::string& path() const { return path_; }
  bool readOnly() const { return readOnly_; }
  // Set when opening for writing found a header whose record count disagreed with the complete
  // records of the file (a writer killed between writing a record and counting it, or a file cut
  // short) and rewrote the count, so that every reader of the file sees the same rows.
  struct Recount {
    uint32_t counted = 0;   // what the header said
    uint32_t complete = 0;  // what it says now
  };
  const std::optional<Recount>& recount() const { return recount_; }
  void setLockTimeout(std::chrono::milliseconds timeout) { lockTimeout_ = timeout; }
  // Whether the owner keeps the rows in memory (the default). One that does not (an append-only
  // table) gets no reloaded rows from a write that finds the file changed by another writer.
  void setKeepsRows(bool keeps) { keepsRows_ = keeps; }

  // Loads every row under the shared header lock.
  Result<Snapshot> Load();
  // Whether the fixed header differs from the one this object last loaded or wrote: a write of
  // any engine (its change serial moves) or of a program that updates the count or the date.
  // Reads the mapped header only; no system call.
  bool Changed() const;
  // Loads the rows again and returns them when the file changed since the last load or write of
  // this object: always judged by Changed, and with full also by the file's size and times (one
  // read and one fstat).
  Result<std::optional<Snapshot>> Sync(bool full = true);
  // The number of complete records the file holds now (deleted and damaged ones included), read
  // under the shared header lock without loading any row.
  Result<uint32_t> CountRecords();
  // Reads at most count records starting at record first into out (recordLength bytes each),
  // under the shared header lock, so no write is seen half done; fewer when the file holds fewer.
  // Returns how many were read. out keeps its capacity between calls.
  Result<uint32_t> ReadRecords(uint32_t first, uint32_t count, RecordBytes& out);

  // Locks record index (0-based) for a change and returns its bytes as they are in the file now.
  // Fails as every write does on a read-only table, with kRecordLockedMessage when another holder keeps it past the lock timeout and with
  // kRecordDeletedMessage when the row is gone.
  Result<std::vector<uint8_t>> LockRecord(uint32_t index);
  void UnlockRecord(uint32_t index);

  // What a write did: the record index it wrote, and the table as it is now when another writer
  // had changed the file meanwhile (the caller's rows are then stale; the new ones include this
  // write).
  struct WriteOutcome {
    uint32_t index = 0;
    std::optional<Snapshot> reloaded;
  };
  Result<WriteOutcome> Append(std::span<const uint8_t> record);
  // Rewrites record index in place; the caller holds its record lock.
  Result<WriteOutcome> Write(uint32_t index, std::span<const uint8_t> record);
  // Marks record index deleted ('*'), taking its record lock for the time of the write.
  Result<WriteOutcome> MarkDeleted(uint32_t index);

 private:
  struct Token {
    uint8_t header[kFixedHeaderSize] = {};
    off_t size = 0;
    int64_t mtimeSec = 0, mtimeNsec = 0, ctimeSec = 0, ctimeNsec = 0;
    bool operator==(const Token&) const = default;
  };
  struct State {
    FixedHeader fixed;
    off_t size = 0;
    uint32_t records = 0;  // complete counted records
    Token token;
  };

  DbfFile() = default;
  Result<State> ReadState();
  // The fixed header as the file holds it now: from the mapping, or read when there is none.
  Result<void> ReadFixed(uint8_t out[kFixedHeaderSize]) const;
  Result<Snapshot> ReadRows(const State& state);
  // The first step of changing row index in place, under the header lock: the fixed header as
  // the file holds it, the row checked to exist, and the rows reloaded into outcome when another
  // process changed the file since this object last read it.
  // Returns the number of records the header is to count.
  Result<uint32_t> PrepareRowChange(uint32_t index, uint8_t fixed[kFixedHeaderSize], WriteOutcome* outcome);
  Result<void> PWriteAll(const void* data, size_t size, off_t offset);
  // Writes and makes that range durable (the one flush of a write).
  Result<void> PWriteDurably(const void* data, size_t size, off_t offset);
  Result<void> Flush();
  // Turns fixed (the header as the file holds it) into the next one: the given count, today's
  // date and the next change serial.
  static void NextHeader(uint8_t fixed[kFixedHeaderSize], uint32_t recordCount);
  // After a write is on disk: the header just written and the file's new status become this
  // object's token, so its own write is not taken for another's.
  Result<void> TakeToken(const uint8_t fixed[kFixedHeaderSize], uint32_t records);
  Result<void> CheckWritable() const;
  // Makes the header's record count that of the rows the file holds (see Recount).
  Result<void> ReconcileCount();

  int fd_ = -1;
  const uint8_t* mapped_ = nullptr;  // the first page of the file, read-only and shared
  size_t mappedLength_ = 0;
  std::string path_;
  Header header_;
  bool readOnly_ = false;
  std::chrono::milliseconds lockTimeout_{10000};
  Token token_;
  uint32_t knownRecords_ = 0;  // the records of the file as token_ saw it
  std::optional<Recount> recount_;
  bool keepsRows_ = true;
};

}  // namespace dbf
