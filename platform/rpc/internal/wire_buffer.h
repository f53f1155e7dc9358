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
#include "platform/com/hresult.h"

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
  // Room for n bytes at the end, written by the caller through the pointer (valid until the
  // next write).
  uint8_t* Extend(size_t n) {
    uint8_t* p = Room(n);
    used_ += n;
    return p;
  }
  // Room for up to n bytes at the end without writing them yet; Advance then keeps the first
  // ones written. (So a scalar may be stored with one 8-byte move whatever its size.)
  uint8_t* Room(size_t n) {
    if (used_ + n > buf_.size()) Grow(n);
    return buf_.data() + used_;
  }
  void Advance(size_t n) { used_ += n; }
  void Utf8(std::string_view text);
  // A null string (nullptr) is written with the null marker; an empty one with length 0.
  void WStr(const char16_t* text, uint32_t length, bool isNull);

  // Drops what was written and leaves `room` zero bytes at the start (for a frame header).
  void Restart(size_t room);
  // Overwrites bytes written earlier (for counts known only at the end).
  void PatchU16(size_t offset, uint16_t v);
  void PatchU8(size_t offset, uint8_t v) { buf_[offset] = v; }
  void PatchU32(size_t offset, uint32_t v) { std::memcpy(buf_.data() + offset, &v, 4); }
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

// memcpy for the short strings that rows are made of, without a call into the library for each:
// two overlapping moves of a fixed size cover any length up to twice that size.
inline void CopyBytes(void* to, const void* from, size_t n) {
  auto* d = static_cast<uint8_t*>(to);
  const auto* s = static_cast<const uint8_t*>(from);
  if (n > 32) {
    std::memcpy(d, s, n);
  } else if (n > 16) {
    uint8_t head[16], tail[16];
    std::memcpy(head, s, 16);
    std::memcpy(tail, s + n - 16, 16);
    std::memcpy(d, head, 16);
    std::memcpy(d + n - 16, tail, 16);
  } else if (n >= 8) {
    uint64_t head, tail;
    std::memcpy(&head, s, 8);
    std::memcpy(&tail, s + n - 8, 8);
    std::memcpy(d, &head, 8);
    std::memcpy(d + n - 8, &tail, 8);
  } else if (n >= 4) {
    uint32_t head, tail;
    std::memcpy(&head, s, 4);
    std::memcpy(&tail, s + n - 4, 4);
    std::memcpy(d, &head, 4);
    std::memcpy(d + n - 4, &tail, 4);
  } else {
    for (size_t i = 0; i < n; ++i) d[i] = s[i];
  }
}

// Large frame buffers are kept for the next frame of this thread instead of being freed: a
// transfer of many rows then writes and reads into memory that is already mapped, instead of
// having the kernel map and zero fresh pages for every frame, and malloc is not asked for
// megabytes at a time. A thread keeps at most kMaxSpareBuffers, each of kMinSpareBytes to
// kMaxSpareBytes of capacity.
inline constexpr size_t kMinSpareBytes = 64u * 1024u;
inline constexpr size_t kMaxSpareBytes = 16u * 1024u * 1024u;
inline constexpr size_t kMaxSpareBuffers = 2;

// A kept buffer with a capacity of at least `capacity` bytes, or an empty vector when none is
// kept. Its size and contents are what they were when it was given back.
std::vector<uint8_t> TakeSpareBuffer(size_t capacity);
// The kept buffer of the largest capacity, if that is at least `capacity`; else an empty vector.
std::vector<uint8_t> TakeLargestSpareBuffer(size_t capacity);
// Offers a buffer for reuse; one outside the bounds above, or beyond the count, is freed.
void RecycleBuffer(std::vector<uint8_t>&& buffer);

// Frees the spare buffers of this thread (after a large transfer, so that its memory goes back).
void ReleaseSpareBuffers();

// The rest of a message that arrives in several pieces (a reply in a sequence of frames).
class WireSource {
 public:
  // The next piece, waiting for it when it has not arrived; false at the end of the message or
  // when it cannot come (then failure() says why). The piece stays valid until the call after
  // the next one.
  virtual bool More(std::span<const uint8_t>* piece) = 0;
  // At most this many bytes are still to come (what the receiver still accepts).
  virtual size_t allowance() const = 0;
  // S_OK, or why the message ended early.
  virtual HRESULT failure() const = 0;

 protected:
  ~WireSource() = default;
};

class WireReader {
 public:
  WireReader() = default;
  explicit WireReader(std::span<const uint8_t> data, WireSource* source = nullptr)
      : p_(data.data()), end_(data.data() + data.size()), source_(source) {}
  WireReader(const WireReader&) = delete;
  WireReader& operator=(const WireReader&) = delete;
  WireReader(WireReader&&) noexcept = default;
  WireReader& operator=(WireReader&&) noexcept = default;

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
  bool WStrView(const char16_t** units, uint32_t* length, bool* isNull, size_t maxUnits) {
    uint32_t n;
    if (!U32(&n)) return false;
    *isNull = n == kNullStringMarker;
    *length = 0;
    *units = nullptr;
    if (*isNull) return true;
    const uint8_t* p = nullptr;
    if (n > maxUnits || !Take(static_cast<size_t>(n) * 2, &p)) {
      ok_ = false;
      return false;
    }
    *units = reinterpret_cast<const char16_t*>(p);
    *length = n;
    return true;
  }

  bool ok() const { return ok_; }
  void Fail() { ok_ = false; }
  // The bytes that may still be read: those at hand, and those the source may still bring.
  size_t remaining() const {
    if (!ok_) return 0;
    return static_cast<size_t>(end_ - p_) + static_cast<size_t>(restEnd_ - restP_) + (source_ ? source_->allowance() : 0);
  }
  // True when the message ends here (asks the source, which may wait for its last piece).
  bool AtEnd();
  // The source's reason when reading stopped because the rest of the message did not come.
  HRESULT failure() const { return source_ ? source_->failure() : S_OK; }

 private:
  bool Take(size_t n, const uint8_t** out) {
    if (!ok_ || static_cast<size_t>(end_ - p_) < n) return TakeAcross(n, out);
    *out = p_;
    p_ += n;
    return true;
  }
  // Takes n bytes that reach past the piece at hand: joins them from the following pieces.
  bool TakeAcross(size_t n, const uint8_t** out);

  const uint8_t* p_ = nullptr;
  const uint8_t* end_ = nullptr;
  bool ok_ = true;
  WireSource* source_ = nullptr;
  // The unread part of the piece after the joined bytes in carry_.
  const uint8_t* restP_ = nullptr;
  const uint8_t* restEnd_ = nullptr;
  std::vector<uint8_t> carry_;
};

}  // namespace rpc
