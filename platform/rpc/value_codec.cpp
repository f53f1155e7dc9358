/*
 * Writes and reads lists of automation values: a 16-bit count, then for each value a 16-bit type
 * tag and its body. ValueWriter reserves the count when it is made, appends values through typed
 * methods and settles the count in Finish, which also returns the status collected on the way.
 * ValueReader hands the values out in the same order, and its Finish accepts the list only when
 * all were taken and no bytes are left. Both sides count nesting depth alike, so a change to one
 * must be made to the other. A method may also offer an ElementSource through a thread-local
 * writer, and its array is then written element by element, possibly in several pieces.
 */
#include "platform/rpc/internal/value_codec.h"

#include <cstring>

#include "platform/automation/bstr.h"
#include "platform/automation/dispatch.h"

namespace rpc {

namespace {

// Values of these types travel as references through the ObjectMarshalContext, not as plain bytes.
bool IsObjectType(VARTYPE vt) { return vt == VT_UNKNOWN || vt == VT_DISPATCH; }

// Shared by writer and reader, so both refuse the same element types. An array directly inside an
// array is not among them; it has to sit in a VT_VARIANT element.
bool IsArrayElementType(VARTYPE vt) {
  return IsWireScalar(vt) || vt == VT_BSTR || vt == VT_VARIANT || IsObjectType(vt);
}

// The writer compares this with the array's cbElements, so a descriptor that does not fit its
// claimed element type is refused before its data is walked.
size_t ElementStorageSize(VARTYPE vt) {
  if (vt == VT_VARIANT) return sizeof(VARIANT);
  if (vt == VT_BSTR || IsObjectType(vt)) return sizeof(void*);
  return WireScalarSize(vt);
}

// The fewest wire bytes an element can take; bounds element counts by the bytes left.
size_t MinimumWireSize(VARTYPE vt) {
  // An empty variant is just its 2-byte tag, and a null or empty string just its 4-byte length.
  if (vt == VT_VARIANT) return 2;
  if (vt == VT_BSTR) return 4;
  if (IsObjectType(vt)) return 1;
  return WireScalarSize(vt);
}

// Reads a wstr straight into a new BSTR.
HRESULT ReadBstr(WireReader* r, BSTR* out) {
  const char16_t* units = nullptr;
  uint32_t length = 0;
  bool isNull = false;
  *out = nullptr;
  if (!r->WStrView(&units, &length, &isNull, kMaxStringUnits)) return RPC_E_INVALID_DATA;
  // A null string stays a null BSTR, apart from an empty one, which gets an allocation of length
  // 0.
  if (isNull) return S_OK;
  // The units may be unaligned in the frame, so they are copied as bytes.
  BSTR s = SysAllocStringByteLen(reinterpret_cast<const char*>(units), 2 * length);
  if (!s) return E_OUTOFMEMORY;
  *out = s;
  return S_OK;
}

// Copied with memcpy because p may be unaligned, as when a 32-bit length follows a 16-bit tag.
void Store16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
void Store32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

}  // namespace

// ---- ValueWriter ----

ValueWriter::ValueWriter(WireWriter* w, ObjectMarshalContext* ctx) : w_(w), ctx_(ctx), countAt_(w->size()) {
  // Holds the place of the count, which is known only later; Finish or the first piece sent fills
  // it in at countAt_.
  w_->U16(0);
}

// Clears what FreeAfterSending took over. Keeping the writer until the reply has been sent
// therefore moves that cost behind the sending.
ValueWriter::~ValueWriter() {
  for (VARIANT& v : freeAfterSending_) VariantClear(&v);
}

bool ValueWriter::FreeAfterSending(VARIANT* v) {
  // Only strings and arrays are worth it; the rest costs nothing to free now.
  const bool ownsMemory = v->vt == VT_BSTR || (v->vt & (VT_ARRAY | VT_BYREF)) == VT_ARRAY;
  if (wroteObject_ || !ownsMemory) return false;
  // Ownership moves by a plain copy of the VARIANT. The caller's one is then made empty, so
  // clearing it later does not free the same memory twice.
  freeAfterSending_.push_back(*v);
  VariantInit(v);
  return true;
}

namespace {
// Lets a method running on this thread reach the writer of its reply without being given it. Null
// outside a scope and once a source has been offered.
thread_local ValueWriter* currentReplyWriter = nullptr;
}  // namespace

// Remembers the writer of an enclosing scope and puts it back at the end, so scopes may nest but
// must end in reverse order.
StreamedResultScope::StreamedResultScope(ValueWriter* writer) : previous_(currentReplyWriter) {
  currentReplyWriter = writer;
}

StreamedResultScope::~StreamedResultScope() { currentReplyWriter = previous_; }

// False means that nobody takes the source. It is destroyed with the parameter, and the method has
// to return its result in the ordinary way.
bool OfferStreamedResult(std::unique_ptr<ElementSource> source) {
  ValueWriter* writer = currentReplyWriter;
  if (!writer || !source) return false;
  // Taken once: a nested call made by the method itself builds its own result.
  currentReplyWriter = nullptr;
  return writer->TakeStreamedResult(std::move(source));
}

bool StreamedResultWanted() { return currentReplyWriter != nullptr; }

bool ValueWriter::TakeStreamedResult(std::unique_ptr<ElementSource> source) {
  // The first source offered stays in place; a later one is turned down.
  if (streamed_) return false;
  streamed_ = std::move(source);
  return true;
}

// Called between elements, so a piece ends at an element boundary. Nothing goes out until
// pieceBytes_ have gathered.
void ValueWriter::MaybeSendPiece() {
  if (!sendPiece_ || w_->size() < pieceBytes_ || FAILED(status_)) return;
  // The count cannot be patched once its bytes have left, so the planned number is written now and
  // Finish checks that it came true.
  if (!piecesSent_) {
    // The count goes out with the first piece.
    w_->PatchU16(countAt_, static_cast<uint16_t>(planned_));
    piecesSent_ = true;
  }
  // A failed send becomes the writer's status, which ends the element loops.
  if (HRESULT hr = sendPiece_(w_); FAILED(hr)) Fail(hr);
}

namespace {

// A row written straight into the reply, as ValueWriter writes a VT_ARRAY|VT_VARIANT value of
// scalars and strings.
class WireRowWriter final : public RowWriter {
 public:
  explicit WireRowWriter(WireWriter* w) : w_(w) {}
  void BeginRow(int32_t lowBound, uint32_t count) override {
    // A source may begin one row per element; a second start spoils the row, and complete() then
    // stays false.
    if (begun_) bad_ = true;
    begun_ = true;
    left_ = count;
    // The header takes 12 bytes: tag, number of dimensions (1), element count and lower bound.
    uint8_t* p = w_->Extend(2 + 2 + 4 + 4);
    Store16(p, VT_ARRAY | VT_VARIANT);
    Store16(p + 2, 1);
    Store32(p + 4, count);
    std::memcpy(p + 8, &lowBound, 4);
  }
  void Text(std::string_view utf8) override {
    // The value is counted before it is written, so one too many marks the row bad and adds no
    // bytes.
    if (!Value()) return;
    bool ascii = true;
    for (char c : utf8) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (!ascii) {
      const std::u16string wide = Utf8ToWide(utf8);
      w_->U16(VT_BSTR);
      w_->WStr(wide.data(), static_cast<uint32_t>(wide.size()), false);
      return;
    }
    // ASCII text is its UTF-16 code units, one to a byte.
    uint8_t* p = w_->Extend(2 + 4 + 2 * utf8.size());
    Store16(p, VT_BSTR);
    Store32(p + 2, static_cast<uint32_t>(utf8.size()));
    // "AB" is written as length 2 and the bytes 41 00 42 00, which makes 10 bytes with the tag.
    for (size_t i = 0; i < utf8.size(); ++i) {
      p[6 + 2 * i] = static_cast<uint8_t>(utf8[i]);
      p[7 + 2 * i] = 0;
    }
  }
  // One byte becomes one code unit through the table, so the unit count is known in advance. units
  // needs an entry for every byte value that occurs in the text.
  void MappedText(std::string_view bytes, const char16_t* units) override {
    if (!Value()) return;
    uint8_t* p = w_->Extend(2 + 4 + 2 * bytes.size());
    Store16(p, VT_BSTR);
    Store32(p + 2, static_cast<uint32_t>(bytes.size()));
    p += 6;
    for (char c : bytes) {
      // The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed.
      Store16(p, units[static_cast<unsigned char>(c)]);
      p += 2;
    }
  }
  void Real(double value) override { Scalar(VT_R8, &value, 8); }
  void Integer(int32_t value) override { Scalar(VT_I4, &value, 4); }
  void Empty() override {
    if (Value()) Store16(w_->Extend(2), VT_EMPTY);
  }
  // A whole row was written: begun, and every value of its count.
  bool complete() const { return begun_ && left_ == 0 && !bad_; }

