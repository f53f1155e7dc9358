#include "platform/automation/dispatch_invoke.h"

#include <ffi.h>

#include <array>
#include <cstring>
#include <vector>

#include "platform/automation/error_info.h"
#include "platform/automation/locale.h"
#include "platform/com/com_ptr.h"

namespace {

// A base chain deeper than this can only come from a damaged library that names itself as its own
// ancestor; the walk stops instead of recursing forever.
constexpr int kMaxBaseDepth = 32;

// Holds one FUNCDESC and the type information that owns it, and gives it back on every path.
class FuncDescRef {
 public:
  FuncDescRef() = default;
  FuncDescRef(const FuncDescRef&) = delete;
  FuncDescRef& operator=(const FuncDescRef&) = delete;
  ~FuncDescRef() { Reset(); }

  void Set(ComPtr<ITypeInfo> owner, FUNCDESC* desc) {
    Reset();
    owner_ = std::move(owner);
    desc_ = desc;
  }
  void Reset() {
    if (desc_) owner_->ReleaseFuncDesc(desc_);
    desc_ = nullptr;
    owner_ = nullptr;
  }
  const FUNCDESC* get() const { return desc_; }
  ITypeInfo* owner() const { return owner_.get(); }

 private:
  ComPtr<ITypeInfo> owner_;
  FUNCDESC* desc_ = nullptr;
};

class TypeAttrRef {
 public:
  explicit TypeAttrRef(ITypeInfo* info) : info_(info) {
    if (FAILED(info_->GetTypeAttr(&attr_))) attr_ = nullptr;
  }
  TypeAttrRef(const TypeAttrRef&) = delete;
  TypeAttrRef& operator=(const TypeAttrRef&) = delete;
  ~TypeAttrRef() {
    if (attr_) info_->ReleaseTypeAttr(attr_);
  }
  const TYPEATTR* get() const { return attr_; }
  const TYPEATTR* operator->() const { return attr_; }
  explicit operator bool() const { return attr_ != nullptr; }

