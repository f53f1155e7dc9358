#include "platform/rpc/wire_buffer.h"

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

void WireWriter::Grow(size_t more) {
  size_t want = std::max(buf_.size() * 2, used_ + more + 256);
  buf_.resize(want);
}

void WireWriter::Restart(size_t room) {
  used_ = 0;
  if (buf_.size() < room) buf_.resize(room + 256);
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

void WireWriter::PatchU16(size_t offset, uint16_t v) {
  buf_[offset] = static_cast<uint8_t>(v);
  buf_[offset + 1] = static_cast<uint8_t>(v >> 8);
}

bool WireReader::Guid(GUID* g) {
  return U32(&g->Data1) && U16(&g->Data2) && U16(&g->Data3) && Bytes(g->Data4, 8);
}

bool WireReader::Skip(size_t size) {
  const uint8_t* p;
  return Take(size, &p);
}

bool WireReader::Utf8(std::string* text, size_t maxBytes) {
  uint32_t n;
  if (!U32(&n)) return false;
  if (n > maxBytes || n > remaining()) {
    ok_ = false;
    return false;
  }
  const uint8_t* p;
  Take(n, &p);
  text->assign(reinterpret_cast<const char*>(p), n);
  return true;
}

bool WireReader::WStrView(const char16_t** units, uint32_t* length, bool* isNull, size_t maxUnits) {
  uint32_t n;
  if (!U32(&n)) return false;
  *isNull = n == kNullStringMarker;
  *length = 0;
  *units = nullptr;
  if (*isNull) return true;
  if (n > maxUnits || static_cast<size_t>(n) * 2 > remaining()) {
    ok_ = false;
    return false;
  }
  const uint8_t* p;
  Take(static_cast<size_t>(n) * 2, &p);
  *units = reinterpret_cast<const char16_t*>(p);
  *length = n;
  return true;
}

bool WireReader::WStr(std::u16string* text, bool* isNull, size_t maxUnits) {
  uint32_t n;
  if (!U32(&n)) return false;
  if (n == kNullStringMarker) {
    *isNull = true;
    text->clear();
    return true;
  }
  *isNull = false;
  if (n > maxUnits || static_cast<size_t>(n) * 2 > remaining()) {
    ok_ = false;
    return false;
  }
  const uint8_t* p;
  Take(static_cast<size_t>(n) * 2, &p);
  text->resize(n);
  for (uint32_t i = 0; i < n; ++i) (*text)[i] = static_cast<char16_t>(p[2 * i] | (p[2 * i + 1] << 8));
  return true;
}

}  // namespace rpc
