#include "platform/db/key_index.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "platform/db/dbf_format.h"

namespace dbf {
namespace {

// A byte of a text column as lookups compare it: some writers pad with NULs instead of blanks.
inline uint8_t Folded(uint8_t b) { return b == 0 ? ' ' : b; }

}  // namespace

KeyIndex::KeyIndex(size_t offset, size_t width, size_t recordLength)
    : offset_(offset), width_(width), recordLength_(recordLength) {}

// Eight bytes of a column with every NUL made a blank, as Folded does byte by byte.
inline uint64_t FoldedWord(uint64_t w) {
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full, kHigh = 0x8080808080808080ull;
  const uint64_t nonZero = (((w & kLow7) + kLow7) | w) & kHigh;  // 0x80 in each byte that is not 0
  return w | (((~nonZero & kHigh) >> 7) * ' ');
}

uint64_t KeyIndex::HashOf(const uint8_t* column) const {
  // Eight bytes at a time, then a final mix so that keys differing only in their last characters
  // spread over the low bits the slots are chosen by.
  uint64_t h = 0x9E3779B97F4A7C15ull ^ width_;
  size_t i = 0;
  for (; i + 8 <= width_; i += 8) {
    uint64_t w;
    std::memcpy(&w, column + i, 8);
    h = (h ^ FoldedWord(w)) * 0xff51afd7ed558ccdull;
    h ^= h >> 32;
  }
  for (; i < width_; ++i) h = (h ^ Folded(column[i])) * 0x100000001b3ull;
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
  // At most half full after a build (Add rebuilds past that), and smaller than the records.
  slots_.assign(std::bit_ceil(std::max<size_t>(64, live * 2 + 1)), 0);
  used_ = 0;
  // On a large table nearly every slot is a cache miss: each record's slot is prefetched when its
  // hash is taken and filled a few records later.
  constexpr size_t kAhead = 16;
  std::pair<uint32_t, uint64_t> pending[kAhead];
  size_t waiting = 0, next = 0;
  const size_t mask = slots_.size() - 1;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* record = records.data() + static_cast<size_t>(i) * recordLength_;
    if (record[0] != kLiveFlag) continue;
    const uint64_t hash = HashOf(record + offset_);
    __builtin_prefetch(&slots_[hash & mask], 1);
    if (waiting == kAhead) {
      Insert(pending[next].first, pending[next].second);
    } else {
      ++waiting;
    }
    pending[next] = {i, hash};
    next = (next + 1) % kAhead;
  }
  // The oldest of those still waiting is the one after the last filled.
  for (size_t k = 0; k < waiting; ++k) {
    const auto& [index, hash] = pending[(next + kAhead - waiting + k) % kAhead];
    Insert(index, hash);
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
