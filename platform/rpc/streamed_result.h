// Large results written straight into the reply of the call being served.
//
// A method whose result is a long array (the part server's rows) can hand the channel a source
// of its elements instead of the array: the channel then writes the elements one by one into the
// reply's frames as it sends them, so the whole array never exists on this side. The caller
// receives the same array it would have received whole (docs/wire-protocol.md, "Messages in
// several frames").
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/automation/variant.h"

namespace rpc {

// Writes one element that is a one-dimensional array of variants (a row of values) straight
// into the reply, without the array being made: BeginRow, then exactly `count` values.
class RowWriter {
 public:
  virtual void BeginRow(int32_t lowBound, uint32_t count) = 0;
  virtual void Text(std::string_view utf8) = 0;  // a VT_BSTR of the text
  // A VT_BSTR whose UTF-16 units are units[b] for each byte b of bytes, in order (text of a
  // single-byte code page, converted as it is written).
  virtual void MappedText(std::string_view bytes, const char16_t* units) = 0;
  virtual void Real(double value) = 0;           // VT_R8
  virtual void Integer(int32_t value) = 0;       // VT_I4
  virtual void Empty() = 0;                      // VT_EMPTY

 protected:
  ~RowWriter() = default;
};

class ElementSource {
 public:
  virtual ~ElementSource() = default;
  // The number of elements; asked once, before the first.
  virtual uint32_t count() = 0;
  // The next element into *out (VT_EMPTY on entry; the channel frees it). A failure, or an
  // exception, ends the reply with a failure. After count() elements it is not asked again.
  virtual HRESULT Next(VARIANT* out) = 0;
  // The next element written through `row` instead: S_OK when it wrote a row, S_FALSE for an
  // empty element (nothing written), E_NOTIMPL (the default, before writing anything) to have
  // Next asked instead; another failure, or an exception, ends the reply with a failure.
  virtual HRESULT WriteNext(RowWriter& row) {
    (void)row;
    return E_NOTIMPL;
  }
};

// When the calling thread is serving a call from another apartment and that call's results are
// still to be written, takes `source` as the method's VARIANT result, a one-dimensional array of
// count() variants with bounds 0 to count() - 1, and returns true: the method then leaves its
// result VT_EMPTY and returns S_OK. Returns false in every other case (a call from this
// apartment, or a second offer), and the method builds its result itself.
bool OfferStreamedResult(std::unique_ptr<ElementSource> source);
// True when OfferStreamedResult would take a source now (so a method makes one only then).
bool StreamedResultWanted();

}  // namespace rpc
