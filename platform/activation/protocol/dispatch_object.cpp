/*
 * Carries calls between the activation service and its clients as IDispatch invocations with
 * strictly typed positional arguments. On the calling side, DispCall collects owned VARIANTs in
 * declaration order and reverses them into DISPPARAMS for Invoke or Post. On the receiving side,
 * DispatchObject::Invoke checks the call, restores declaration order through DispArgs and hands it
 * to the derived class's Call. Answers with several values are packed by MakeResultArray and
 * unpacked by ResultInt and ResultBytes. Failure text travels apart from the HRESULT: Fail stores
 * it as the thread's error information, and TakeErrorDescription consumes it.
 */
#include "platform/activation/protocol/dispatch_object.h"

#include <cstring>

#include "platform/automation/bstr.h"
#include "platform/automation/error_info.h"
#include "platform/automation/safe_array.h"
#include "platform/rpc/marshal.h"

namespace activation::protocol {

namespace {

// Messages count arguments from one, so index 0 is reported as "argument 1".
std::string ArgumentName(size_t i) { return "argument " + std::to_string(i + 1); }

// Folds ASCII letters only and uses no locale: "ATTACH" matches "Attach", while any other
// character must be equal unit for unit.
bool SameNameIgnoringCase(std::u16string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i];
    char y = b[i];
    if (x >= u'A' && x <= u'Z') x = static_cast<char16_t>(x - u'A' + u'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    // Without the cast, a byte above 0x7F would be negative where char is signed and could not
    // equal its UTF-16 unit.
    if (x != static_cast<unsigned char>(y)) return false;
  }
  return true;
}

}  // namespace

// Walks rgvarg from its end, because callers store the last argument first: of three arguments,
// rgvarg[2] becomes args_[0]. Only pointers are kept, so the caller's array must outlive this
// object. Null params or a null array read as no arguments.
DispArgs::DispArgs(const DISPPARAMS* params) {
  if (!params || !params->rgvarg) return;
  for (UINT i = params->cArgs; i > 0; --i) args_.push_back(&params->rgvarg[i - 1]);
}

HRESULT DispArgs::Expect(size_t n) const { return args_.size() == n ? S_OK : DISP_E_BADPARAMCOUNT; }

Result<const VARIANT*> DispArgs::At(size_t i, VARTYPE vt) const {
  if (i >= args_.size()) return MakeError(DISP_E_BADPARAMCOUNT, ArgumentName(i) + " is missing");
  const VARIANT* v = args_[i];
  // The whole type word must match. Nothing is coerced, so VT_I2 or VT_BYREF | VT_I4 is refused
  // where VT_I4 is wanted.
  if (v->vt != vt)
    return MakeError(DISP_E_TYPEMISMATCH, ArgumentName(i) + " is " + VarTypeName(v->vt) + ", not " + VarTypeName(vt));
  return v;
}

Result<const VARIANT*> DispArgs::Any(size_t i) const {
  if (i >= args_.size()) return MakeError(DISP_E_BADPARAMCOUNT, ArgumentName(i) + " is missing");
  return args_[i];
}

Result<int32_t> DispArgs::Int(size_t i) const {
  Result<const VARIANT*> v = At(i, VT_I4);
  if (!v) return v.error();
  return v.value()->lVal;
}

Result<std::string> DispArgs::Text(size_t i) const {
  Result<const VARIANT*> v = At(i, VT_BSTR);
  if (!v) return v.error();
  return WideToUtf8(BstrView(v.value()->bstrVal));
}

Result<GUID> DispArgs::Guid(size_t i) const {
  Result<std::string> text = Text(i);
  if (!text) return text.error();
  std::optional<GUID> guid = GuidFromString(text.value());
  if (!guid) return MakeError(E_INVALIDARG, ArgumentName(i) + " \"" + text.value() + "\" is no GUID in registry form");
  return *guid;
}

