/*
 * Wraps one VARIANT that the object owns and turns failed automation calls into C++ exceptions.
 * Copying resolves references and duplicates the content, while moves, Attach and Detach hand over
 * the bits and reset the source to VT_EMPTY, so a value keeps one owner. Conversions go into a
 * temporary made by ChangeType and leave the object as it was. Element access first finds the
 * SAFEARRAY, held directly or by reference, and checks dimension and index before data is copied
 * in or out.
 */
#include "platform/automation/ole_variant.h"

#include <new>

#include "platform/automation/locale.h"

namespace {

[[noreturn]] void ThrowConversion() { throw EVariantError(kInvalidVariantConversion); }
[[noreturn]] void ThrowNotArray() { throw EVariantError(kVariantNotArray); }
[[noreturn]] void ThrowIndex() { throw EVariantError(kVariantIndexOutOfBounds); }

// Out of memory stays a memory failure; every other refusal is a failed conversion.
void CheckConversion(HRESULT hr) {
  if (hr == E_OUTOFMEMORY) throw std::bad_alloc();
  if (FAILED(hr)) ThrowConversion();
}

// The array a variant holds, directly or through a reference; null when it holds none.
SAFEARRAY* ArrayOf(const VARIANT& v) {
  // This case comes first because its type has no VT_ARRAY bit, so the next test would turn it
  // away. The recursion then judges the inner variant, which may hold its array by value or by
  // reference.
  if (v.vt == (VT_BYREF | VT_VARIANT)) return v.pvarVal ? ArrayOf(*v.pvarVal) : nullptr;
  if (!(v.vt & VT_ARRAY)) return nullptr;
  if (v.vt & VT_BYREF) return v.byref ? *static_cast<SAFEARRAY**>(v.byref) : nullptr;
  return v.parray;
}

SAFEARRAY* RequireArray(const VARIANT& v) {
  SAFEARRAY* psa = ArrayOf(v);
  if (!psa) ThrowNotArray();
  return psa;
}

BSTR RequireBstr(BSTR s) {
  if (!s) throw std::bad_alloc();
  return s;
}

}  // namespace

OleVariant::OleVariant() { VariantInit(&v_); }

OleVariant::OleVariant(int32_t value) {
  VariantInit(&v_);
  v_.vt = VT_I4;
  v_.lVal = value;
}

OleVariant::OleVariant(double value) {
  VariantInit(&v_);
  v_.vt = VT_R8;
  v_.dblVal = value;
}

OleVariant::OleVariant(bool value) {
  VariantInit(&v_);
  v_.vt = VT_BOOL;
  v_.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
}

OleVariant::OleVariant(const char* ansiText) : OleVariant(std::string(ansiText ? ansiText : "")) {}

OleVariant::OleVariant(const std::string& ansiText) {
  VariantInit(&v_);
  // The type is set only after the text has been allocated, so v_ never claims a BSTR it does not
  // have.
  BSTR s = RequireBstr(AnsiToBstr(ansiText));
  v_.vt = VT_BSTR;
  v_.bstrVal = s;
}

OleVariant::OleVariant(std::u16string_view wideText) {
  VariantInit(&v_);
  BSTR s = RequireBstr(AllocBstr(wideText));
  v_.vt = VT_BSTR;
  v_.bstrVal = s;
}

// A reference is resolved, so the wrapper never points into memory it does not own.
OleVariant::OleVariant(const VARIANT& value) {
  VariantInit(&v_);
  CheckConversion(VariantCopyInd(&v_, &value));
}

OleVariant::OleVariant(const OleVariant& other) : OleVariant(other.v_) {}

OleVariant::OleVariant(OleVariant&& other) noexcept : v_(other.v_) { VariantInit(&other.v_); }

OleVariant& OleVariant::operator=(const OleVariant& other) {
  if (this != &other) {
    // Copying may throw, so it goes into a local first; until the move, which cannot throw, this
    // object keeps its old value.
    OleVariant copy(other);
    *this = std::move(copy);
  }
  return *this;
}

OleVariant& OleVariant::operator=(OleVariant&& other) noexcept {
  if (this != &other) {
    VariantClear(&v_);
    v_ = other.v_;
    VariantInit(&other.v_);
  }
  return *this;
}

OleVariant::~OleVariant() { VariantClear(&v_); }

OleVariant OleVariant::Attach(VARIANT* value) {
  OleVariant result;
  if (value) {
    result.v_ = *value;
    VariantInit(value);
  }
  return result;
}

OleVariant OleVariant::Null() {
  OleVariant result;
  result.v_.vt = VT_NULL;
  return result;
}

OleVariant OleVariant::CreateArray(LONG low, LONG high, VARTYPE elementType) {
  // Counted in 64 bits because high - low + 1 can exceed a LONG. Bounds 1 to 3 give 3, 0 to -1
  // give 0 and are accepted, and 3 to 1 give -1, an index error.
  const int64_t count = static_cast<int64_t>(high) - low + 1;
  if (count < 0) ThrowIndex();
  if (elementType == VT_EMPTY || elementType == VT_NULL || (elementType & ~VT_TYPEMASK)) ThrowConversion();
  SAFEARRAY* psa = SafeArrayCreateVector(elementType, low, static_cast<ULONG>(count));
  if (!psa) {
    // An element type no array can hold is a conversion failure; anything else is memory.
    SAFEARRAY* probe = SafeArrayCreateVector(elementType, 0, 0);
    // The probe asks for no elements at bound 0, so if it fails as well, the size and bounds asked
    // for are not the reason.
    if (!probe) ThrowConversion();
    SafeArrayDestroy(probe);
    throw std::bad_alloc();
  }
  OleVariant result;
  result.v_.vt = VT_ARRAY | elementType;
  result.v_.parray = psa;
  return result;
}

