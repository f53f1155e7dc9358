/*
 * Builds a marshaler for a vtable interface from its type information and uses libffi for both
 * directions of a call. CreateTypeLibMarshaler picks the vtable view, and Build turns each method
 * into a MethodSig with a call description and a closure that fills its proxy slot. A call on a
 * proxy enters the closure, and ProxyCall writes the [in] values, sends the call and reads the
 * [out] values back. Serve reads the arguments in the same parameter order, calls the object's
 * slot and writes the results. Proxies share the marshaler, which owns the vtable, signatures and
 * closures they run on.
 */
#include "platform/rpc/internal/typelib_marshaler.h"

#include <ffi.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/automation/safe_array.h"
#include "platform/com/com_ptr.h"
#include "platform/rpc/internal/dispatch_marshaler.h"
#include "platform/rpc/internal/outgoing_call.h"
#include "platform/rpc/proxy_manager.h"
#include "platform/rpc/internal/value_codec.h"

namespace rpc {

namespace {

constexpr uint16_t kFirstDispatchSlot = 3;
constexpr uint16_t kFirstOwnSlot = 7;  // after IUnknown and IDispatch
// Bounds both a method's slot number and the size of the proxy vtable, so a description with a
// huge offset cannot make Build allocate a huge table.
constexpr uint16_t kMaxSlots = 1024;

// A VARIANT by value: two integer eightbytes (see platform/automation/variant.h).
ffi_type* g_variantElements[] = {&ffi_type_uint64, &ffi_type_uint64, nullptr};
// Size and alignment start at 0 because ffi_prep_cif computes them from the elements and stores
// them here, which is also why the object is not const.
ffi_type g_variantType = {0, 0, FFI_TYPE_STRUCT, g_variantElements};

// How one parameter travels: vt is a scalar type, VT_BSTR, VT_VARIANT, VT_UNKNOWN or VT_DISPATCH
// (an interface pointer of iid), or VT_ARRAY | element type (a SAFEARRAY*).
struct ParamSig {
  VARTYPE vt = VT_EMPTY;
  // Used only when vt is an interface type; it is the id the pointer is written and read under.
  IID iid = GUID_NULL;
  bool pointer = false;  // the parameter is a pointer to such a value
  bool in = true;
  bool out = false;
};

// The prepared cif points into argTypes, and the closure points at both the cif and this object. A
// MethodSig must therefore stay at one address, and argTypes must not change once the cif is
// prepared.
struct MethodSig {
  uint16_t slot = 0;
  std::string name;
  std::vector<ParamSig> params;
  ffi_cif cif{};
  std::vector<ffi_type*> argTypes;
  const class TypeLibMarshaler* owner = nullptr;
};

bool IsInterfaceType(VARTYPE vt) { return vt == VT_UNKNOWN || vt == VT_DISPATCH; }

// Also serves as the test for a scalar type: null means that vt is a string, a variant, an
// interface, an array or something not supported.
ffi_type* ScalarFfiType(VARTYPE vt) {
  switch (vt) {
    case VT_I1: return &ffi_type_sint8;
    case VT_UI1: return &ffi_type_uint8;
    case VT_I2: case VT_BOOL: return &ffi_type_sint16;
    case VT_UI2: return &ffi_type_uint16;
    case VT_I4: case VT_INT: case VT_ERROR: return &ffi_type_sint32;
    case VT_UI4: case VT_UINT: return &ffi_type_uint32;
    case VT_R4: return &ffi_type_float;
    case VT_R8: case VT_DATE: return &ffi_type_double;
    case VT_I8: case VT_CY: return &ffi_type_sint64;
    case VT_UI8: return &ffi_type_uint64;
    default: return nullptr;
  }
}

// Strings, interface pointers and arrays are each held as one pointer; VT_ARRAY is tested as a
// flag because the element type is combined with it.
size_t NativeSize(VARTYPE vt) {
  if (vt == VT_VARIANT) return sizeof(VARIANT);
  if (vt == VT_BSTR || IsInterfaceType(vt) || (vt & VT_ARRAY)) return sizeof(void*);
  return WireScalarSize(vt);
}

// Frees what a native value of a parameter type owns and zeroes it.
void FreeNative(const ParamSig& p, void* value) {
  // Every owning branch leaves an empty value behind, so a second call on the same storage does no
  // harm. Scalars own nothing and keep their value.
  if (p.vt == VT_VARIANT) {
    VariantClear(static_cast<VARIANT*>(value));
  } else if (p.vt == VT_BSTR) {
    SysFreeString(*static_cast<BSTR*>(value));
    *static_cast<BSTR*>(value) = nullptr;
  } else if (IsInterfaceType(p.vt)) {
    if (auto* u = *static_cast<IUnknown**>(value)) u->Release();
    *static_cast<IUnknown**>(value) = nullptr;
  } else if (p.vt & VT_ARRAY) {
    SafeArrayDestroy(*static_cast<SAFEARRAY**>(value));
    *static_cast<SAFEARRAY**>(value) = nullptr;
  }
}

// Hands a written result that owns memory (a string, an array, a variant) to the writer to free
// once the reply has been sent; interface pointers and scalars stay to be freed now.
void FreeNativeAfterSending(ValueWriter& w, const ParamSig& p, void* value) {
  // The writer takes ownership in the form of a VARIANT, so a string or array is wrapped in a
  // temporary one. Until the storage is zeroed both name the same memory; if the writer declines,
  // the storage keeps it and the caller's FreeNative releases it.
  VARIANT v;
  VariantInit(&v);
  if (p.vt == VT_VARIANT) {
    w.FreeAfterSending(static_cast<VARIANT*>(value));
    return;
  }
  if (p.vt == VT_BSTR) {
    v.vt = VT_BSTR;
    v.bstrVal = *static_cast<BSTR*>(value);
  } else if ((p.vt & VT_ARRAY) && (p.vt & VT_TYPEMASK) != VT_UNKNOWN && (p.vt & VT_TYPEMASK) != VT_DISPATCH) {
    v.vt = p.vt;
    v.parray = *static_cast<SAFEARRAY**>(value);
  } else {
    return;
  }
  // Taken over: the storage no longer owns it.
  if (w.FreeAfterSending(&v)) std::memset(value, 0, sizeof(void*));
}

// Clears exactly the native size, because ProxyCall uses this on the caller's own variables:
// zeroing a whole VARIANT over a 16-bit [out] value would overwrite what lies next to it.
void InitNative(const ParamSig& p, void* value) {
  if (p.vt == VT_VARIANT)
    VariantInit(static_cast<VARIANT*>(value));
  else
    std::memset(value, 0, NativeSize(p.vt));
}

// The branches must stay in step with ReadNative, since the type is taken from the signature on
// each side. VT_ARRAY | VT_BSTR does not equal VT_BSTR, so it passes the first tests and is
// written as an array of strings.
void WriteNative(ValueWriter& w, const ParamSig& p, const void* value) {
  if (p.vt == VT_VARIANT) return w.VariantParam(*static_cast<const VARIANT*>(value));
  if (p.vt == VT_BSTR) return w.Bstr(*static_cast<const BSTR*>(value));
  if (IsInterfaceType(p.vt)) return w.Object(*static_cast<IUnknown* const*>(value), p.iid, p.vt);
  if (p.vt & VT_ARRAY) return w.Array(*static_cast<SAFEARRAY* const*>(value), p.vt & VT_TYPEMASK);
  w.Scalar(p.vt, value);
}

// Reads into storage that holds nothing (InitNative'd).
HRESULT ReadNative(ValueReader& r, const ParamSig& p, void* value) {
  if (p.vt == VT_VARIANT) return r.VariantParam(static_cast<VARIANT*>(value));
  if (p.vt == VT_BSTR) return r.Bstr(static_cast<BSTR*>(value));
  if (IsInterfaceType(p.vt)) return r.Object(p.iid, static_cast<void**>(value));
  if (p.vt & VT_ARRAY) return r.Array(p.vt & VT_TYPEMASK, static_cast<SAFEARRAY**>(value));
  return r.Scalar(p.vt, value);
}

// Gives the attributes back on every way out of a scope. attr is null when they could not be had,
// so users test it first; info is not referenced here and must outlive the holder.
struct TypeAttrHolder {
  ITypeInfo* info;
  TYPEATTR* attr = nullptr;
  explicit TypeAttrHolder(ITypeInfo* i) : info(i) {
    if (FAILED(info->GetTypeAttr(&attr))) attr = nullptr;
  }
  ~TypeAttrHolder() {
    if (attr) info->ReleaseTypeAttr(attr);
  }
};

// What a VT_USERDEFINED reference names: an enumeration (travels as VT_I4) or an interface.
Result<ParamSig> ResolveUserDefined(ITypeInfo* owner, HREFTYPE ref) {
  ComPtr<ITypeInfo> target;
  if (FAILED(owner->GetRefTypeInfo(ref, target.put())) || !target)
    return MakeError(E_NOTIMPL, "a parameter names a type that cannot be found");
  TypeAttrHolder attr(target.get());
  if (!attr.attr) return MakeError(E_NOTIMPL, "a parameter's type has no attributes");
  ParamSig p;
  // A dispatch interface also becomes VT_UNKNOWN, with its own guid as iid, so the pointer travels
  // under the precise interface and not under IID_IDispatch. Aliases, records and other kinds are
  // refused.
  switch (attr.attr->typekind) {
    case TKIND_ENUM:
      p.vt = VT_I4;
      return p;
    case TKIND_INTERFACE:
    case TKIND_DISPATCH:
      p.vt = VT_UNKNOWN;
      p.iid = attr.attr->guid;
      return p;
    default:
      return MakeError(E_NOTIMPL, "a parameter's user-defined type is neither an enumeration nor an interface");
  }
}

Result<VARTYPE> ResolveElement(ITypeInfo* owner, const TYPEDESC& d) {
  if (ScalarFfiType(d.vt) || d.vt == VT_BSTR || d.vt == VT_VARIANT || IsInterfaceType(d.vt)) return d.vt;
  if (d.vt == VT_USERDEFINED) {
    Result<ParamSig> u = ResolveUserDefined(owner, d.hreftype);
    if (!u) return u.error();
    // Only the type is kept: an array of enumerations becomes VT_I4 elements, and an array of
    // interfaces VT_UNKNOWN elements without the specific iid.
    return u.value().vt;
  }
  return MakeError(E_NOTIMPL, "an array element type the wire does not carry");
}

// A value type (not a pointer to one).
Result<ParamSig> ResolveValue(ITypeInfo* owner, const TYPEDESC& d) {
  ParamSig p;
  if (ScalarFfiType(d.vt) || d.vt == VT_BSTR || d.vt == VT_VARIANT) {
    p.vt = d.vt;
    return p;
  }
  if (IsInterfaceType(d.vt)) {
    p.vt = d.vt;
    p.iid = d.vt == VT_DISPATCH ? IID_IDispatch : IID_IUnknown;
    return p;
  }
  // The element goes through ResolveElement, which does not accept VT_SAFEARRAY, so an array whose
  // elements are arrays is refused.
  if (d.vt == VT_SAFEARRAY && d.lptdesc) {
    Result<VARTYPE> elem = ResolveElement(owner, *d.lptdesc);
    if (!elem) return elem.error();
    p.vt = VT_ARRAY | elem.value();
    return p;
  }
  if (d.vt == VT_USERDEFINED) {
    Result<ParamSig> u = ResolveUserDefined(owner, d.hreftype);
    // An interface by value does not exist; only through a pointer.
    if (u && IsInterfaceType(u.value().vt)) return MakeError(E_NOTIMPL, "an interface passed by value");
    return u;
  }
  return MakeError(E_NOTIMPL, "a parameter type the wire does not carry (" + VarTypeName(d.vt) + ")");
}

// A type that cannot be resolved counts as no interface here; ResolveParam then reaches
// ResolveValue, which resolves it again and reports the error.
bool NamesInterface(ITypeInfo* owner, const TYPEDESC& d) {
  if (d.vt != VT_USERDEFINED) return false;
  Result<ParamSig> u = ResolveUserDefined(owner, d.hreftype);
  return u && IsInterfaceType(u.value().vt);
}

// Strips the pointer levels. For an interface the first level belongs to the value: IFoo* is a
// plain value and IFoo** a pointer to one. For other types one level is enough, so BSTR* becomes
// VT_BSTR with pointer set. The interface cases come first because ResolveValue refuses an
// interface behind a single pointer.
Result<ParamSig> ResolveParam(ITypeInfo* owner, const ELEMDESC& e) {
  const TYPEDESC& d = e.tdesc;
  Result<ParamSig> sig = MakeError(E_NOTIMPL, "unreachable");
  if (d.vt == VT_PTR && d.lptdesc && NamesInterface(owner, *d.lptdesc)) {
    sig = ResolveUserDefined(owner, d.lptdesc->hreftype);  // IFoo*
  } else if (d.vt == VT_PTR && d.lptdesc && d.lptdesc->vt == VT_PTR && d.lptdesc->lptdesc &&
             NamesInterface(owner, *d.lptdesc->lptdesc)) {
    sig = ResolveUserDefined(owner, d.lptdesc->lptdesc->hreftype);  // IFoo**
    if (sig) sig.value().pointer = true;
  } else if (d.vt == VT_PTR && d.lptdesc) {
    sig = ResolveValue(owner, *d.lptdesc);
    if (sig) sig.value().pointer = true;
  } else {
    sig = ResolveValue(owner, d);
  }
  if (!sig) return sig;
  USHORT flags = e.paramdesc.wParamFlags;
  ParamSig& p = sig.value();
  p.out = (flags & (PARAMFLAG_FOUT | PARAMFLAG_FRETVAL)) != 0;
  // A parameter without direction flags counts as [in]; one marked with both directions is sent
  // and also read back.
  p.in = (flags & PARAMFLAG_FIN) != 0 || !p.out;
  if (p.out && !p.pointer) return MakeError(E_NOTIMPL, "an [out] parameter that is not a pointer");
  return sig;
}

// What a client's interface pointer points at. vtbl must stay the first member, because callers
// read the vtable address from the start of the object and Self casts the same address back.
struct ProxyObject {
  const void* const* vtbl;
  ProxyManager* manager;
  const TypeLibMarshaler* marshaler;
};

class TypeLibMarshaler final : public InterfaceMarshaler, public std::enable_shared_from_this<TypeLibMarshaler> {
 public:
  static Result<std::shared_ptr<TypeLibMarshaler>> Build(ITypeInfo* info);
  ~TypeLibMarshaler() override {
    // No proxy can still be calling through these, since each one holds a shared reference to the
    // marshaler.
    for (ffi_closure* c : closures_) ffi_closure_free(c);
  }