Result<IUnknown*> DispArgs::Object(size_t i, bool allowNull) const {
  if (i >= args_.size()) return MakeError(DISP_E_BADPARAMCOUNT, ArgumentName(i) + " is missing");
  const VARIANT* v = args_[i];
  if (v->vt != VT_UNKNOWN && v->vt != VT_DISPATCH)
    return MakeError(DISP_E_TYPEMISMATCH, ArgumentName(i) + " is " + VarTypeName(v->vt) + ", not an object");
  if (!v->punkVal && !allowNull) return MakeError(E_INVALIDARG, ArgumentName(i) + " is a null object");
  // Both accepted types can be read through punkVal, since the union's pointers share storage and
  // IDispatch derives from IUnknown. The pointer is borrowed from the argument; a member that
  // keeps it must add its own reference.
  return v->punkVal;
}

Result<std::vector<uint8_t>> DispArgs::Bytes(size_t i) const {
  Result<const VARIANT*> v = At(i, VT_ARRAY | VT_UI1);
  if (!v) return v.error();
  SAFEARRAY* psa = v.value()->parray;
  std::vector<uint8_t> bytes;
  // A null array counts as empty, not as an error.
  if (!psa) return bytes;
  // With a single dimension the elements lie in one contiguous run, which the memcpy below relies
  // on.
  if (psa->cDims != 1) return MakeError(E_INVALIDARG, ArgumentName(i) + " is not a one-dimensional array");
  ULONG n = SafeArrayElementCount(psa);
  bytes.resize(n);
  if (n) std::memcpy(bytes.data(), psa->pvData, n);
  return bytes;
}

Result<std::vector<int32_t>> DispArgs::Ints(size_t i) const {
  Result<const VARIANT*> v = At(i, VT_ARRAY | VT_I4);
  if (!v) return v.error();
  SAFEARRAY* psa = v.value()->parray;
  std::vector<int32_t> values;
  if (!psa) return values;
  if (psa->cDims != 1) return MakeError(E_INVALIDARG, ArgumentName(i) + " is not a one-dimensional array");
  ULONG n = SafeArrayElementCount(psa);
  values.resize(n);
  if (n) std::memcpy(values.data(), psa->pvData, n * sizeof(int32_t));
  return values;
}

DispatchObject::DispatchObject(MemberNames names) {
  for (const auto& [id, name] : names) names_.emplace_back(id, name);
}