 private:
  ITypeInfo* info_;
  TYPEATTR* attr_ = nullptr;
};

struct Lookup {
  FuncDescRef func;
  WORD vtableSlots = 0;  // of the type that declares the function
  bool dual = false;     // the declaring type is a dual interface (or its dispatch view)
  bool memberSeen = false;
};

// Finds the function memid whose invoke kind matches flags in info or, for an inherited member,
// in its bases. The invoke kinds and the DISPATCH_* flags share their bit values.
void FindFunction(ComPtr<ITypeInfo> info, MEMBERID memid, WORD flags, Lookup* out, int depth) {
  if (!info || depth > kMaxBaseDepth) return;
  TypeAttrRef attr(info.get());
  if (!attr) return;
  for (UINT i = 0; i < attr->cFuncs; ++i) {
    FUNCDESC* desc = nullptr;
    if (FAILED(info->GetFuncDesc(i, &desc)) || !desc) continue;
    if (desc->memid == memid) {
      out->memberSeen = true;
      if ((static_cast<WORD>(desc->invkind) & flags) != 0) {
        out->func.Set(info, desc);
        out->vtableSlots = attr->cbSizeVft;
        out->dual = (attr->wTypeFlags & TYPEFLAG_FDUAL) != 0;
        return;
      }
    }
    info->ReleaseFuncDesc(desc);
  }
  if (attr->cImplTypes == 0 || attr->typekind == TKIND_COCLASS) return;
  HREFTYPE baseRef = 0;
  ComPtr<ITypeInfo> base;
  if (FAILED(info->GetRefTypeOfImplType(0, &baseRef))) return;
  if (FAILED(info->GetRefTypeInfo(baseRef, base.put())) || !base) return;
  FindFunction(std::move(base), memid, flags, out, depth + 1);
}

// A VARIANT passed by value is two integer eightbytes for the x86-64 SysV ABI; describing it as
// such a struct makes libffi place it exactly as the compiler does for the callee.
ffi_type* VariantFfiType() {
  static ffi_type* elements[] = {&ffi_type_uint64, &ffi_type_uint64, nullptr};
  static ffi_type type = [] {
    ffi_type t{};
    t.size = 0;
    t.alignment = 0;
    t.type = FFI_TYPE_STRUCT;
    t.elements = elements;
    return t;
  }();
  return &type;
}

// The libffi type of a scalar passed or returned by value; null for a type the engine does not
// pass by value.
ffi_type* ScalarFfiType(VARTYPE vt) {
  switch (vt) {
    case VT_I1: return &ffi_type_sint8;
    case VT_UI1: return &ffi_type_uint8;
    case VT_I2:
    case VT_BOOL: return &ffi_type_sint16;
    case VT_UI2: return &ffi_type_uint16;
    case VT_I4:
    case VT_INT:
    case VT_ERROR:
    case VT_HRESULT: return &ffi_type_sint32;
    case VT_UI4:
    case VT_UINT: return &ffi_type_uint32;
    case VT_I8:
    case VT_CY: return &ffi_type_sint64;  // CY is one 64-bit integer, classified as such
    case VT_UI8: return &ffi_type_uint64;
    case VT_R4: return &ffi_type_float;
    case VT_R8:
    case VT_DATE: return &ffi_type_double;
    case VT_BSTR:
    case VT_DISPATCH:
    case VT_UNKNOWN: return &ffi_type_pointer;
    default: return nullptr;
  }
}

// The variant type a conversion aims at for a scalar parameter. VT_INT and VT_UINT share the
// representation of their 32-bit twins, which every conversion understands.
VARTYPE ConversionTarget(VARTYPE vt) {
  if (vt == VT_INT) return VT_I4;
  if (vt == VT_UINT) return VT_UI4;
  return vt;
}

// What a parameter of user-defined type turns out to be.
struct UserType {
  enum Kind { kUnknown, kEnum, kInterface } kind = kUnknown;
  GUID guid = GUID_NULL;
  bool dispatchable = false;
};

UserType ResolveUserType(ITypeInfo* owner, HREFTYPE ref) {
  UserType result;
  ComPtr<ITypeInfo> info;
  if (FAILED(owner->GetRefTypeInfo(ref, info.put())) || !info) return result;
  TypeAttrRef attr(info.get());
  if (!attr) return result;
  switch (attr->typekind) {
    case TKIND_ENUM: result.kind = UserType::kEnum; break;
    case TKIND_INTERFACE:
    case TKIND_DISPATCH:
      result.kind = UserType::kInterface;
      result.guid = attr->guid;
      result.dispatchable = attr->typekind == TKIND_DISPATCH ||
                            (attr->wTypeFlags & (TYPEFLAG_FDUAL | TYPEFLAG_FDISPATCHABLE)) != 0;
      break;
    default: break;
  }
  return result;
}

// The value storage behind one libffi argument or the [out, retval] target: large enough and
// aligned for every scalar, a pointer and a VARIANT.
union Slot {
  uint64_t word;
  double real;
  void* pointer;
  VARIANT variant;
};

// Fixed-capacity scratch space for the common case, with a heap fallback for long parameter
// lists, so a call with a few parameters allocates nothing.
template <class T, size_t N>
class Scratch {
 public:
  explicit Scratch(size_t n) : n_(n) {
    if (n > N) heap_.resize(n);
  }
  T* data() { return n_ > N ? heap_.data() : inline_.data(); }
  T& operator[](size_t i) { return data()[i]; }

 private:
  size_t n_;
  // Left uninitialised: every element a call uses is written before it is read, and clearing
  // the whole array on every call costs more than the rest of a short call.
  std::array<T, N> inline_;
  std::vector<T> heap_;
};

// Everything a call owns besides its scratch arrays: converted copies of arguments (at most one
// per parameter) and the interface references taken for interface parameters. Freed on every
// path by the destructor; a call with a few parameters allocates nothing for them.
class Temporaries {
 public:
  explicit Temporaries(size_t capacity) : variants_(capacity) {}
  Temporaries(const Temporaries&) = delete;
  Temporaries& operator=(const Temporaries&) = delete;
  ~Temporaries() {
    for (size_t i = 0; i < used_; ++i) VariantClear(&variants_[i]);
  }
  // A new VT_EMPTY variant whose contents are cleared at the end of the call.
  VARIANT* NewVariant() {
    VARIANT* v = &variants_[used_++];
    VariantInit(v);
    return v;
  }
  void Keep(ComPtr<IUnknown> ref) { refs_.push_back(std::move(ref)); }