  const IID& iid() const override { return iid_; }
  ITypeInfo* typeInfo() const override { return typeInfo_.get(); }
  std::unique_ptr<InterfaceProxy> CreateProxy(ProxyManager* manager) const override;
  HRESULT Serve(void* itf, uint16_t method, ValueReader& in, ValueWriter& out) const override;

  bool dispatchSlots() const { return dispatchSlots_; }

 private:
  static void ClosureEntry(ffi_cif* cif, void* ret, void** args, void* userData);
  static HRESULT ProxyCall(const MethodSig& m, void** args);

  IID iid_ = GUID_NULL;
  ComPtr<ITypeInfo> typeInfo_;
  bool dispatchSlots_ = false;  // slots 3 to 6 are IDispatch's
  std::vector<std::unique_ptr<MethodSig>> methods_;
  // Indexed by slot number; null marks a slot with no described method, which Serve refuses.
  std::vector<const MethodSig*> bySlot_;
  // Proxies keep the address of its data, so it must not grow or be reassigned after Build.
  std::vector<void*> vtable_;
  std::vector<ffi_closure*> closures_;
};

class TypeLibProxy final : public InterfaceProxy {
 public:
  TypeLibProxy(ProxyManager* manager, std::shared_ptr<const TypeLibMarshaler> marshaler, const void* const* vtable)
      : marshaler_(std::move(marshaler)) {
    object_.vtbl = vtable;
    object_.manager = manager;
    object_.marshaler = marshaler_.get();
  }
  void* InterfacePointer() override { return &object_; }

