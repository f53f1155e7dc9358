// KeyIndex: an in-memory hash index over one text column of a table's loaded records, so that a
// lookup by exact value finds the first live record holding it without walking the table.
//
// The index holds record numbers only; the keys stay in the records, and every probe compares
// the record's bytes, so an entry that went stale (its record was deleted or given another value)
// never matches. Such entries are dropped when the index grows and is rebuilt. Bytes compare as a
// lookup does: the column's whole width, NULs counting as blanks.
//
// Owned by one table, used on its thread; it reads the records the table hands it and keeps no
// pointer to them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace dbf {

class KeyIndex {
 public:
  // The column at offset (within a record) of width bytes, in records of recordLength bytes.
  KeyIndex(size_t offset, size_t width, size_t recordLength);

  // Indexes every live record of records (count records of recordLength bytes each).
  void Build(std::span<const uint8_t> records, uint32_t count);
  // Adds record index, which now holds this value, live. records are the table's records, of
  // which index is one; a rebuild from them may follow.
  void Add(std::span<const uint8_t> records, uint32_t count, uint32_t index);
  // The first live record in table order, from record from on, whose column holds key (width
  // bytes, blank-padded).
  std::optional<uint32_t> Find(std::span<const uint8_t> records, uint32_t count, std::string_view key,
                               uint32_t from = 0) const;

 private:
  uint64_t HashOf(const uint8_t* column) const;
  bool Holds(std::span<const uint8_t> records, uint32_t index, std::string_view key) const;
  void Insert(uint32_t index, uint64_t hash);

  size_t offset_, width_, recordLength_;
  std::vector<uint32_t> slots_;  // record number + 1; 0 is an empty slot
  size_t used_ = 0;
};

}  // namespace dbf