 private:
  Scratch<VARIANT, 12> variants_;
  size_t used_ = 0;
  std::vector<ComPtr<IUnknown>> refs_;
};

// Reads through one level of VT_BYREF for a scalar, string, interface or array, giving a variant
// that borrows the referenced value (nothing to free). False when v holds no such reference.
bool BorrowByRef(const VARIANT& v, VARIANT* out) {
  if ((v.vt & VT_BYREF) == 0 || v.byref == nullptr) return false;
  VARTYPE base = v.vt & ~VT_BYREF;
  VariantInit(out);
  if (base & VT_ARRAY) {
    out->vt = base;
    out->parray = *static_cast<SAFEARRAY**>(v.byref);
    return true;
  }
  ffi_type* t = ScalarFfiType(base);
  if (!t) return false;
  out->vt = base;
  std::memcpy(&out->llVal, v.byref, t->size);
  return true;
}

struct ArgError {
  HRESULT hr;
  UINT argIndex;
};

// Prepares the value of one [in] parameter of scalar type vt from the argument arg.
HRESULT PrepareScalar(VARTYPE vt, const VARIANT& arg, Slot* slot, Temporaries* temps) {
  ffi_type* t = ScalarFfiType(vt);
  if (!t) return DISP_E_BADVARTYPE;
  VARTYPE target = ConversionTarget(vt);
  const VARIANT* source = &arg;
  VARIANT borrowed;
  if (arg.vt == (VT_BYREF | VT_VARIANT) && arg.pvarVal) source = arg.pvarVal;
  if (BorrowByRef(*source, &borrowed)) source = &borrowed;
  if (source->vt != target) {
    VARIANT* converted = temps->NewVariant();
    HRESULT hr = VariantChangeTypeEx(converted, source, LOCALE_USER_DEFAULT, 0, target);
    if (FAILED(hr)) return hr == DISP_E_OVERFLOW ? DISP_E_OVERFLOW : DISP_E_TYPEMISMATCH;
    if (converted->vt != target) return DISP_E_TYPEMISMATCH;
    source = converted;
  }
  slot->word = 0;
  std::memcpy(slot, &source->llVal, t->size);
  return S_OK;
}

// Prepares a SAFEARRAY(elem) parameter: the argument must be an array of that element type.
HRESULT PrepareArray(const TYPEDESC* elem, const VARIANT& arg, Slot* slot) {
  const VARIANT* source = &arg;
  VARIANT borrowed;
  if (arg.vt == (VT_BYREF | VT_VARIANT) && arg.pvarVal) source = arg.pvarVal;
  if (BorrowByRef(*source, &borrowed)) source = &borrowed;
  if ((source->vt & VT_ARRAY) == 0) return DISP_E_TYPEMISMATCH;
  if (elem && (source->vt & VT_TYPEMASK) != elem->vt) return DISP_E_TYPEMISMATCH;
  slot->pointer = source->parray;
  return S_OK;
}

// Prepares an interface pointer parameter: the argument's object is asked for the interface.
HRESULT PrepareInterface(const UserType& type, const VARIANT& arg, Slot* slot, Temporaries* temps) {
  const VARIANT* source = &arg;
  VARIANT borrowed;
  if (arg.vt == (VT_BYREF | VT_VARIANT) && arg.pvarVal) source = arg.pvarVal;
  if (BorrowByRef(*source, &borrowed)) source = &borrowed;
  if (source->vt != VT_UNKNOWN && source->vt != VT_DISPATCH) return DISP_E_TYPEMISMATCH;
  slot->pointer = nullptr;
  if (!source->punkVal) return S_OK;
  ComPtr<IUnknown> wanted;
  if (FAILED(source->punkVal->QueryInterface(type.guid, wanted.put_void())) || !wanted)
    return DISP_E_TYPEMISMATCH;
  slot->pointer = wanted.get();
  temps->Keep(std::move(wanted));
  return S_OK;
}

// Prepares a pointer parameter that is not the retval ([out] or [in, out]): the caller passes
// the target by reference, except that a VARIANT* may also take the argument variant itself.
HRESULT PreparePointer(const TYPEDESC* pointee, VARIANT& arg, Slot* slot) {
  if (!pointee) return DISP_E_BADVARTYPE;
  if (pointee->vt == VT_VARIANT) {
    slot->pointer = arg.vt == (VT_BYREF | VT_VARIANT) ? arg.pvarVal : &arg;
    return slot->pointer ? S_OK : DISP_E_TYPEMISMATCH;
  }
  if ((arg.vt & VT_BYREF) == 0 || arg.byref == nullptr) return DISP_E_TYPEMISMATCH;
  VARTYPE base = arg.vt & ~VT_BYREF;
  bool matches = false;
  if (pointee->vt == VT_SAFEARRAY)
    matches = (base & VT_ARRAY) != 0;
  else if (pointee->vt == VT_PTR)  // an interface pointer returned through the parameter
    matches = base == VT_UNKNOWN || base == VT_DISPATCH;
  else
    matches = base == ConversionTarget(pointee->vt);
  if (!matches) return DISP_E_TYPEMISMATCH;
  slot->pointer = arg.byref;
  return S_OK;
}

// How the [out, retval] value becomes the call's result.
struct RetvalPlan {
  bool present = false;
  VARTYPE resultType = VT_EMPTY;  // VT_VARIANT: the slot holds a whole VARIANT
  size_t size = 0;
};

HRESULT PlanRetval(ITypeInfo* owner, const TYPEDESC& desc, RetvalPlan* plan) {
  if (desc.vt != VT_PTR || !desc.lptdesc) return DISP_E_BADVARTYPE;
  const TYPEDESC& target = *desc.lptdesc;
  plan->present = true;
  if (target.vt == VT_VARIANT) {
    plan->resultType = VT_VARIANT;
    return S_OK;
  }
  if (target.vt == VT_SAFEARRAY) {
    if (!target.lptdesc) return DISP_E_BADVARTYPE;
    plan->resultType = VT_ARRAY | target.lptdesc->vt;
    plan->size = sizeof(void*);
    return S_OK;
  }
  if (target.vt == VT_USERDEFINED) {
    if (ResolveUserType(owner, target.hreftype).kind != UserType::kEnum) return DISP_E_BADVARTYPE;
    plan->resultType = VT_I4;
    plan->size = sizeof(int32_t);
    return S_OK;
  }
  if (target.vt == VT_PTR && target.lptdesc && target.lptdesc->vt == VT_USERDEFINED) {
    UserType type = ResolveUserType(owner, target.lptdesc->hreftype);
    if (type.kind != UserType::kInterface) return DISP_E_BADVARTYPE;
    plan->resultType = type.dispatchable ? VT_DISPATCH : VT_UNKNOWN;
    plan->size = sizeof(void*);
    return S_OK;
  }
  ffi_type* t = ScalarFfiType(target.vt);
  if (!t || target.vt == VT_HRESULT) return DISP_E_BADVARTYPE;
  plan->resultType = target.vt;
  plan->size = t->size;
  return S_OK;
}

// Moves the retval slot into *result (or frees it when the caller wants no result).
void DeliverRetval(const RetvalPlan& plan, Slot* slot, VARIANT* result) {
  if (plan.resultType == VT_VARIANT) {
    if (result)
      *result = slot->variant;
    else
      VariantClear(&slot->variant);
    return;
  }
  VARIANT value;
  VariantInit(&value);
  value.vt = plan.resultType;
  std::memcpy(&value.llVal, slot, plan.size);
  if (result)
    *result = value;
  else
    VariantClear(&value);
}

// Frees a retval slot the method may have filled although it failed.
void DiscardRetval(const RetvalPlan& plan, Slot* slot) { DeliverRetval(plan, slot, nullptr); }

void FillExcepInfo(IErrorInfo* info, HRESULT hr, EXCEPINFO* excepInfo) {
  std::memset(excepInfo, 0, sizeof *excepInfo);
  info->GetSource(&excepInfo->bstrSource);
  info->GetDescription(&excepInfo->bstrDescription);
  info->GetHelpFile(&excepInfo->bstrHelpFile);
  info->GetHelpContext(&excepInfo->dwHelpContext);
  excepInfo->scode = hr;
}

// A failing method that left error information for an interface that supports it is reported as
// DISP_E_EXCEPTION with that information; any other failure keeps its own code.
HRESULT ReportFailure(void* instance, const GUID& iid, HRESULT hr, EXCEPINFO* excepInfo) {
  if (!excepInfo) return hr;
  auto* unknown = static_cast<IUnknown*>(instance);
  ComPtr<ISupportErrorInfo> support;
  if (FAILED(unknown->QueryInterface(ISupportErrorInfo::iid, support.put_void())) || !support) return hr;
  if (support->InterfaceSupportsErrorInfo(iid) != S_OK) return hr;
  ComPtr<IErrorInfo> info;
  if (GetErrorInfo(0, info.put()) != S_OK || !info) return hr;
  FillExcepInfo(info.get(), hr, excepInfo);
  return DISP_E_EXCEPTION;
}

bool IsOptional(const FUNCDESC& func, int index) {
  if (func.lprgelemdescParam[index].paramdesc.wParamFlags & PARAMFLAG_FOPT) return true;
  return func.cParamsOpt > 0 && index >= func.cParams - func.cParamsOpt;
}

}  // namespace

