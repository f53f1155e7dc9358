/*
 * Builds frames by appending little-endian values to a growing byte buffer, and decodes them from
 * input that may arrive in several pieces. Large buffers circulate through a small per-thread
 * store: a writer that outgrows its buffer draws from it and hands the old one back. On the
 * reading side, fixed-size fields, strings and skips take their bytes through one cursor. The
 * first failed read clears a flag that makes later reads fail too.
 */
#include "platform/rpc/internal/wire_buffer.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace rpc {

static_assert(std::endian::native == std::endian::little, "the wire is little-endian, as the hosts are");

void WireWriter::Guid(const GUID& g) {
  U32(g.Data1);
  U16(g.Data2);
  U16(g.Data3);
  Bytes(g.Data4, 8);
}

// At least doubles, so many small appends cost few moves. An empty writer asked for 4 bytes gets
// max(0, 0 + 4 + 256) = 260.
void WireWriter::Grow(size_t more) {
  size_t want = std::max(buf_.size() * 2, used_ + more + 256);
  if (want >= kMinSpareBytes) {
    // A writer that has outgrown 64 KiB is writing a large frame of unknown length: the largest
    // kept buffer saves the copies and zeroing of growing through every size up to it.
    std::vector<uint8_t> spare = TakeLargestSpareBuffer(want);
    if (spare.capacity() >= want) {
      // A kept buffer's own size is room already written once; only what lies beyond is zeroed.
      if (spare.size() < want) spare.resize(want);
      if (used_) std::memcpy(spare.data(), buf_.data(), used_);
      // The old buffer may be handed back only now, after its written bytes were copied out.
      RecycleBuffer(std::move(buf_));
      buf_ = std::move(spare);
      return;
    }
  }
  buf_.resize(want);
}

void WireWriter::Restart(size_t room) {
  used_ = 0;
  if (buf_.size() < room) buf_.resize(room + 256);
  // Only the header room is zeroed; bytes beyond it may be left over from earlier use and count as
  // unwritten until used_ passes them.
  std::memset(buf_.data(), 0, room);
  used_ = room;
}

void WireWriter::Utf8(std::string_view text) {
  U32(static_cast<uint32_t>(text.size()));
  Bytes(text.data(), text.size());
}

void WireWriter::WStr(const char16_t* text, uint32_t length, bool isNull) {
  if (isNull) {
    U32(kNullStringMarker);
    return;
  }
  U32(length);
  // Code units are stored little-endian in memory as on the wire.
  Bytes(text, 2 * static_cast<size_t>(length));
}

// Low byte first: 0x1234 is stored as 34 12. Both bytes must already have been written, since
// nothing here grows the buffer or moves used_.
void WireWriter::PatchU16(size_t offset, uint16_t v) {
  buf_[offset] = static_cast<uint8_t>(v);
  buf_[offset + 1] = static_cast<uint8_t>(v >> 8);
}

namespace {

struct SpareBuffers {
  std::vector<std::vector<uint8_t>> buffers;
};

SpareBuffers& Spares() {
  thread_local SpareBuffers spares;
  return spares;
}

// Compares capacity, not size, because a kept buffer may have been shrunk to its frame's length
// while still owning more memory.
bool SmallerCapacity(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  return a.capacity() < b.capacity();
}

}  // namespace

std::vector<uint8_t> TakeSpareBuffer(size_t capacity) {
  auto& buffers = Spares().buffers;
  // The smallest that is large enough, so a small frame does not take the buffer of a large one.
  size_t best = buffers.size();
  // best equal to buffers.size() means that none has fitted yet.
  for (size_t i = 0; i < buffers.size(); ++i)
    if (buffers[i].capacity() >= capacity && (best == buffers.size() || buffers[i].capacity() < buffers[best].capacity()))
      best = i;
  if (best == buffers.size()) return {};
  std::vector<uint8_t> out = std::move(buffers[best]);
  buffers.erase(buffers.begin() + static_cast<long>(best));
  return out;
}

std::vector<uint8_t> TakeLargestSpareBuffer(size_t capacity) {
  auto& buffers = Spares().buffers;
  auto largest = std::max_element(buffers.begin(), buffers.end(), SmallerCapacity);
  if (largest == buffers.end() || largest->capacity() < capacity) return {};
  std::vector<uint8_t> out = std::move(*largest);
  buffers.erase(largest);
  return out;
}

