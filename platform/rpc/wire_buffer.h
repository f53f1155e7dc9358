// WireWriter and WireReader: the little-endian primitives of the wire protocol
// (docs/wire-protocol.md, "Byte order and basic types").
//
// A WireReader never reads past its end: every read checks the bytes left and, once one read has
// failed, every later read fails too, so a decoder can read a whole message and test ok() once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "platform/com/guid.h"

namespace rpc {

class WireWriter {
 public:
  void U8(uint8_t v) { Bytes(&v, 1); }
  // Integers are stored as they travel: the wire and the hosts are little-endian.
  void U16(uint16_t v) { Bytes(&v, 2); }
  void U32(uint32_t v) { Bytes(&v, 4); }
  void U64(uint64_t v) { Bytes(&v, 8); }
  void I32(int32_t v) { U32(static_cast<uint32_t>(v)); }
  void Guid(const GUID& g);
  void Bytes(const void* data, size_t size) {
    if (used_ + size > buf_.size()) Grow(size);
    if (size) std::memcpy(buf_.data() + used_, data, size);
    used_ += size;
  }
  void Utf8(std::string_view text);
  // A null string (nullptr) is written with the null marker; an empty one with length 0.
  void WStr(const char16_t* text, uint32_t length, bool isNull);

  // Drops what was written and leaves `room` zero bytes at the start (for a frame header).
  void Restart(size_t room);
  // Overwrites bytes written earlier (for counts known only at the end).
  void PatchU16(size_t offset, uint16_t v);
  void PatchU8(size_t offset, uint8_t v) { buf_[offset] = v; }
  size_t size() const { return used_; }
  const uint8_t* data() const { return buf_.data(); }
  std::span<const uint8_t> bytes() const { return {buf_.data(), used_}; }
  std::vector<uint8_t> Take() {
    buf_.resize(used_);
    used_ = 0;
    return std::move(buf_);
  }

 private:
  void Grow(size_t more);

  // Bytes [0, used_) are written; the rest is room, so small writes need no allocation.
  std::vector<uint8_t> buf_;
  size_t used_ = 0;
};

inline constexpr uint32_t kNullStringMarker = 0xFFFFFFFFu;

class WireReader {
 public:
  WireReader() = default;
  explicit WireReader(std::span<const uint8_t> data) : p_(data.data()), end_(data.data() + data.size()) {}

  bool U8(uint8_t* v) { return Bytes(v, 1); }
  bool U16(uint16_t* v) { return Bytes(v, 2); }
  bool U32(uint32_t* v) { return Bytes(v, 4); }
  bool U64(uint64_t* v) { return Bytes(v, 8); }
  bool I32(int32_t* v) { return Bytes(v, 4); }
  bool Guid(GUID* g);
  bool Bytes(void* out, size_t size) {
    const uint8_t* p;
    if (!Take(size, &p)) return false;
    if (size) std::memcpy(out, p, size);
    return true;
  }
  bool Skip(size_t size);
  // maxBytes bounds the length before anything is allocated.
  bool Utf8(std::string* text, size_t maxBytes);
  // isNull reports the null marker; maxUnits bounds the length.
  bool WStr(std::u16string* text, bool* isNull, size_t maxUnits);
  // The same without a copy: the units stay in the reader's buffer (possibly unaligned; copy
  // them with memcpy).
  bool WStrView(const char16_t** units, uint32_t* length, bool* isNull, size_t maxUnits);

  bool ok() const { return ok_; }
  void Fail() { ok_ = false; }
  size_t remaining() const { return ok_ ? static_cast<size_t>(end_ - p_) : 0; }
  bool AtEnd() const { return ok_ && p_ == end_; }
  std::span<const uint8_t> Rest() const { return {p_, remaining()}; }

 private:
  bool Take(size_t n, const uint8_t** out) {
    if (!ok_ || static_cast<size_t>(end_ - p_) < n) {
      ok_ = false;
      return false;
    }
    *out = p_;
    p_ += n;
    return true;
  }

  const uint8_t* p_ = nullptr;
  const uint8_t* end_ = nullptr;
  bool ok_ = true;
};

}  // namespace rpc