HRESULT DispatchObject::GetIDsOfNames(REFIID, LPOLESTR* rgszNames, UINT cNames, LCID, DISPID* rgDispId) {
  if (!rgszNames || !rgDispId) return E_POINTER;
  HRESULT hr = S_OK;
  for (UINT i = 0; i < cNames; ++i) {
    // Set before the lookup so that each slot holds a defined value even when its name is not
    // found. For two names, the first may still resolve while the call as a whole returns
    // DISP_E_UNKNOWNNAME.
    rgDispId[i] = DISPID_UNKNOWN;
    if (i > 0 || !rgszNames[i]) {
      // Named arguments are not offered.
      hr = DISP_E_UNKNOWNNAME;
      continue;
    }
    std::u16string_view name(rgszNames[i]);
    for (const auto& [id, known] : names_)
      if (SameNameIgnoringCase(name, known)) rgDispId[i] = id;
    if (rgDispId[i] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
  }
  return hr;
}

HRESULT DispatchObject::Invoke(DISPID dispIdMember, REFIID, LCID, WORD wFlags, DISPPARAMS* pDispParams,
                               VARIANT* pVarResult, EXCEPINFO*, UINT* puArgErr) {
  if (!(wFlags & DISPATCH_METHOD)) return DISP_E_MEMBERNOTFOUND;
  if (pDispParams && pDispParams->cNamedArgs) return DISP_E_NONAMEDARGS;
  if (pDispParams && pDispParams->cArgs && !pDispParams->rgvarg) return E_INVALIDARG;
  if (puArgErr) *puArgErr = 0;
  // A null pDispParams gives an empty args, so the loop below never dereferences it.
  DispArgs args(pDispParams);
  for (size_t i = 0; i < args.size(); ++i) {
    // Arguments by reference are not part of any member; refuse them before a member sees them.
    if (pDispParams->rgvarg[i].vt & VT_BYREF) return DISP_E_TYPEMISMATCH;
  }
  // Call writes to a local, so the caller's variant stays untouched until the member has returned.
  VARIANT result;
  VariantInit(&result);
  HRESULT hr = Call(dispIdMember, args, &result);
  if (pVarResult) {
    // Frees the caller's old value, which must therefore be an initialized VARIANT. The plain copy
    // that follows moves ownership out of result, so result must not be cleared as well. This
    // happens for a failed hr too.
    VariantClear(pVarResult);
    *pVarResult = result;
  } else {
    VariantClear(&result);
  }
  return hr;
}

HRESULT Fail(HRESULT hr, const std::string& description) {
  ErrorInfoFields fields;
  fields.source = "Vantoro.Activation";
  fields.description = description;
  SetErrorInfoFields(fields);
  return hr;
}

HRESULT Fail(const Error& error) { return Fail(error.code, error.message); }

std::string TakeErrorDescription() {
  ComPtr<IErrorInfo> info;
  // GetErrorInfo removes the object from the thread and returns S_FALSE when there is none, so a
  // second call yields an empty string.
  if (GetErrorInfo(0, info.put()) != S_OK || !info) return {};
  return ReadErrorInfo(info.get()).description;
}

DispCall::~DispCall() {
  // Releases the strings, arrays and references that the builder methods put in; they belong to
  // this object until now.
  for (VARIANT& v : args_) VariantClear(&v);
}

DispCall& DispCall::Int(int32_t value) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I4;
  v.lVal = value;
  args_.push_back(v);
  return *this;
}

DispCall& DispCall::Text(std::string_view utf8) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = AllocBstr(Utf8ToWide(utf8));
  args_.push_back(v);
  return *this;
}

DispCall& DispCall::Guid(const GUID& guid) { return Text(GuidToString(guid)); }

DispCall& DispCall::Object(IUnknown* p, VARTYPE vt) {
  VARIANT v;
  VariantInit(&v);
  v.vt = vt;
  v.punkVal = p;
  // Balanced by VariantClear in the destructor. With VT_DISPATCH, p must really point to an
  // IDispatch, because only the tag changes here.
  if (p) p->AddRef();
  args_.push_back(v);
  return *this;
}

DispCall& DispCall::Bytes(const std::vector<uint8_t>& bytes) {
  args_.push_back(BytesVariant(bytes));
  return *this;
}

DispCall& DispCall::Ints(const std::vector<int32_t>& values) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_ARRAY | VT_I4;
  // A failed allocation is kept as an array type with a null parray; Invoke and Post detect that
  // state and return E_OUTOFMEMORY before sending anything.
  v.parray = SafeArrayCreateVector(VT_I4, 0, static_cast<ULONG>(values.size()));
  if (v.parray && !values.empty()) std::memcpy(v.parray->pvData, values.data(), values.size() * sizeof(int32_t));
  args_.push_back(v);
  return *this;
}

DispCall& DispCall::Take(VARIANT* value) {
  // The bitwise copy moves ownership; resetting the source afterwards keeps its contents from
  // being freed twice.
  args_.push_back(*value);
  VariantInit(value);
  return *this;
}