// A buffer outside the bounds is not moved from, so it stays with the caller. When the store is
// full, one no larger than the smallest kept is likewise left alone.
void RecycleBuffer(std::vector<uint8_t>&& buffer) {
  if (buffer.capacity() < kMinSpareBytes || buffer.capacity() > kMaxSpareBytes) return;
  auto& buffers = Spares().buffers;
  if (buffers.size() < kMaxSpareBuffers) {
    buffers.push_back(std::move(buffer));
    return;
  }
  // Keep the larger ones: they serve any frame the smaller ones would.
  auto smallest = std::min_element(buffers.begin(), buffers.end(), SmallerCapacity);
  if (smallest->capacity() < buffer.capacity()) *smallest = std::move(buffer);
}

void ReleaseSpareBuffers() {
  auto& buffers = Spares().buffers;
  buffers.clear();
  buffers.shrink_to_fit();
}

// Example: 3 bytes left, 8 wanted and 100 in the next piece. Five are joined to the three in
// carry_, the value is read from there, and the next read moves on to the remaining 95.
bool WireReader::TakeAcross(size_t n, const uint8_t** out) {
  if (!ok_) return false;
  for (;;) {
    const size_t have = static_cast<size_t>(end_ - p_);
    if (have >= n) break;
    if (have == 0 && restP_ != restEnd_) {
      p_ = restP_;
      end_ = restEnd_;
      restP_ = restEnd_ = nullptr;
      continue;
    }
    if (restP_ == restEnd_) {
      std::span<const uint8_t> piece;
      if (!source_ || !source_->More(&piece)) {
        ok_ = false;
        return false;
      }
      restP_ = piece.data();
      restEnd_ = piece.data() + piece.size();
      continue;
    }
    // A value that straddles two pieces: its bytes are joined, and only as many as it needs.
    const size_t take = std::min(n - have, static_cast<size_t>(restEnd_ - restP_));
    std::vector<uint8_t> joined;
    joined.reserve(have + take);
    joined.insert(joined.end(), p_, end_);
    joined.insert(joined.end(), restP_, restP_ + take);
    restP_ += take;
    // The join is built apart because p_ may already point into carry_. Replacing carry_
    // invalidates pointers handed out from it earlier.
    carry_ = std::move(joined);
    p_ = carry_.data();
    end_ = p_ + carry_.size();
  }
  *out = p_;
  p_ += n;
  return true;
}

bool WireReader::AtEnd() {
  if (!ok_) return false;
  while (p_ == end_) {
    if (restP_ != restEnd_) {
      p_ = restP_;
      end_ = restEnd_;
      restP_ = restEnd_ = nullptr;
      return false;
    }
    std::span<const uint8_t> piece;
    // Running out of pieces is a proper end only if the source reports no failure.
    if (!source_ || !source_->More(&piece)) return !source_ || SUCCEEDED(source_->failure());
    p_ = piece.data();
    end_ = piece.data() + piece.size();
  }
  return false;
}

bool WireReader::Guid(GUID* g) {
  return U32(&g->Data1) && U16(&g->Data2) && U16(&g->Data3) && Bytes(g->Data4, 8);
}

bool WireReader::Skip(size_t size) {
  const uint8_t* p = nullptr;
  return Take(size, &p);
}

bool WireReader::Utf8(std::string* text, size_t maxBytes) {
  uint32_t n;
  if (!U32(&n)) return false;
  if (n > maxBytes || n > remaining()) {
    ok_ = false;
    return false;
  }
  const uint8_t* p = nullptr;
  Take(n, &p);
  text->assign(reinterpret_cast<const char*>(p), n);
  return true;
}

bool WireReader::WStr(std::u16string* text, bool* isNull, size_t maxUnits) {
  uint32_t n;
  if (!U32(&n)) return false;
  // Tested before the length limits, which the marker would otherwise exceed.
  if (n == kNullStringMarker) {
    *isNull = true;
    text->clear();
    return true;
  }
  *isNull = false;
  // Widened before doubling: in 32 bits, 0x80000000 units would double to 0 and pass the check.
  if (n > maxUnits || static_cast<size_t>(n) * 2 > remaining()) {
    ok_ = false;
    return false;
  }
  const uint8_t* p = nullptr;
  Take(static_cast<size_t>(n) * 2, &p);
  text->resize(n);
  for (uint32_t i = 0; i < n; ++i) (*text)[i] = static_cast<char16_t>(p[2 * i] | (p[2 * i + 1] << 8));
  return true;
}

}  // namespace rpc