HRESULT InvokeFromTypeInfo(ITypeInfo* typeInfo, void* instance, MEMBERID memid, WORD flags, DISPPARAMS* params,
                           VARIANT* result, EXCEPINFO* excepInfo, UINT* argErr) {
  if (!typeInfo || !instance || !params) return E_INVALIDARG;
  if (params->cArgs > 0 && !params->rgvarg) return E_INVALIDARG;
  if (params->cNamedArgs > params->cArgs) return E_INVALIDARG;
  if (params->cNamedArgs > 0 && !params->rgdispidNamedArgs) return E_INVALIDARG;
  if (result) VariantInit(result);

  GUID interfaceId = GUID_NULL;
  {
    TypeAttrRef attr(typeInfo);
    if (!attr) return E_UNEXPECTED;
    interfaceId = attr->guid;
  }

  Lookup lookup;
  FindFunction(ComPtr<ITypeInfo>(typeInfo), memid, flags, &lookup, 0);
  const FUNCDESC* func = lookup.func.get();
  if (!func) return DISP_E_MEMBERNOTFOUND;
  // Only functions with a slot in the vtable can be called: those of an interface, and the
  // dispatch view of a dual interface, whose members keep their slots. A member of a pure
  // dispatch interface, a static or a slot outside the table (a damaged library) has none.
  const bool hasSlot = func->funckind == FUNC_VIRTUAL || func->funckind == FUNC_PUREVIRTUAL ||
                       (func->funckind == FUNC_DISPATCH && lookup.dual);
  if (!hasSlot) return DISP_E_MEMBERNOTFOUND;
  // Restricted members are IUnknown's and IDispatch's own: a late-bound caller that could reach
  // Release or QueryInterface through Invoke could destroy the object under its other clients or
  // hand out raw pointers, so they are not there to be called.
  if (func->wFuncFlags & FUNCFLAG_FRESTRICTED) return DISP_E_MEMBERNOTFOUND;
  if (func->oVft < 0 || func->oVft >= lookup.vtableSlots) return DISP_E_MEMBERNOTFOUND;
  if (func->cParams < 0 || (func->cParams > 0 && !func->lprgelemdescParam)) return DISP_E_MEMBERNOTFOUND;

  // The only name a caller may give is that of the value a property put assigns.
  if (params->cNamedArgs > 0) {
    bool propertyPut = (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) != 0;
    if (!propertyPut || params->cNamedArgs != 1 || params->rgdispidNamedArgs[0] != DISPID_PROPERTYPUT)
      return DISP_E_NONAMEDARGS;
  }

  const int paramCount = func->cParams;
  ITypeInfo* owner = lookup.func.owner();

  // Which parameters take caller arguments: all but the retval and a locale parameter.
  RetvalPlan retval;
  int argParams = 0;
  int requiredParams = 0;
  for (int i = 0; i < paramCount; ++i) {
    const ELEMDESC& elem = func->lprgelemdescParam[i];
    USHORT pflags = elem.paramdesc.wParamFlags;
    if (pflags & PARAMFLAG_FRETVAL) {
      if (i != paramCount - 1) return DISP_E_BADVARTYPE;
      HRESULT hr = PlanRetval(owner, elem.tdesc, &retval);
      if (FAILED(hr)) return hr;
      continue;
    }
    if (pflags & PARAMFLAG_FLCID) continue;
    ++argParams;
    if (!IsOptional(*func, i)) requiredParams = argParams;
  }
  if (params->cArgs > static_cast<UINT>(argParams) || params->cArgs < static_cast<UINT>(requiredParams))
    return DISP_E_BADPARAMCOUNT;

  // libffi arguments: the interface pointer, then every declared parameter.
  const size_t ffiCount = static_cast<size_t>(paramCount) + 1;
  Scratch<ffi_type*, 12> types(ffiCount);
  Scratch<void*, 12> values(ffiCount);
  Scratch<Slot, 12> slots(ffiCount);
  Temporaries temps(ffiCount);
  Slot retvalSlot;
  std::memset(&retvalSlot, 0, sizeof retvalSlot);
  VariantInit(&retvalSlot.variant);

  void* self = instance;
  types[0] = &ffi_type_pointer;
  values[0] = &self;

  UINT consumed = 0;
  for (int i = 0; i < paramCount; ++i) {
    const ELEMDESC& elem = func->lprgelemdescParam[i];
    const TYPEDESC& tdesc = elem.tdesc;
    USHORT pflags = elem.paramdesc.wParamFlags;
    Slot* slot = &slots[i + 1];
    std::memset(slot, 0, sizeof *slot);
    values[i + 1] = slot;

    if (pflags & PARAMFLAG_FRETVAL) {
      types[i + 1] = &ffi_type_pointer;
      slot->pointer = &retvalSlot;
      continue;
    }
    if (pflags & PARAMFLAG_FLCID) {
      types[i + 1] = &ffi_type_uint32;
      slot->word = LOCALE_USER_DEFAULT;
      continue;
    }

    // rgvarg holds the last argument first.
    const bool supplied = consumed < params->cArgs;
    const UINT argIndex = supplied ? params->cArgs - 1 - consumed : 0;
    ++consumed;
    VARIANT missing;
    VariantInit(&missing);
    missing.vt = VT_ERROR;
    missing.scode = DISP_E_PARAMNOTFOUND;
    VARIANT& arg = supplied ? params->rgvarg[argIndex] : missing;

    HRESULT hr = S_OK;
    if (tdesc.vt == VT_VARIANT) {
      // Passed as is, by value: the callee borrows the caller's variant.
      types[i + 1] = VariantFfiType();
      slot->variant = arg;
    } else if (!supplied) {
      // Only a VARIANT parameter can stand for an omitted argument.
      return DISP_E_PARAMNOTOPTIONAL;
    } else if (tdesc.vt == VT_SAFEARRAY) {
      types[i + 1] = &ffi_type_pointer;
      hr = PrepareArray(tdesc.lptdesc, arg, slot);
    } else if (tdesc.vt == VT_USERDEFINED) {
      if (ResolveUserType(owner, tdesc.hreftype).kind != UserType::kEnum) return DISP_E_BADVARTYPE;
      types[i + 1] = &ffi_type_sint32;
      hr = PrepareScalar(VT_I4, arg, slot, &temps);
    } else if (tdesc.vt == VT_PTR && tdesc.lptdesc && tdesc.lptdesc->vt == VT_USERDEFINED) {
      UserType type = ResolveUserType(owner, tdesc.lptdesc->hreftype);
      if (type.kind != UserType::kInterface) return DISP_E_BADVARTYPE;
      types[i + 1] = &ffi_type_pointer;
      hr = PrepareInterface(type, arg, slot, &temps);
    } else if (tdesc.vt == VT_PTR) {
      types[i + 1] = &ffi_type_pointer;
      hr = PreparePointer(tdesc.lptdesc, arg, slot);
    } else {
      types[i + 1] = ScalarFfiType(tdesc.vt);
      if (!types[i + 1] || tdesc.vt == VT_HRESULT) return DISP_E_BADVARTYPE;
      hr = PrepareScalar(tdesc.vt, arg, slot, &temps);
    }
    if (FAILED(hr)) {
      if ((hr == DISP_E_TYPEMISMATCH || hr == DISP_E_OVERFLOW) && argErr) *argErr = argIndex;
      return hr;
    }
  }

  // The declared result: an HRESULT, nothing, or (for a function that is not COM-style) a value.
  const VARTYPE returnType = func->elemdescFunc.tdesc.vt;
  ffi_type* returnFfi = nullptr;
  if (returnType == VT_VOID)
    returnFfi = &ffi_type_void;
  else if (returnType == VT_HRESULT)
    returnFfi = &ffi_type_sint32;
  else if (!retval.present)
    returnFfi = ScalarFfiType(returnType);
  if (!returnFfi) return DISP_E_BADVARTYPE;

  // TODO(perf): the call interface depends only on the function description; caching it per
  // description would save its preparation on every call.
  ffi_cif cif;
  if (ffi_prep_cif(&cif, FFI_DEFAULT_ABI, static_cast<unsigned>(ffiCount), returnFfi, types.data()) != FFI_OK)
    return DISP_E_BADCALLEE;

  void** vtable = *static_cast<void***>(instance);
  void* entry = vtable[func->oVft];

  // A failure must be the method's own: error information left over from an earlier call would
  // otherwise be reported as this call's.
  SetErrorInfo(0, nullptr);

  union {
    ffi_arg integer;
    double real;
    float single;
    uint64_t bits;
  } returned;
  returned.bits = 0;
  try {
    ffi_call(&cif, reinterpret_cast<void (*)()>(entry), &returned, values.data());
  } catch (...) {
    // Methods report failures by result; one that throws anyway is treated like a crashed server
    // rather than letting the exception cross the automation boundary.
    DiscardRetval(retval, &retvalSlot);
    return RPC_E_SERVERFAULT;
  }

  HRESULT hr = S_OK;
  if (returnType == VT_HRESULT) {
    hr = static_cast<HRESULT>(static_cast<ffi_sarg>(returned.integer));
  } else if (returnType != VT_VOID) {
    // Integral results narrower than a register arrive widened to ffi_arg.
    VARIANT value;
    VariantInit(&value);
    value.vt = returnType;
    if (returnFfi == &ffi_type_double) {
      value.dblVal = returned.real;
    } else if (returnFfi == &ffi_type_float) {
      value.fltVal = returned.single;
    } else {
      uint64_t widened = returned.integer;
      std::memcpy(&value.llVal, &widened, returnFfi->size);
    }
    if (result)
      *result = value;
    else
      VariantClear(&value);
  }

  if (FAILED(hr)) {
    DiscardRetval(retval, &retvalSlot);
    return ReportFailure(instance, interfaceId, hr, excepInfo);
  }
  if (retval.present) DeliverRetval(retval, &retvalSlot, result);
  return hr;
}
