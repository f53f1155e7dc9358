// Value lists: the tagged values that carry the arguments and results of a call
// (docs/wire-protocol.md, "Value lists and values").
//
// ValueWriter and ValueReader copy: a writer reads the caller's values and takes none over
// unless asked to (FreeAfterSending); a reader makes new values (new BSTRs, new arrays with the
// sender's bounds, new proxies for object references) that the caller then owns. Object
// references are written and read through an ObjectMarshalContext, which the connection
// provides, so reference counting stays in one place.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/automation/safe_array.h"
#include "platform/automation/variant.h"
#include "platform/com/guid.h"
#include "platform/rpc/internal/wire_buffer.h"
#include "platform/rpc/streamed_result.h"

namespace rpc {

inline constexpr VARTYPE VT_CLSID_TAG = 72;
inline constexpr uint16_t kMaxValuesPerList = 256;
// Levels of nesting, counted as the reader meets them: a value, each array, each variant
// element of an array, and the value inside a VT_VARIANT wrapper. (So a value holds at most 16
// arrays nested in one another.) The writer counts the same way and refuses deeper values with
// DISP_E_BADVARTYPE before they are sent.
inline constexpr int kMaxValueDepth = 32;
inline constexpr uint16_t kMaxArrayDims = 8;
inline constexpr uint32_t kMaxArrayElements = 1u << 24;
inline constexpr uint32_t kMaxStringUnits = 1u << 24;

class ObjectMarshalContext {
 public:
  // Writes an object reference (presence byte and body) for p's interface iid.
  virtual HRESULT WriteObject(WireWriter* w, IUnknown* p, REFIID iid) = 0;
  // Reads one object reference and gives the interface `wanted` (a new reference), or null.
  virtual HRESULT ReadObject(WireReader* r, REFIID wanted, void** out) = 0;

 protected:
  ~ObjectMarshalContext() = default;
};

// The bytes of each scalar type on the wire, by VARTYPE; 0 for the rest (VT_DECIMAL, VT_RECORD
// and the like are refused). A table, since the codec asks for every element.
inline constexpr uint8_t kWireScalarSizes[] = {
    0, 0, 2, 4, 4, 8, 8, 8,  // VT_EMPTY, VT_NULL, VT_I2, VT_I4, VT_R4, VT_R8, VT_CY, VT_DATE
    0, 0, 4, 2, 0, 0, 0, 0,  // VT_BSTR, VT_DISPATCH, VT_ERROR, VT_BOOL, VT_VARIANT, VT_UNKNOWN, VT_DECIMAL, 15
    1, 1, 2, 4, 8, 8, 4, 4,  // VT_I1, VT_UI1, VT_UI2, VT_UI4, VT_I8, VT_UI8, VT_INT, VT_UINT
};
inline size_t WireScalarSize(VARTYPE vt) { return vt < sizeof kWireScalarSizes ? kWireScalarSizes[vt] : 0; }
// True for the scalar types the wire carries.
inline bool IsWireScalar(VARTYPE vt) { return WireScalarSize(vt) != 0; }

class ValueWriter {
 public:
  // Starts a value list at the writer's end.
  ValueWriter(WireWriter* w, ObjectMarshalContext* ctx);
  // Frees the values taken over with FreeAfterSending.
  ~ValueWriter();
  ValueWriter(const ValueWriter&) = delete;
  ValueWriter& operator=(const ValueWriter&) = delete;

  // A value with the variant's own tag. VT_BYREF is refused with DISP_E_BADVARTYPE.
  void Variant(const VARIANT& v);
  // A VARIANT parameter: the VT_VARIANT tag, then the value.
  void VariantParam(const VARIANT& v);
  void I4(int32_t v);
  void UI4(uint32_t v);
  void UI2(uint16_t v);
  void Bool(bool v);
  void Guid(const GUID& g);
  void Bstr(BSTR s);
  // A SAFEARRAY of elemVt (tag VT_ARRAY|elemVt); a null array is allowed.
  void Array(SAFEARRAY* psa, VARTYPE elemVt);
  // A one-dimensional VT_ARRAY|VT_VARIANT with bounds 0 to count-1 from plain VARIANTs, without
  // building a SAFEARRAY first.
  void VariantArray(const VARIANT* items, uint32_t count);
  // An interface pointer (tag VT_UNKNOWN or VT_DISPATCH); iid is the interface p points to.
  void Object(IUnknown* p, REFIID iid, VARTYPE tag = VT_UNKNOWN);
  // A scalar given by its bytes (for the type-library marshaler).
  void Scalar(VARTYPE vt, const void* data);

  // Patches the count. The first failure of any write is kept and returned here.
  HRESULT Finish();
  HRESULT status() const { return status_; }

