#include "platform/db/key_index.h"

#include <algorithm>
#include <bit>

#include "platform/db/dbf_format.h"

namespace dbf {
namespace {

// A byte of a text column as lookups compare it: some writers pad with NULs instead of blanks.
inline uint8_t Folded(uint8_t b) { return b == 0 ? ' ' : b; }

}  // namespace

KeyIndex::KeyIndex(size_t offset, size_t width, size_t recordLength)
    : offset_(offset), width_(width), recordLength_(recordLength) {}

uint64_t KeyIndex::HashOf(const uint8_t* column) const {
  // FNV-1a, then a final mix so that keys differing only in their last characters spread over
  // the low bits the slots are chosen by.
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < width_; ++i) h = (h ^ Folded(column[i])) * 1099511628211ull;
  h ^= h >> 29;
  h *= 0xbf58476d1ce4e5b9ull;
  return h ^ (h >> 32);
}

bool KeyIndex::Holds(std::span<const uint8_t> records, uint32_t index, std::string_view key) const {
  const uint8_t* record = records.data() + static_cast<size_t>(index) * recordLength_;
  if (record[0] != kLiveFlag) return false;
  const uint8_t* column = record + offset_;
  for (size_t i = 0; i < width_; ++i)
    if (Folded(column[i]) != static_cast<uint8_t>(key[i])) return false;
  return true;
}

void KeyIndex::Insert(uint32_t index, uint64_t hash) {
  const size_t mask = slots_.size() - 1;
  for (size_t at = hash & mask;; at = (at + 1) & mask) {
    if (slots_[at] == 0) {
      slots_[at] = index + 1;
      ++used_;
      return;
    }
  }
}

void KeyIndex::Build(std::span<const uint8_t> records, uint32_t count) {
  size_t live = 0;
  for (uint32_t i = 0; i < count; ++i)
    if (records[static_cast<size_t>(i) * recordLength_] == kLiveFlag) ++live;
  // At most a quarter full after a build, so that many changes fit before the next one.
  slots_.assign(std::bit_ceil(std::max<size_t>(64, live * 4)), 0);
  used_ = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* record = records.data() + static_cast<size_t>(i) * recordLength_;
    if (record[0] == kLiveFlag) Insert(i, HashOf(record + offset_));
  }
}

void KeyIndex::Add(std::span<const uint8_t> records, uint32_t count, uint32_t index) {
  if ((used_ + 1) * 2 > slots_.size()) {
    Build(records, count);
    return;
  }
  const uint8_t* column = records.data() + static_cast<size_t>(index) * recordLength_ + offset_;
  const uint64_t hash = HashOf(column);
  // A record posted again with the value it had is in its chain already.
  const size_t mask = slots_.size() - 1;
  for (size_t at = hash & mask; slots_[at] != 0; at = (at + 1) & mask)
    if (slots_[at] == index + 1) return;
  Insert(index, hash);
}

std::optional<uint32_t> KeyIndex::Find(std::span<const uint8_t> records, uint32_t count, std::string_view key,
                                       uint32_t from) const {
  if (key.size() != width_ || slots_.empty()) return std::nullopt;
  const uint64_t h = HashOf(reinterpret_cast<const uint8_t*>(key.data()));
  // Rows sharing a value (other programs may write such) all lie in one chain; the earliest wins.
  std::optional<uint32_t> first;
  const size_t mask = slots_.size() - 1;
  for (size_t at = h & mask; slots_[at] != 0; at = (at + 1) & mask) {
    const uint32_t index = slots_[at] - 1;
    if (index >= from && index < count && (!first || index < *first) && Holds(records, index, key)) first = index;
  }
  return first;
}

}  // namespace dbf