VARIANT* OleVariant::Put() {
  VariantClear(&v_);
  return &v_;
}

VARIANT OleVariant::Detach() {
  VARIANT v = v_;
  VariantInit(&v_);
  return v;
}

bool OleVariant::IsArray() const { return ArrayOf(v_) != nullptr; }

int OleVariant::DimCount() const { return static_cast<int>(SafeArrayGetDim(RequireArray(v_))); }

LONG OleVariant::LowBound(int dim) const {
  LONG bound = 0;
  // A dim below 1 is refused before the array is looked up, so it gives the index error even when
  // the variant holds no array.
  if (dim < 1 || FAILED(SafeArrayGetLBound(RequireArray(v_), static_cast<UINT>(dim), &bound))) ThrowIndex();
  return bound;
}

LONG OleVariant::HighBound(int dim) const {
  LONG bound = 0;
  if (dim < 1 || FAILED(SafeArrayGetUBound(RequireArray(v_), static_cast<UINT>(dim), &bound))) ThrowIndex();
  return bound;
}

OleVariant OleVariant::GetElement(LONG index) const {
  SAFEARRAY* psa = RequireArray(v_);
  // One index addresses only a one-dimensional array.
  if (psa->cDims != 1) ThrowIndex();
  VARIANT element;
  VariantInit(&element);
  // A VT_VARIANT element is copied out as a whole variant. Any other element is a bare value
  // written into the union, where llVal shares its address with members such as lVal and bstrVal;
  // its type is filled in once the copy has succeeded.
  void* slot = psa->vt == VT_VARIANT ? static_cast<void*>(&element) : static_cast<void*>(&element.llVal);
  HRESULT hr = SafeArrayGetElement(psa, &index, slot);
  if (hr == DISP_E_BADINDEX) ThrowIndex();
  if (hr == E_OUTOFMEMORY) throw std::bad_alloc();
  if (FAILED(hr)) ThrowConversion();
  if (psa->vt != VT_VARIANT) element.vt = psa->vt;
  if (element.vt & VT_BYREF) {
    // A reference stored in an array is resolved like one handed to the constructor.
    OleVariant resolved(element);
    // A VT_BYREF variant owns nothing, so element needs no VariantClear here.
    return resolved;
  }
  return Attach(&element);
}

void OleVariant::PutElement(LONG index, const OleVariant& value) {
  SAFEARRAY* psa = RequireArray(v_);
  if (psa->cDims != 1) ThrowIndex();
  // Bounds first, so an index outside them is reported as such whatever the value.
  if (index < psa->rgsabound[0].lLbound ||
      static_cast<int64_t>(index) - psa->rgsabound[0].lLbound >= static_cast<int64_t>(psa->rgsabound[0].cElements))
    ThrowIndex();
  HRESULT hr;
  if (psa->vt == VT_VARIANT) {
    // An attached reference is resolved, so the array never points into someone else's memory.
    if (value.v_.vt & VT_BYREF) {
      OleVariant resolved(value.v_);
      hr = SafeArrayPutElement(psa, &index, &resolved.v_);
    } else {
      hr = SafeArrayPutElement(psa, &index, &value.v_);
    }
  } else {
    // Converting comes before the array is touched, so "three" put into a VT_I4 array throws and
    // leaves the old element in place. The array stores its own copy, and converted frees this
    // one.
    OleVariant converted = value.ChangeType(psa->vt);
    const VARIANT& c = converted.v_;
    // Pointer elements go in as the pointer itself, every other element by its address.
    const void* pv = &c.llVal;
    if (psa->vt == VT_BSTR) pv = c.bstrVal;
    if (psa->vt == VT_UNKNOWN || psa->vt == VT_DISPATCH) pv = c.punkVal;
    hr = SafeArrayPutElement(psa, &index, pv);
  }
  if (hr == DISP_E_BADINDEX) ThrowIndex();
  if (hr == E_OUTOFMEMORY) throw std::bad_alloc();
  if (FAILED(hr)) ThrowConversion();
}

int32_t OleVariant::AsInteger() const { return ChangeType(VT_I4).v_.lVal; }

double OleVariant::AsDouble() const { return ChangeType(VT_R8).v_.dblVal; }

bool OleVariant::AsBool() const { return ChangeType(VT_BOOL).v_.boolVal != VARIANT_FALSE; }

std::string OleVariant::AsString() const { return WideToAnsi(AsWideString()); }

std::u16string OleVariant::AsWideString() const {
  if (v_.vt == VT_BSTR) return std::u16string(BstrView(v_.bstrVal));
  OleVariant text = ChangeType(VT_BSTR);
  return std::u16string(BstrView(text.v_.bstrVal));
}

OleVariant OleVariant::ChangeType(VARTYPE vt) const {
  OleVariant result;
  // The answer goes to a separate variant, so a failed conversion throws without changing v_, and
  // result is cleaned up by its destructor.
  CheckConversion(VariantChangeTypeEx(&result.v_, &v_, LOCALE_USER_DEFAULT, 0, vt));
  return result;
}