  // Takes over a value that has been written (v is left VT_EMPTY) and frees it when the writer
  // is destroyed, which the sender of a reply does after handing the frame to the transport: the
  // peer reads the results while this side frees its copy of them. Only for a string or an
  // array, and only while no object reference has been written, so that nothing but memory is
  // freed late; false (and v left as it is) otherwise.
  bool FreeAfterSending(VARIANT* v);

  // The list will hold exactly `count` values (checked by Finish): its count can then be sent
  // before the last value is written, so the results may go out in pieces.
  void PlanCount(uint16_t count) { planned_ = count; }
  // Lets a streamed result (OfferStreamedResult) send the bytes written so far through
  // sendPiece each time they reach pieceBytes; sendPiece restarts the writer for the next piece.
  using PieceSender = std::function<HRESULT(WireWriter*)>;
  void AllowPieces(size_t pieceBytes, PieceSender sendPiece) {
    pieceBytes_ = pieceBytes;
    sendPiece_ = std::move(sendPiece);
  }
  bool wroteObject() const { return wroteObject_; }
  // Takes source as the next VT_EMPTY value written (see streamed_result.h).
  bool TakeStreamedResult(std::unique_ptr<ElementSource> source);

 private:
  // The streamed array in place of an empty value; depth is the array's level.
  void Streamed(int depth);
  // Sends what is written as a piece when it has reached the piece size.
  void MaybeSendPiece();
  void Tag(VARTYPE vt);
  void Untagged(VARTYPE vt, const VARIANT& v, int depth);
  void ArrayBody(SAFEARRAY* psa, VARTYPE elemVt, int depth);
  void Element(VARTYPE elemVt, const void* slot, int depth);
  void VariantAt(const VARIANT& v, int depth);
  // Writes a variant array element that is a scalar or a string in one step; false for others.
  bool QuickVariant(const VARIANT& v);
  void Fail(HRESULT hr) {
    if (SUCCEEDED(status_)) status_ = hr;
  }

  HRESULT WriteObject(IUnknown* p, REFIID iid);

  WireWriter* w_;
  ObjectMarshalContext* ctx_;
  size_t countAt_;
  uint32_t count_ = 0;
  HRESULT status_ = S_OK;
  bool wroteObject_ = false;
  std::vector<VARIANT> freeAfterSending_;
  int planned_ = -1;
  size_t pieceBytes_ = 0;
  PieceSender sendPiece_;
  bool piecesSent_ = false;
  std::unique_ptr<ElementSource> streamed_;
};

// While it lives, OfferStreamedResult on this thread goes to `writer` (the results of the call
// being served); scopes nest with the calls served inside one another.
class StreamedResultScope {
 public:
  explicit StreamedResultScope(ValueWriter* writer);
  ~StreamedResultScope();
  StreamedResultScope(const StreamedResultScope&) = delete;
  StreamedResultScope& operator=(const StreamedResultScope&) = delete;

 private:
  ValueWriter* previous_;
};

class ValueReader {
 public:
  // Reads the count of a value list at the reader's position.
  ValueReader(WireReader* r, ObjectMarshalContext* ctx);

  size_t left() const { return left_; }
  // Any value that a VARIANT can hold: its own tag becomes vt. A VT_VARIANT wrapper is
  // unwrapped. VT_CLSID gives DISP_E_TYPEMISMATCH.
  HRESULT Variant(VARIANT* out);
  // A VARIANT parameter (must carry the VT_VARIANT tag).
  HRESULT VariantParam(VARIANT* out);
  HRESULT I4(int32_t* v);
  HRESULT UI4(uint32_t* v);
  HRESULT UI2(uint16_t* v);
  HRESULT Bool(bool* v);
  HRESULT Guid(GUID* g);
  HRESULT Bstr(BSTR* s);
  HRESULT Array(VARTYPE elemVt, SAFEARRAY** psa);
  // An interface reference; any object tag (VT_UNKNOWN or VT_DISPATCH) is accepted, and the
  // interface `wanted` is asked for.
  HRESULT Object(REFIID wanted, void** out);
  HRESULT Scalar(VARTYPE vt, void* data);

  // S_OK when every value has been read and the message ends here.
  HRESULT Finish();
  // Decodes and frees every value not yet read, so the references they carry are released.
  void DiscardRest();

 private:
  HRESULT Take(VARTYPE* tag);
  HRESULT Expect(VARTYPE tag);
  HRESULT ReadUntagged(VARTYPE tag, VARIANT* out, int depth);
  HRESULT ReadTaggedVariant(VARIANT* out, int depth);
  HRESULT ReadArray(VARTYPE elemVt, SAFEARRAY** out, int depth);
  HRESULT ReadElement(VARTYPE elemVt, void* slot, int depth);
  HRESULT ReadVariantElements(VARIANT* items, uint64_t total, int depth);

  WireReader* r_;
  ObjectMarshalContext* ctx_;
  size_t left_ = 0;
  bool bad_ = false;
};

}  // namespace rpc