HRESULT DispCall::Invoke(IDispatch* target, DISPID member, VARIANT* result) {
  if (!target) return E_POINTER;
  for (const VARIANT& v : args_)
    if ((v.vt & VT_ARRAY) && !v.parray) return E_OUTOFMEMORY;
  // DISPPARAMS wants the last argument first.
  std::vector<VARIANT> reversed(args_.rbegin(), args_.rend());
  // The reversed variants are shallow copies that share strings, arrays and pointers with args_.
  // They must not be cleared here, as the destructor frees the originals.
  DISPPARAMS params{reversed.empty() ? nullptr : reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
  EXCEPINFO excep{};
  UINT argErr = 0;
  if (result) VariantClear(result);
  HRESULT hr = target->Invoke(member, IID_NULL, 0, DISPATCH_METHOD, &params, result, &excep, &argErr);
  ClearExcepInfo(&excep);
  return hr;
}

HRESULT DispCall::Post(IDispatch* target, DISPID member) {
  if (!target) return E_POINTER;
  for (const VARIANT& v : args_)
    if ((v.vt & VT_ARRAY) && !v.parray) return E_OUTOFMEMORY;
  std::vector<VARIANT> reversed(args_.rbegin(), args_.rend());
  DISPPARAMS params{reversed.empty() ? nullptr : reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
  return PostInvoke(target, member, &params);
}

namespace {

// Returns a copy of the element that the caller must clear, since SafeArrayGetElement duplicates
// what a VARIANT holds.
Result<VARIANT> ResultElement(const VARIANT& array, LONG index) {
  if (array.vt != (VT_ARRAY | VT_VARIANT) || !array.parray || array.parray->cDims != 1)
    return MakeError(RPC_E_INVALID_DATA, "the service's answer is not an array of variants");
  VARIANT element;
  VariantInit(&element);
  if (FAILED(SafeArrayGetElement(array.parray, &index, &element)))
    return MakeError(RPC_E_INVALID_DATA, "the service's answer has no element " + std::to_string(index));
  return element;
}

}  // namespace

Result<int32_t> ResultInt(const VARIANT& array, LONG index) {
  Result<VARIANT> element = ResultElement(array, index);
  if (!element) return element.error();
  VARIANT v = element.value();
  // Value and type are read before VariantClear resets the variant; the value is used only when
  // the type was VT_I4.
  int32_t value = v.lVal;
  bool ok = v.vt == VT_I4;
  VariantClear(&v);
  if (!ok) return MakeError(RPC_E_INVALID_DATA, "element " + std::to_string(index) + " of the answer is no integer");
  return value;
}

Result<std::vector<uint8_t>> ResultBytes(const VARIANT& array, LONG index) {
  Result<VARIANT> element = ResultElement(array, index);
  if (!element) return element.error();
  VARIANT v = element.value();
  std::vector<uint8_t> bytes;
  bool ok = v.vt == (VT_ARRAY | VT_UI1) && v.parray && v.parray->cDims == 1;
  if (ok) {
    ULONG n = SafeArrayElementCount(v.parray);
    bytes.resize(n);
    if (n) std::memcpy(bytes.data(), v.parray->pvData, n);
  }
  VariantClear(&v);
  if (!ok) return MakeError(RPC_E_INVALID_DATA, "element " + std::to_string(index) + " of the answer is no byte array");
  return bytes;
}

HRESULT MakeResultArray(std::vector<VARIANT>& values, VARIANT* out) {
  SAFEARRAY* psa = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(values.size()));
  if (!psa) {
    // The values are taken over even on failure, so the caller has nothing to free on either path.
    for (VARIANT& v : values) VariantClear(&v);
    return E_OUTOFMEMORY;
  }
  auto* slots = static_cast<VARIANT*>(psa->pvData);
  for (size_t i = 0; i < values.size(); ++i) {
    // Moves each variant into the array without duplicating its contents, then empties the source
    // so that only the array owns them.
    slots[i] = values[i];
    VariantInit(&values[i]);
  }
  // Done only once the new array is complete, so a failed allocation leaves out as it was.
  VariantClear(out);
  out->vt = VT_ARRAY | VT_VARIANT;
  out->parray = psa;
  return S_OK;
}

VARIANT BytesVariant(const std::vector<uint8_t>& bytes) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_ARRAY | VT_UI1;
  // When the allocation fails, the result keeps its array type with a null parray, so callers must
  // check for that.
  v.parray = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(bytes.size()));
  if (v.parray && !bytes.empty()) std::memcpy(v.parray->pvData, bytes.data(), bytes.size());
  return v;
}

}  // namespace activation::protocol