 private:
  std::shared_ptr<const TypeLibMarshaler> marshaler_;  // keeps the vtable and closures alive
  ProxyObject object_;
};

ProxyObject* Self(void* p) { return static_cast<ProxyObject*>(p); }

// Slots 0 to 6 of every proxy vtable: IUnknown goes to the manager, IDispatch to the IDispatch
// marshaler under the interface's own id.
HRESULT SlotQueryInterface(void* self, REFIID riid, void** ppv) { return Self(self)->manager->QueryInterface(riid, ppv); }
ULONG SlotAddRef(void* self) { return Self(self)->manager->AddRef(); }
ULONG SlotRelease(void* self) { return Self(self)->manager->Release(); }
// The four IDispatch slots pass the marshaler's iid along, so the call is addressed to this
// interface of the remote object.
HRESULT SlotGetTypeInfoCount(void* self, UINT* n) {
  return ProxyGetTypeInfoCount(Self(self)->manager, Self(self)->marshaler->iid(), n);
}
HRESULT SlotGetTypeInfo(void* self, UINT index, LCID lcid, ITypeInfo** out) {
  return ProxyGetTypeInfo(Self(self)->manager, Self(self)->marshaler->iid(), index, lcid, out);
}
HRESULT SlotGetIDsOfNames(void* self, REFIID riid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) {
  return ProxyGetIDsOfNames(Self(self)->manager, Self(self)->marshaler->iid(), riid, names, count, lcid, ids);
}
HRESULT SlotInvoke(void* self, DISPID member, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                   EXCEPINFO* excep, UINT* argErr) {
  return ProxyInvoke(Self(self)->manager, Self(self)->marshaler->iid(), member, riid, lcid, flags, params, result,
                     excep, argErr);
}
// A slot the description does not cover.
HRESULT SlotNotDescribed(void*) { return E_NOTIMPL; }

// Declared ahead because AppendBase and AppendMethods call each other while they climb the chain
// of bases.
void AppendMethods(ITypeInfo* info, std::vector<std::unique_ptr<MethodSig>>* methods, bool* derivesFromDispatch,
                   int depth, Error* error);

void AppendBase(ITypeInfo* info, std::vector<std::unique_ptr<MethodSig>>* methods, bool* derivesFromDispatch, int depth,
                Error* error) {
  HREFTYPE ref = 0;
  // When there is no base, or it cannot be reached, the climb ends without an error. The derived
  // methods keep their places, since their slots come from oVft and not from counting the base's
  // methods.
  if (FAILED(info->GetRefTypeOfImplType(0, &ref))) return;
  ComPtr<ITypeInfo> base;
  if (FAILED(info->GetRefTypeInfo(ref, base.put())) || !base) return;
  TypeAttrHolder attr(base.get());
  if (!attr.attr) return;
  // The climb stops at IUnknown and IDispatch because Build fills their slots with the fixed Slot
  // functions; for IDispatch it only records that slots 3 to 6 are needed.
  if (attr.attr->guid == IID_IUnknown) return;
  if (attr.attr->guid == IID_IDispatch) {
    *derivesFromDispatch = true;
    return;
  }
  // A dual base is named by its dispatch entry; its slots are those of its interface view.
  if (attr.attr->typekind == TKIND_DISPATCH && (attr.attr->wTypeFlags & TYPEFLAG_FDUAL)) {
    HREFTYPE viewRef = 0;
    ComPtr<ITypeInfo> view;
    // Index -1 asks a dual interface's dispatch entry for its vtable counterpart.
    if (SUCCEEDED(base->GetRefTypeOfImplType(static_cast<UINT>(-1), &viewRef)) &&
        SUCCEEDED(base->GetRefTypeInfo(viewRef, view.put())) && view) {
      AppendMethods(view.get(), methods, derivesFromDispatch, depth + 1, error);
      return;
    }
  }
  AppendMethods(base.get(), methods, derivesFromDispatch, depth + 1, error);
}

void AppendMethods(ITypeInfo* info, std::vector<std::unique_ptr<MethodSig>>* methods, bool* derivesFromDispatch,
                   int depth, Error* error) {
  // The interface itself is depth 0, so sixteen levels of bases pass. The limit also ends the
  // recursion for a description that names itself as its base.
  if (depth > 16) {
    *error = MakeError(E_NOTIMPL, "interface bases nested too deep");
    return;
  }
  AppendBase(info, methods, derivesFromDispatch, depth, error);
  TypeAttrHolder attr(info);
  if (!attr.attr) return;
  // The loop does not start when a base has already failed, so the first error is the one
  // reported.
  for (UINT i = 0; i < attr.attr->cFuncs && error->code == S_OK; ++i) {
    FUNCDESC* f = nullptr;
    if (FAILED(info->GetFuncDesc(i, &f)) || !f) continue;
    auto m = std::make_unique<MethodSig>();
    // oVft is used as a slot number, not as a byte offset. The cast may cut off a large value, but
    // the range test below looks at the uncut oVft and refuses the method.
    m->slot = static_cast<uint16_t>(f->oVft);
    BSTR name = nullptr;
    UINT got = 0;
    if (SUCCEEDED(info->GetNames(f->memid, &name, 1, &got)) && got) m->name = BstrToAnsi(name);
    SysFreeString(name);
    // The return value has to be an HRESULT because ProxyCall reports its own failures through it.
    // Slots below 7 are refused whatever the base, as the proxy vtable reserves them for IUnknown
    // and IDispatch.
    if (f->funckind == FUNC_DISPATCH || f->elemdescFunc.tdesc.vt != VT_HRESULT || f->oVft < kFirstOwnSlot ||
        f->oVft >= kMaxSlots) {
      *error = MakeError(E_NOTIMPL, "method " + m->name + " cannot be marshalled (it must return HRESULT from a vtable slot)");
    }
    for (SHORT k = 0; k < f->cParams && error->code == S_OK; ++k) {
      Result<ParamSig> p = ResolveParam(info, f->lprgelemdescParam[k]);
      if (!p) {
        *error = MakeError(p.code(), "method " + m->name + ": " + p.error().message);
        // Leaves only the parameter loop, so that ReleaseFuncDesc below still runs; Build discards
        // the half-filled method together with the error.
        break;
      }
      m->params.push_back(p.value());
    }
    info->ReleaseFuncDesc(f);
    methods->push_back(std::move(m));
  }
}

// Works in an order that matters: collect all methods, fix the table size, fill the default slots,
// then put a closure over each described slot. An error on the way drops the result, whose
// destructor frees the closures made so far.
Result<std::shared_ptr<TypeLibMarshaler>> TypeLibMarshaler::Build(ITypeInfo* info) {
  auto result = std::make_shared<TypeLibMarshaler>();
  TypeAttrHolder attr(info);
  if (!attr.attr) return MakeError(E_NOTIMPL, "the type information has no attributes");
  result->iid_ = attr.attr->guid;
  result->typeInfo_ = ComPtr<ITypeInfo>(info);
  Error error{S_OK, {}};
  bool derivesFromDispatch = false;
  AppendMethods(info, &result->methods_, &derivesFromDispatch, 0, &error);
  if (error.code != S_OK) return error;
  result->dispatchSlots_ = derivesFromDispatch;
  // cbSizeVft is read as a number of slots. The table grows to cover the highest method, so a size
  // of 8 with a method in slot 9 gives 10 slots, and it has at least 7.
  size_t slots = attr.attr->cbSizeVft;
  for (auto& m : result->methods_)
    if (m->slot + 1u > slots) slots = m->slot + 1u;
  if (slots > kMaxSlots) return MakeError(E_NOTIMPL, "too many vtable slots");
  if (slots < kFirstOwnSlot) slots = kFirstOwnSlot;
  result->bySlot_.assign(slots, nullptr);
  // Every slot gets a function first, so a call through a gap in the description answers E_NOTIMPL
  // instead of jumping to a null address.
  result->vtable_.assign(slots, reinterpret_cast<void*>(&SlotNotDescribed));
  result->vtable_[0] = reinterpret_cast<void*>(&SlotQueryInterface);
  result->vtable_[1] = reinterpret_cast<void*>(&SlotAddRef);
  result->vtable_[2] = reinterpret_cast<void*>(&SlotRelease);
  if (derivesFromDispatch) {
    result->vtable_[3] = reinterpret_cast<void*>(&SlotGetTypeInfoCount);
    result->vtable_[4] = reinterpret_cast<void*>(&SlotGetTypeInfo);
    result->vtable_[5] = reinterpret_cast<void*>(&SlotGetIDsOfNames);
    result->vtable_[6] = reinterpret_cast<void*>(&SlotInvoke);
  }
  for (auto& m : result->methods_) {
    // A second closure for the slot would replace the first, and the two sides could then disagree
    // on which signature the slot number means.
    if (result->bySlot_[m->slot]) return MakeError(E_NOTIMPL, "two methods share slot " + std::to_string(m->slot));
    // A plain pointer, because the marshaler owns the method; a shared one would form a cycle and
    // keep both alive for good.
    m->owner = result.get();
    m->argTypes.push_back(&ffi_type_pointer);  // this
    for (const ParamSig& p : m->params) {
      // Strings, interface pointers, arrays and every parameter passed by pointer go as one
      // machine pointer. Only a by-value VARIANT or scalar needs its own type.
      ffi_type* t = &ffi_type_pointer;
      if (!p.pointer && p.vt == VT_VARIANT) t = &g_variantType;
      else if (!p.pointer && ScalarFfiType(p.vt)) t = ScalarFfiType(p.vt);
      m->argTypes.push_back(t);
    }
    if (ffi_prep_cif(&m->cif, FFI_DEFAULT_ABI, static_cast<unsigned>(m->argTypes.size()), &ffi_type_sint32,
                     m->argTypes.data()) != FFI_OK)
      return MakeError(E_NOTIMPL, "libffi cannot describe method " + m->name);
    // libffi gives two addresses for one closure: the writable one, which is prepared and later
    // freed, and the executable one in code, which goes into the vtable. They may differ.
    void* code = nullptr;
    auto* closure = static_cast<ffi_closure*>(ffi_closure_alloc(sizeof(ffi_closure), &code));
    if (!closure) return MakeError(E_OUTOFMEMORY, "no memory for a proxy slot");
    // Recorded before it is prepared, so the destructor frees it even if the next step fails.
    result->closures_.push_back(closure);
    if (ffi_prep_closure_loc(closure, &m->cif, &TypeLibMarshaler::ClosureEntry, m.get(), code) != FFI_OK)
      return MakeError(E_NOTIMPL, "libffi cannot make a proxy slot for " + m->name);
    result->vtable_[m->slot] = code;
    result->bySlot_[m->slot] = m.get();
  }
  return result;
}

std::unique_ptr<InterfaceProxy> TypeLibMarshaler::CreateProxy(ProxyManager* manager) const {
  return std::make_unique<TypeLibProxy>(manager, shared_from_this(), vtable_.data());
}

// Runs for every described slot; userData is the MethodSig given to ffi_prep_closure_loc. The
// result is stored as ffi_sarg because libffi expects integer results narrower than a register to
// be widened.
void TypeLibMarshaler::ClosureEntry(ffi_cif*, void* ret, void** args, void* userData) {
  const auto* m = static_cast<const MethodSig*>(userData);
  HRESULT hr = ProxyCall(*m, args);
  *static_cast<ffi_sarg*>(ret) = hr;
}

HRESULT TypeLibMarshaler::ProxyCall(const MethodSig& m, void** args) {
  ProxyObject* self = Self(*static_cast<void**>(args[0]));
  // Where each parameter's value lives in the caller's frame.
  std::vector<void*> values(m.params.size());
  for (size_t i = 0; i < m.params.size(); ++i) {
    const ParamSig& p = m.params[i];
    // libffi passes the address of each argument, with the object pointer at index 0. For a
    // by-value long that address is the value's own place; for a long* it holds the caller's
    // pointer, and one more step reaches the long.
    values[i] = p.pointer ? *static_cast<void**>(args[i + 1]) : args[i + 1];
    // Returns before anything is cleared or sent, so after E_POINTER all the caller's variables
    // are as they were.
    if (p.pointer && !values[i]) return E_POINTER;
  }
  // Out-only parameters hold nothing until the reply fills them, also when the call fails.
  for (size_t i = 0; i < m.params.size(); ++i)
    if (m.params[i].out && !m.params[i].in) InitNative(m.params[i], values[i]);
  OutgoingCall call(self->manager, m.owner->iid(), m.slot);
  for (size_t i = 0; i < m.params.size(); ++i)
    if (m.params[i].in) WriteNative(call.args(), m.params[i], values[i]);
  HRESULT hr = call.Invoke();
  // An [in, out] value still holds what the caller passed in, as it is replaced only after the
  // call has succeeded.
  if (FAILED(hr)) return hr;
  for (size_t i = 0; i < m.params.size(); ++i) {
    const ParamSig& p = m.params[i];
    if (!p.out) continue;
    // ReadNative needs empty storage, so the value the caller sent is released just before the new
    // one takes its place.
    if (p.in) FreeNative(p, values[i]);
    HRESULT rhr = ReadNative(call.results(), p, values[i]);
    if (FAILED(rhr)) {
      // What was filled is taken back, so the caller owns nothing on failure.
      for (size_t k = 0; k <= i; ++k)
        if (m.params[k].out) FreeNative(m.params[k], values[k]);
      return call.ReadFailure(rhr);
    }
  }
  return hr;
}

HRESULT TypeLibMarshaler::Serve(void* itf, uint16_t method, ValueReader& in, ValueWriter& out) const {
  // These slots are not in bySlot_, since the climb over the bases stops at IDispatch; they are
  // served by the IDispatch marshaler.
  if (dispatchSlots_ && method >= kFirstDispatchSlot && method < kFirstOwnSlot)
    return ServeDispatch(static_cast<IDispatch*>(itf), method, in, out);
  // The method number comes from the caller, so it is checked before it is used as an index. Slots
  // 0 to 2 have no entry and are refused here too.
  if (method >= bySlot_.size() || !bySlot_[method]) return RPC_E_INVALID_DATA;
  const MethodSig& m = *bySlot_[method];
  // Native storage for every parameter (VARIANT-sized, so every type fits) and the pointers to
  // it that pointer parameters pass.
  std::vector<VARIANT> storage(m.params.size());
  std::vector<void*> pointers(m.params.size());
  std::vector<void*> args(m.params.size() + 1);
  void* self = itf;
  // ffi_call wants the address of each argument, so the object pointer needs a variable of its
  // own.
  args[0] = &self;
  for (size_t i = 0; i < m.params.size(); ++i) {
    InitNative(m.params[i], &storage[i]);
    pointers[i] = &storage[i];
    // A by-value parameter passes its storage directly. For a pointer parameter the argument is
    // the pointer itself, so libffi gets the address of pointers[i], which in turn points at the
    // storage.
    args[i + 1] = m.params[i].pointer ? static_cast<void*>(&pointers[i]) : static_cast<void*>(&storage[i]);
  }
  // Can run at any point from here on, because every entry was initialised above. It covers [in]
  // values as well, which the called object does not own.
  auto freeAll = [&] {
    for (size_t i = 0; i < m.params.size(); ++i) FreeNative(m.params[i], &storage[i]);
  };
  for (size_t i = 0; i < m.params.size(); ++i) {
    if (!m.params[i].in) continue;
    if (HRESULT hr = ReadNative(in, m.params[i], &storage[i]); FAILED(hr)) {
      freeAll();
      return hr;
    }
  }
  // Comes before the object is called, so input that fails this last check has no effect on it.
  if (HRESULT hr = in.Finish(); FAILED(hr)) {
    freeAll();
    return hr;
  }
  // The first word of a COM object is its vtable address; the slot number picks the function from
  // it.
  void* fn = (*static_cast<void* const* const*>(itf))[m.slot];
  // libffi writes an integer result at full register width, so a 32-bit variable would be too
  // small.
  ffi_sarg rc = 0;
  ffi_call(const_cast<ffi_cif*>(&m.cif), reinterpret_cast<void (*)()>(fn), &rc, args.data());
  HRESULT hr = static_cast<HRESULT>(rc);
  // A failed call sends no results; whatever the object left in the storage is freed below.
  if (SUCCEEDED(hr)) {
    uint16_t outs = 0;
    for (const ParamSig& p : m.params) outs += p.out ? 1 : 0;
    // The count covers just the [out] parameters, and ProxyCall reads them back in this same
    // order.
    out.PlanCount(outs);
    for (size_t i = 0; i < m.params.size(); ++i)
      if (m.params[i].out) WriteNative(out, m.params[i], &storage[i]);
    // Large results (rows) are freed after the reply has gone, while the caller reads them.
    for (size_t i = 0; i < m.params.size(); ++i)
      if (m.params[i].out) FreeNativeAfterSending(out, m.params[i], &storage[i]);
  }
  // Releases the [in] values, interface pointers and anything the writer did not take; storage
  // that was taken over is empty by now.
  freeAll();
  return hr;
}

}  // namespace

Result<MarshalerPtr> CreateTypeLibMarshaler(ITypeInfo* typeInfo) {
  if (!typeInfo) return MakeError(E_POINTER, "no type information");
  ComPtr<ITypeInfo> info(typeInfo);
  {
    TypeAttrHolder attr(typeInfo);
    if (!attr.attr) return MakeError(E_NOTIMPL, "the type information has no attributes");
    if (attr.attr->typekind == TKIND_DISPATCH) {
      // The vtable side of a dual interface is its interface view; a pure dispatch interface is
      // served through IDispatch.
      HREFTYPE ref = 0;
      ComPtr<ITypeInfo> vtableView;
      // A dual interface whose vtable view cannot be reached falls back to the dispatch marshaler
      // as well, so its clients still have IDispatch to call.
      if (!(attr.attr->wTypeFlags & TYPEFLAG_FDUAL) || FAILED(typeInfo->GetRefTypeOfImplType(static_cast<UINT>(-1), &ref)) ||
          FAILED(typeInfo->GetRefTypeInfo(ref, vtableView.put())) || !vtableView)
        return MakeDispatchMarshaler(attr.attr->guid, typeInfo);
      info = vtableView;
    } else if (attr.attr->typekind != TKIND_INTERFACE) {
      return MakeError(E_NOTIMPL, "the type is not an interface");
    }
  }
  Result<std::shared_ptr<TypeLibMarshaler>> built = TypeLibMarshaler::Build(info.get());
  if (!built) return built.error();
  return MarshalerPtr(built.value());
}

}  // namespace rpc