 private:
  // Gate for a single value: it must come after BeginRow and within the count announced there. A
  // violation sets bad_ for good, so the whole row is rejected at the end.
  bool Value() {
    if (!begun_ || left_ == 0) {
      bad_ = true;
      return false;
    }
    --left_;
    return true;
  }
  void Scalar(VARTYPE vt, const void* data, size_t size) {
    if (!Value()) return;
    uint8_t* p = w_->Extend(2 + size);
    Store16(p, vt);
    std::memcpy(p + 2, data, size);
  }

  WireWriter* w_;
  bool begun_ = false;
  bool bad_ = false;
  uint32_t left_ = 0;
};

}  // namespace

// Writes the source's elements as a one-dimensional array with lower bound 0. depth is the level
// of the array itself. Every call into the source is wrapped, so an exception thrown there becomes
// E_UNEXPECTED instead of leaving the writer.
void ValueWriter::Streamed(int depth) {
  std::unique_ptr<ElementSource> source = std::move(streamed_);
  Tag(VT_ARRAY | VT_VARIANT);
  if (depth > kMaxValueDepth) return Fail(DISP_E_BADVARTYPE);
  uint32_t count = 0;
  try {
    count = source->count();
  } catch (...) {
    return Fail(E_UNEXPECTED);
  }
  if (count > kMaxArrayElements) return Fail(E_OUTOFMEMORY);
  w_->U16(1);
  w_->U32(count);
  w_->I32(0);
  // Pieces only while no reference was written: a reply in several frames carries none.
  const bool pieces = planned_ >= 0 && !wroteObject_;
  // Elements lie at depth + 1, and QuickVariant does not check the level itself.
  const bool quick = depth < kMaxValueDepth;
  // Rows the source writes itself go straight in (the elements are one level below the array,
  // and the values in them one more: both within the depth that QuickVariant allows).
  bool rows = depth + 2 <= kMaxValueDepth;
  for (uint32_t i = 0; i < count && SUCCEEDED(status_); ++i) {
    if (rows) {
      WireRowWriter row(w_);
      HRESULT hr;
      try {
        hr = source->WriteNext(row);
      } catch (...) {
        hr = E_UNEXPECTED;
      }
      // A row with fewer values than announced would make the reader take the following bytes for
      // the missing ones, so a false S_OK fails the reply.
      if (hr == S_OK && !row.complete()) hr = E_UNEXPECTED;
      // S_FALSE stands for an element without a row. An empty value takes its place, since the
      // array must still hold count elements.
      if (hr == S_FALSE) Store16(w_->Extend(2), VT_EMPTY);
      if (hr == S_OK || hr == S_FALSE) {
        if (pieces) MaybeSendPiece();
        continue;
      }
      // E_NOTIMPL is not an error: the same element i is asked for again through Next below, so
      // none is skipped.
      if (hr != E_NOTIMPL) return Fail(hr);
      // The source makes variants: from here on only those.
      rows = false;
    }
    VARIANT item;
    VariantInit(&item);
    HRESULT hr;
    try {
      hr = source->Next(&item);
    } catch (...) {
      hr = E_UNEXPECTED;
    }
    if (FAILED(hr)) {
      VariantClear(&item);
      return Fail(hr);
    }
    // The mask strips the array flag, so arrays of objects are refused as well as single ones.
    if (IsObjectType(item.vt & VT_TYPEMASK)) {
      VariantClear(&item);
      return Fail(DISP_E_BADVARTYPE);
    }
    if (!quick || !QuickVariant(item)) VariantAt(item, depth + 1);
    VariantClear(&item);
    if (pieces) MaybeSendPiece();
  }
}

HRESULT ValueWriter::WriteObject(IUnknown* p, REFIID iid) {
  // A reply in several frames carries no references.
  if (piecesSent_) return DISP_E_BADVARTYPE;
  // From here on FreeAfterSending takes nothing over, and a streamed result begun later stays in
  // one piece.
  wroteObject_ = true;
  return ctx_->WriteObject(w_, p, iid);
}

void ValueWriter::Tag(VARTYPE vt) { w_->U16(vt); }

HRESULT ValueWriter::Finish() {
  // The reader rejects a longer list as invalid data, so it is refused here, where the error can
  // still name the cause.
  if (count_ > kMaxValuesPerList) Fail(E_INVALIDARG);
  if (piecesSent_) {
    // The count went out with the first piece.
    if (count_ != static_cast<uint32_t>(planned_)) Fail(E_UNEXPECTED);
  } else {
    w_->PatchU16(countAt_, static_cast<uint16_t>(count_));
  }
  // A source that was offered but not used, because the method returned a real value after all, is
  // dropped here.
  streamed_.reset();
  return status_;
}

void ValueWriter::Variant(const VARIANT& v) {
  ++count_;
  // The offered source stands in for the first empty result. It starts at level 1 because an array
  // lies one level below the value holding it, just as Untagged passes depth + 1.
  if (streamed_ && v.vt == VT_EMPTY) return Streamed(1);
  VariantAt(v, 0);
}

void ValueWriter::VariantParam(const VARIANT& v) {
  // The wrapped value is a level down, as the reader counts it.
  ++count_;
  Tag(VT_VARIANT);
  // Level 2: one for the VT_VARIANT wrapper and one for the array.
  if (streamed_ && v.vt == VT_EMPTY) return Streamed(2);
  VariantAt(v, 1);
}

void ValueWriter::VariantAt(const VARIANT& v, int depth) {
  if (depth > kMaxValueDepth) return Fail(DISP_E_BADVARTYPE);
  // A by-reference value holds an address, which means nothing to the receiver.
  if (v.vt & VT_BYREF) return Fail(DISP_E_BADVARTYPE);
  Tag(v.vt);
  Untagged(v.vt, v, depth);
}

void ValueWriter::Untagged(VARTYPE vt, const VARIANT& v, int depth) {
  if (vt & VT_ARRAY) {
    // Refuses tags with further flags, such as VT_VECTOR, whose body has another layout.
    if (vt & ~(VT_ARRAY | VT_TYPEMASK)) return Fail(DISP_E_BADVARTYPE);
    return ArrayBody(v.parray, vt & VT_TYPEMASK, depth + 1);
  }
  switch (vt) {
    case VT_EMPTY:
    case VT_NULL:
      return;
    case VT_BSTR:
      w_->WStr(v.bstrVal, SysStringLen(v.bstrVal), v.bstrVal == nullptr);
      return;
    case VT_UNKNOWN:
      if (HRESULT hr = WriteObject(v.punkVal, IID_IUnknown); FAILED(hr)) Fail(hr);
      return;
    case VT_DISPATCH:
      if (HRESULT hr = WriteObject(v.pdispVal, IID_IDispatch); FAILED(hr)) Fail(hr);
      return;
    default:
      if (size_t size = WireScalarSize(vt)) {
        // The union's members share one address and the lowest byte comes first, so the first size
        // bytes are right for a scalar of any width.
        w_->Bytes(&v.llVal, size);
        return;
      }
      Fail(DISP_E_BADVARTYPE);
  }
}

void ValueWriter::ArrayBody(SAFEARRAY* psa, VARTYPE elemVt, int depth) {
  // A null array is written as zero dimensions, and ReadArray turns that back into a null pointer.
  if (!psa) {
    w_->U16(0);
    return;
  }
  if (depth > kMaxValueDepth || !IsArrayElementType(elemVt)) return Fail(DISP_E_BADVARTYPE);
  if (psa->cDims == 0 || psa->cDims > kMaxArrayDims || psa->cbElements != ElementStorageSize(elemVt))
    return Fail(E_INVALIDARG);
  uint64_t total = 1;
  for (USHORT d = 0; d < psa->cDims; ++d) {
    total *= psa->rgsabound[d].cElements;
    // Tested after each factor, so the product stops growing as soon as it is too large. A
    // dimension of 0 makes the total 0, but the bounds still travel.
    if (total > kMaxArrayElements) return Fail(E_INVALIDARG);
  }
  if (total > 0 && !psa->pvData) return Fail(E_INVALIDARG);
  w_->U16(psa->cDims);
  for (USHORT d = 0; d < psa->cDims; ++d) {
    w_->U32(psa->rgsabound[d].cElements);
    w_->I32(psa->rgsabound[d].lLbound);
  }
  const auto* data = static_cast<const uint8_t*>(psa->pvData);
  if (IsWireScalar(elemVt)) {
    // Scalars are stored as they travel (both ends are little-endian), so one copy does.
    w_->Bytes(data, total * psa->cbElements);
    return;
  }
  if (elemVt == VT_VARIANT) {
    // Each element is a level below its array, as the reader counts. Scalars and strings are
    // written in one step where that level is allowed; VariantAt refuses it otherwise.
    const auto* items = static_cast<const VARIANT*>(psa->pvData);
    const bool quick = depth < kMaxValueDepth;
    // The loop looks at status_ because the element writers report failure there and return
    // nothing.
    for (uint64_t i = 0; i < total && SUCCEEDED(status_); ++i)
      if (!quick || !QuickVariant(items[i])) VariantAt(items[i], depth + 1);
    return;
  }
  for (uint64_t i = 0; i < total && SUCCEEDED(status_); ++i) Element(elemVt, data + i * psa->cbElements, depth);
}

// Writes tag and body in one step for strings, scalars and empty values. For anything else it
// returns false with nothing written, and the caller must go on to VariantAt.
bool ValueWriter::QuickVariant(const VARIANT& v) {
  const VARTYPE vt = v.vt;
  if (vt == VT_BSTR) {
    const uint32_t length = SysStringLen(v.bstrVal);
    uint8_t* p = w_->Extend(2 + 4 + 2 * static_cast<size_t>(length));
    Store16(p, VT_BSTR);
    // A null string carries a marker in place of its length and no units, so it differs from an
    // empty one.
    Store32(p + 2, v.bstrVal ? length : kNullStringMarker);
    CopyBytes(p + 6, v.bstrVal, 2 * static_cast<size_t>(length));
    return true;
  }
  const size_t size = WireScalarSize(vt);
  if (size) {
    // The whole 8-byte value is stored, and only the scalar's own bytes kept.
    uint8_t* p = w_->Room(2 + 8);
    Store16(p, vt);
    std::memcpy(p + 2, &v.llVal, 8);
    // A VT_I4 has room for 10 bytes but advances by 6, so the next value overwrites the 4 surplus
    // ones.
    w_->Advance(2 + size);
    return true;
  }
  if (vt == VT_EMPTY || vt == VT_NULL) {
    Store16(w_->Extend(2), vt);
    return true;
  }
  return false;
}

void ValueWriter::Element(VARTYPE elemVt, const void* slot, int depth) {
  switch (elemVt) {
    case VT_VARIANT:
      VariantAt(*static_cast<const VARIANT*>(slot), depth + 1);
      return;
    case VT_BSTR: {
      BSTR s = *static_cast<const BSTR*>(slot);
      w_->WStr(s, SysStringLen(s), s == nullptr);
      return;
    }
    case VT_UNKNOWN:
    case VT_DISPATCH: {
      // An IDispatch slot can be read as IUnknown because IDispatch derives from it singly, so
      // both have the same address.
      IUnknown* p = *static_cast<IUnknown* const*>(slot);
      if (HRESULT hr = WriteObject(p, elemVt == VT_DISPATCH ? IID_IDispatch : IID_IUnknown); FAILED(hr))
        Fail(hr);
      return;
    }
    default:
      w_->Bytes(slot, WireScalarSize(elemVt));
  }
}

void ValueWriter::I4(int32_t v) { Scalar(VT_I4, &v); }
void ValueWriter::UI4(uint32_t v) { Scalar(VT_UI4, &v); }
void ValueWriter::UI2(uint16_t v) { Scalar(VT_UI2, &v); }
void ValueWriter::Bool(bool v) {
  // VARIANT_TRUE is -1 in 16 bits, so a C++ bool cannot be copied as it is.
  VARIANT_BOOL b = v ? VARIANT_TRUE : VARIANT_FALSE;
  Scalar(VT_BOOL, &b);
}

void ValueWriter::Scalar(VARTYPE vt, const void* data) {
  size_t size = WireScalarSize(vt);
  // An unsupported type is refused before it is counted, so the count covers values that were
  // really begun.
  if (!size) return Fail(DISP_E_BADVARTYPE);
  ++count_;
  Tag(vt);
  w_->Bytes(data, size);
}

void ValueWriter::Guid(const GUID& g) {
  ++count_;
  // This tag has no VARIANT counterpart. The reader returns such a value through Guid alone; its
  // other methods skip or refuse it.
  Tag(VT_CLSID_TAG);
  w_->Guid(g);
}

void ValueWriter::Bstr(BSTR s) {
  ++count_;
  Tag(VT_BSTR);
  w_->WStr(s, SysStringLen(s), s == nullptr);
}

void ValueWriter::Array(SAFEARRAY* psa, VARTYPE elemVt) {
  ++count_;
  Tag(VT_ARRAY | elemVt);
  ArrayBody(psa, elemVt, 1);
}

// Gives the same bytes as a SAFEARRAY of variants with lower bound 0, without having to build one.
void ValueWriter::VariantArray(const VARIANT* items, uint32_t count) {
  ++count_;
  Tag(VT_ARRAY | VT_VARIANT);
  w_->U16(1);
  w_->U32(count);
  w_->I32(0);
  // The array is at level 1, so its elements are at level 2.
  for (uint32_t i = 0; i < count && SUCCEEDED(status_); ++i) VariantAt(items[i], 2);
}

void ValueWriter::Object(IUnknown* p, REFIID iid, VARTYPE tag) {
  ++count_;
  Tag(tag);
  if (HRESULT hr = WriteObject(p, iid); FAILED(hr)) Fail(hr);
}

// ---- ValueReader ----

ValueReader::ValueReader(WireReader* r, ObjectMarshalContext* ctx) : r_(r), ctx_(ctx) {
  uint16_t count = 0;
  // With an unusable count nothing after it can be placed, so both this reader and the WireReader
  // below it are marked failed.
  if (!r_->U16(&count) || count > kMaxValuesPerList) {
    bad_ = true;
    r_->Fail();
    return;
  }
  left_ = count;
}

// Reads the next value's tag and counts the value as taken. The caller must then consume the body,
// even if it does not want the value, or the next tag is read from the wrong place.
HRESULT ValueReader::Take(VARTYPE* tag) {
  if (bad_ || left_ == 0) return RPC_E_INVALID_DATA;
  uint16_t t;
  if (!r_->U16(&t)) {
    bad_ = true;
    return RPC_E_INVALID_DATA;
  }
  --left_;
  *tag = t;
  return S_OK;
}

HRESULT ValueReader::ReadTaggedVariant(VARIANT* out, int depth) {
  uint16_t tag;
  if (!r_->U16(&tag)) {
    bad_ = true;
    return RPC_E_INVALID_DATA;
  }
  if (tag == VT_VARIANT || tag == VT_CLSID_TAG) {
    // Neither can be held by a VARIANT, and the rest of the stream cannot be trusted.
    bad_ = true;
    return DISP_E_BADVARTYPE;
  }
  return ReadUntagged(tag, out, depth);
}

HRESULT ValueReader::ReadUntagged(VARTYPE tag, VARIANT* out, int depth) {
  // out starts empty and gets its type only after its body was read, so after a failure it owns
  // nothing.
  VariantInit(out);
  if (depth > kMaxValueDepth) {
    bad_ = true;
    return RPC_E_INVALID_DATA;
  }
  if (tag & VT_ARRAY) {
    if (tag & ~(VT_ARRAY | VT_TYPEMASK)) {
      bad_ = true;
      return DISP_E_BADVARTYPE;
    }
    SAFEARRAY* psa = nullptr;
    HRESULT hr = ReadArray(tag & VT_TYPEMASK, &psa, depth + 1);
    if (FAILED(hr)) return hr;
    out->vt = tag;
    out->parray = psa;
    return S_OK;
  }
  switch (tag) {
    case VT_EMPTY:
    case VT_NULL:
      out->vt = tag;
      return S_OK;
    case VT_BSTR: {
      HRESULT hr = ReadBstr(r_, &out->bstrVal);
      // Running out of memory does not set bad_: the string's bytes have been consumed, and the
      // values after it can still be read.
      if (hr == RPC_E_INVALID_DATA) bad_ = true;
      if (FAILED(hr)) return hr;
      out->vt = VT_BSTR;
      return S_OK;
    }
    case VT_UNKNOWN:
    case VT_DISPATCH: {
      void* p = nullptr;
      HRESULT hr = ctx_->ReadObject(r_, tag == VT_DISPATCH ? IID_IDispatch : IID_IUnknown, &p);
      // A reference that cannot be turned into an object fails this value only. The list is given
      // up just when the bytes themselves ran out or were malformed.
      if (!r_->ok()) bad_ = true;
      if (FAILED(hr)) return hr;
      out->vt = tag;
      out->punkVal = static_cast<IUnknown*>(p);
      return S_OK;
    }
    default: {
      size_t size = WireScalarSize(tag);
      if (!size) {
        bad_ = true;
        return DISP_E_BADVARTYPE;
      }
      if (!r_->Bytes(&out->llVal, size)) {
        bad_ = true;
        return RPC_E_INVALID_DATA;
      }
      // Any nonzero value becomes VARIANT_TRUE, so a 1 from the wire still compares equal to -1.
      if (tag == VT_BOOL) out->boolVal = out->boolVal ? VARIANT_TRUE : VARIANT_FALSE;
      out->vt = tag;
      return S_OK;
    }
  }
}

HRESULT ValueReader::ReadArray(VARTYPE elemVt, SAFEARRAY** out, int depth) {
  *out = nullptr;
  uint16_t dims = 0;
  if (!r_->U16(&dims)) {
    bad_ = true;
    return RPC_E_INVALID_DATA;
  }
  if (dims == 0) return S_OK;
  if (dims > kMaxArrayDims || depth > kMaxValueDepth) {
    bad_ = true;
    return RPC_E_INVALID_DATA;
  }
  if (!IsArrayElementType(elemVt)) {
    bad_ = true;
    return DISP_E_BADVARTYPE;
  }
  SAFEARRAYBOUND bounds[kMaxArrayDims];
  uint64_t total = 1;
  for (uint16_t d = 0; d < dims; ++d) {
    uint32_t count = 0;
    int32_t low = 0;
    if (!r_->U32(&count) || !r_->I32(&low)) {
      bad_ = true;
      return RPC_E_INVALID_DATA;
    }
    // The highest index must be representable.
    if (count > 0 && static_cast<int64_t>(low) + count - 1 > INT32_MAX) {
      // With a lower bound of 2147483647 one element is allowed; two would need index 2147483648.
      bad_ = true;
      return RPC_E_INVALID_DATA;
    }
    bounds[d].cElements = count;
    bounds[d].lLbound = low;
    total *= count;
    if (total > kMaxArrayElements) {
      bad_ = true;
      return RPC_E_INVALID_DATA;
    }
  }
  // Checked before anything is allocated: a header claiming 1,000,000 VT_I4 elements needs
  // 4,000,000 more bytes in the frame, so a short message cannot ask for a huge array.
  if (total * MinimumWireSize(elemVt) > r_->remaining()) {
    bad_ = true;
    return RPC_E_INVALID_DATA;
  }
  // A row array still costs one allocation per SAFEARRAY and per BSTR here, and again when the
  // receiver frees them; the block cache (platform/automation/block_cache.h) keeps those cheap.
  SAFEARRAY* psa = SafeArrayCreate(elemVt, dims, bounds);
  if (!psa) return E_OUTOFMEMORY;
  auto* data = static_cast<uint8_t*>(psa->pvData);
  if (IsWireScalar(elemVt)) {
    if (total > 0 && !r_->Bytes(data, total * psa->cbElements)) {
      SafeArrayDestroy(psa);
      bad_ = true;
      return RPC_E_INVALID_DATA;
    }
    if (elemVt == VT_BOOL) {
      auto* b = reinterpret_cast<VARIANT_BOOL*>(data);
      for (uint64_t i = 0; i < total; ++i) b[i] = b[i] ? VARIANT_TRUE : VARIANT_FALSE;
    }
  } else if (elemVt == VT_VARIANT && depth < kMaxValueDepth) {
    if (HRESULT hr = ReadVariantElements(static_cast<VARIANT*>(psa->pvData), total, depth); FAILED(hr)) {
      // Destroying the array also frees the elements read so far; the unread ones are still empty.
      SafeArrayDestroy(psa);
      return hr;
    }
  } else {
    // Strings and objects are read here, and also variants when the array is at the deepest level.
    // ReadTaggedVariant then refuses the first element, while an array without elements still
    // passes.
    for (uint64_t i = 0; i < total; ++i) {
      HRESULT hr = ReadElement(elemVt, data + i * psa->cbElements, depth);
      if (FAILED(hr)) {
        SafeArrayDestroy(psa);
        return hr;
      }
    }
  }
  *out = psa;
  return S_OK;
}

// The caller makes sure that depth is below kMaxValueDepth, so the elements' own level, depth + 1,
// needs no check here.
HRESULT ValueReader::ReadVariantElements(VARIANT* items, uint64_t total, int depth) {
  // Scalars and strings, the values rows are made of, are read here in one step; the rest as
  // ReadTaggedVariant reads them. The elements are VT_EMPTY until written (a new array is zeroed).
  for (uint64_t i = 0; i < total; ++i) {
    VARIANT* v = &items[i];
    uint16_t tag;
    if (!r_->U16(&tag)) {
      bad_ = true;
      return RPC_E_INVALID_DATA;
    }
    if (tag == VT_BSTR) {
      HRESULT hr = ReadBstr(r_, &v->bstrVal);
      if (FAILED(hr)) {
        if (hr == RPC_E_INVALID_DATA) bad_ = true;
        return hr;
      }
      // The type is set after the string is in place, because a failure destroys the array and
      // goes by the type of each element.
      v->vt = VT_BSTR;
      continue;
    }
    if (size_t size = WireScalarSize(tag)) {
      if (!r_->Bytes(&v->llVal, size)) {
        bad_ = true;
        return RPC_E_INVALID_DATA;
      }
      if (tag == VT_BOOL) v->boolVal = v->boolVal ? VARIANT_TRUE : VARIANT_FALSE;
      v->vt = tag;
      continue;
    }
    if (tag == (VT_ARRAY | VT_VARIANT)) {
      // A row: as ReadUntagged reads it, one level further down.
      if (HRESULT hr = ReadArray(VT_VARIANT, &v->parray, depth + 2); FAILED(hr)) return hr;
      v->vt = tag;
      continue;
    }
    if (tag == VT_VARIANT || tag == VT_CLSID_TAG) {
      bad_ = true;
      return DISP_E_BADVARTYPE;
    }
    if (HRESULT hr = ReadUntagged(tag, v, depth + 1); FAILED(hr)) return hr;
  }
  return S_OK;
}

HRESULT ValueReader::ReadElement(VARTYPE elemVt, void* slot, int depth) {
  switch (elemVt) {
    case VT_VARIANT:
      return ReadTaggedVariant(static_cast<VARIANT*>(slot), depth + 1);
    case VT_BSTR: {
      HRESULT hr = ReadBstr(r_, static_cast<BSTR*>(slot));
      if (hr == RPC_E_INVALID_DATA) bad_ = true;
      return hr;
    }
    case VT_UNKNOWN:
    case VT_DISPATCH: {
      void* p = nullptr;
      HRESULT hr = ctx_->ReadObject(r_, elemVt == VT_DISPATCH ? IID_IDispatch : IID_IUnknown, &p);
      if (!r_->ok()) bad_ = true;
      if (FAILED(hr)) return hr;
      *static_cast<void**>(slot) = p;
      return S_OK;
    }
    default:
      if (!r_->Bytes(slot, WireScalarSize(elemVt))) {
        bad_ = true;
        return RPC_E_INVALID_DATA;
      }
      return S_OK;
  }
}

HRESULT ValueReader::Variant(VARIANT* out) {
  VariantInit(out);
  VARTYPE tag;
  if (HRESULT hr = Take(&tag); FAILED(hr)) return hr;
  // Unwraps what VariantParam wrote, at level 1 as the writer counted it.
  if (tag == VT_VARIANT) return ReadTaggedVariant(out, 1);
  if (tag == VT_CLSID_TAG) {
    GUID ignored;
    // The GUID is read although it is unwanted, so that the next value starts at the right place.
    if (!r_->Guid(&ignored)) bad_ = true;
    return DISP_E_TYPEMISMATCH;
  }
  return ReadUntagged(tag, out, 0);
}

HRESULT ValueReader::VariantParam(VARIANT* out) {
  VariantInit(out);
  VARTYPE tag;
  if (HRESULT hr = Take(&tag); FAILED(hr)) return hr;
  if (tag == VT_VARIANT) return ReadTaggedVariant(out, 1);
  // Consume the value so the rest of the list stays readable, then refuse it.
  VARIANT tmp;
  if (tag == VT_CLSID_TAG) {
    GUID ignored;
    if (!r_->Guid(&ignored)) bad_ = true;
  } else if (SUCCEEDED(ReadUntagged(tag, &tmp, 0))) {
    VariantClear(&tmp);
  }
  return DISP_E_TYPEMISMATCH;
}

// On a match the position is at the start of the body, which the caller must read. On a mismatch
// the whole value is consumed before the error is returned, so a caller can go on with the next
// one.
HRESULT ValueReader::Expect(VARTYPE want) {
  VARTYPE tag;
  if (HRESULT hr = Take(&tag); FAILED(hr)) return hr;
  if (tag == want) return S_OK;
  VARIANT tmp;
  if (tag == VT_CLSID_TAG) {
    GUID ignored;
    if (!r_->Guid(&ignored)) bad_ = true;
  } else if (tag == VT_VARIANT) {
    if (SUCCEEDED(ReadTaggedVariant(&tmp, 1))) VariantClear(&tmp);
  } else if (SUCCEEDED(ReadUntagged(tag, &tmp, 0))) {
    VariantClear(&tmp);
  }
  return DISP_E_TYPEMISMATCH;
}

HRESULT ValueReader::Scalar(VARTYPE vt, void* data) {
  size_t size = WireScalarSize(vt);
  // Refused before Expect, so a wrong request from the caller uses up no value.
  if (!size) return DISP_E_BADVARTYPE;
  if (HRESULT hr = Expect(vt); FAILED(hr)) return hr;
  if (!r_->Bytes(data, size)) {
    bad_ = true;
    return RPC_E_INVALID_DATA;
  }
  if (vt == VT_BOOL) {
    auto* b = static_cast<VARIANT_BOOL*>(data);
    *b = *b ? VARIANT_TRUE : VARIANT_FALSE;
  }
  return S_OK;
}

HRESULT ValueReader::I4(int32_t* v) { return Scalar(VT_I4, v); }
HRESULT ValueReader::UI4(uint32_t* v) { return Scalar(VT_UI4, v); }
HRESULT ValueReader::UI2(uint16_t* v) { return Scalar(VT_UI2, v); }
HRESULT ValueReader::Bool(bool* v) {
  // Starts at 0 because the result is stored even after a failure; the caller then gets false.
  VARIANT_BOOL b = 0;
  HRESULT hr = Scalar(VT_BOOL, &b);
  *v = b != 0;
  return hr;
}

HRESULT ValueReader::Guid(GUID* g) {
  if (HRESULT hr = Expect(VT_CLSID_TAG); FAILED(hr)) return hr;
  if (!r_->Guid(g)) {
    bad_ = true;
    return RPC_E_INVALID_DATA;
  }
  return S_OK;
}

HRESULT ValueReader::Bstr(BSTR* s) {
  *s = nullptr;
  if (HRESULT hr = Expect(VT_BSTR); FAILED(hr)) return hr;
  VARIANT v;
  // The tag was already taken by Expect, so only the body is read here. The string passes to the
  // caller, which is why v is not cleared.
  HRESULT hr = ReadUntagged(VT_BSTR, &v, 0);
  if (FAILED(hr)) return hr;
  *s = v.bstrVal;
  return S_OK;
}

HRESULT ValueReader::Array(VARTYPE elemVt, SAFEARRAY** psa) {
  *psa = nullptr;
  // The element type must match exactly: an array of VT_I4 is not accepted where VT_UI4 was asked
  // for.
  if (HRESULT hr = Expect(VT_ARRAY | elemVt); FAILED(hr)) return hr;
  return ReadArray(elemVt, psa, 1);
}

HRESULT ValueReader::Object(REFIID wanted, void** out) {
  *out = nullptr;
  VARTYPE tag;
  if (HRESULT hr = Take(&tag); FAILED(hr)) return hr;
  // Either object tag will do, since the interface requested is the caller's wanted one, whatever
  // the tag says.
  if (!IsObjectType(tag)) {
    VARIANT tmp;
    if (tag == VT_CLSID_TAG) {
      GUID ignored;
      if (!r_->Guid(&ignored)) bad_ = true;
    } else if (SUCCEEDED(ReadUntagged(tag, &tmp, 0))) {
      VariantClear(&tmp);
    }
    return DISP_E_TYPEMISMATCH;
  }
  HRESULT hr = ctx_->ReadObject(r_, wanted, out);
  if (!r_->ok()) bad_ = true;
  return hr;
}

HRESULT ValueReader::Finish() {
  // Values not taken and bytes left over both count as invalid, so a list longer than the caller
  // expected does not pass unnoticed.
  if (bad_ || left_ != 0 || !r_->AtEnd()) return RPC_E_INVALID_DATA;
  return S_OK;
}

// Reads the remaining values in full and clears them, so objects among them are received and
// released too. The loop ends because each round either takes a value or sets bad_.
void ValueReader::DiscardRest() {
  while (!bad_ && left_ > 0) {
    VARIANT v;
    if (SUCCEEDED(Variant(&v))) VariantClear(&v);
  }
}

}  // namespace rpc
