/*
 * Carries IDispatch calls between a proxy and the real object. DispatchProxy hands its IDispatch
 * methods to the Proxy functions, which write arguments into an OutgoingCall and read the results;
 * ServeDispatch picks a Serve function by slot number, which reads those arguments, calls the
 * object and writes the reply. Nothing here describes the layout twice, so a Serve function must
 * read values in the order its Proxy function writes them, and the other way round for results. A
 * failing call may still carry results. PostInvoke is the entry for calls that want no result.
 */
#include "platform/rpc/internal/dispatch_marshaler.h"

#include <cstring>
#include <vector>

#include "platform/automation/safe_array.h"
#include "platform/automation/type_info.h"
#include "platform/com/com_ptr.h"
#include "platform/rpc/internal/outgoing_call.h"
#include "platform/rpc/internal/proxy_base.h"
#include "platform/rpc/internal/type_library_source.h"
#include "platform/rpc/proxy_manager.h"
#include "platform/rpc/internal/value_codec.h"
#include "platform/rpc/marshal.h"

namespace rpc {

namespace {

// Slot numbers follow the IDispatch vtable: IUnknown takes 0 to 2, so GetTypeInfoCount is 3 and
// Invoke is 6. Both sides use them, so they are part of the wire format.
constexpr uint16_t kSlotGetTypeInfoCount = 3;
constexpr uint16_t kSlotGetTypeInfo = 4;
constexpr uint16_t kSlotGetIDsOfNames = 5;
constexpr uint16_t kSlotInvoke = 6;
constexpr UINT kMaxNames = 256;
constexpr UINT kMaxArgs = 256;

// Bytes of the storage a by-reference pointer of type vt points at.
size_t ByrefStorageSize(VARTYPE vt) {
  // Any array is held as one pointer, whatever its element type. A size of 0 means the type cannot
  // travel by reference; VT_VARIANT is handled by the callers before they ask.
  if (vt & VT_ARRAY) return sizeof(SAFEARRAY*);
  if (vt == VT_BSTR || vt == VT_UNKNOWN || vt == VT_DISPATCH) return sizeof(void*);
  return WireScalarSize(vt);
}

// Frees what by-reference storage of type vt holds.
void FreeByrefStorage(VARTYPE vt, void* storage) {
  // Scalars own nothing and fall through. The storage keeps the freed pointer, so the caller must
  // overwrite it at once, as ProxyInvoke does.
  if (vt & VT_ARRAY) {
    SafeArrayDestroy(*static_cast<SAFEARRAY**>(storage));
  } else if (vt == VT_BSTR) {
    SysFreeString(*static_cast<BSTR*>(storage));
  } else if (vt == VT_UNKNOWN || vt == VT_DISPATCH) {
    if (auto* p = *static_cast<IUnknown**>(storage)) p->Release();
  }
}

void FreeExcepInfoStrings(EXCEPINFO* e) {
  SysFreeString(e->bstrSource);
  SysFreeString(e->bstrDescription);
  SysFreeString(e->bstrHelpFile);
  e->bstrSource = e->bstrDescription = e->bstrHelpFile = nullptr;
}

// The calling side of one dispatch interface. It has no reference count of its own: identity and
// lifetime belong to the manager, so QueryInterface on it answers for the whole object.
class DispatchProxy final : public IDispatch, public InterfaceProxy {
 public:
  DispatchProxy(ProxyManager* manager, const IID& iid) : manager_(manager), iid_(iid) {}
  // The pointer travels as void*, so the cast must select the IDispatch base explicitly and not
  // rely on the order of the two bases.
  void* InterfacePointer() override { return static_cast<IDispatch*>(this); }

  // IUnknown
  HRESULT QueryInterface(REFIID riid, void** ppv) override { return manager_->QueryInterface(riid, ppv); }
  ULONG AddRef() override { return manager_->AddRef(); }
  ULONG Release() override { return manager_->Release(); }

  // IDispatch
  HRESULT GetTypeInfoCount(UINT* pctinfo) override { return ProxyGetTypeInfoCount(manager_, iid_, pctinfo); }
  HRESULT GetTypeInfo(UINT index, LCID lcid, ITypeInfo** ppTInfo) override {
    return ProxyGetTypeInfo(manager_, iid_, index, lcid, ppTInfo);
  }
  HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) override {
    return ProxyGetIDsOfNames(manager_, iid_, riid, names, count, lcid, ids);
  }
  HRESULT Invoke(DISPID member, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                 EXCEPINFO* excepInfo, UINT* argErr) override {
    return ProxyInvoke(manager_, iid_, member, riid, lcid, flags, params, result, excepInfo, argErr);
  }

 private:
  // A plain pointer that holds no reference; AddRef and Release above count on the manager itself.
  ProxyManager* manager_;
  IID iid_;
};

class DispatchMarshaler final : public InterfaceMarshaler {
 public:
  DispatchMarshaler(const IID& iid, ITypeInfo* typeInfo) : iid_(iid), typeInfo_(typeInfo) {}
  ITypeInfo* typeInfo() const override { return typeInfo_.get(); }
  const IID& iid() const override { return iid_; }
  std::unique_ptr<InterfaceProxy> CreateProxy(ProxyManager* manager) const override {
    return std::make_unique<DispatchProxy>(manager, iid_);
  }
  // itf must have been an IDispatch* before it became void*, since the cast back adjusts nothing.
  HRESULT Serve(void* itf, uint16_t method, ValueReader& in, ValueWriter& out) const override {
    return ServeDispatch(static_cast<IDispatch*>(itf), method, in, out);
  }

 private:
  IID iid_;
  ComPtr<ITypeInfo> typeInfo_;
};

HRESULT ServeInvoke(IDispatch* itf, ValueReader& in, ValueWriter& out) {
  int32_t member = 0;
  GUID riid;
  uint32_t lcid = 0;
  uint16_t flags = 0;
  SAFEARRAY* args = nullptr;
  SAFEARRAY* named = nullptr;
  SAFEARRAY* byrefTypes = nullptr;
  bool wantResult = false;
  // Holds the addresses of the three pointers, so it frees whatever they hold on return, including
  // arrays decoded after it was built. Pointers still null are harmless to SafeArrayDestroy.
  struct Cleanup {
    SAFEARRAY** arrays[3];
    ~Cleanup() {
      for (SAFEARRAY** a : arrays) SafeArrayDestroy(*a);
    }
  } cleanup{{&args, &named, &byrefTypes}};
  HRESULT hr;
  // This is the order in which ProxyInvoke and ProxyPostInvoke write the request; a value added to
  // one of the three must be added to all.
  if (FAILED(hr = in.I4(&member)) || FAILED(hr = in.Guid(&riid)) || FAILED(hr = in.UI4(&lcid)) ||
      FAILED(hr = in.UI2(&flags)) || FAILED(hr = in.Array(VT_VARIANT, &args)) || FAILED(hr = in.Array(VT_I4, &named)) ||
      FAILED(hr = in.Array(VT_UI2, &byrefTypes)) || FAILED(hr = in.Bool(&wantResult)) || FAILED(hr = in.Finish()))
    return hr;
  UINT argCount = args ? SafeArrayElementCount(args) : 0;
  UINT namedCount = named ? SafeArrayElementCount(named) : 0;
  UINT byrefCount = byrefTypes ? SafeArrayElementCount(byrefTypes) : 0;
  // These checks keep the indexing below in range: one dimension, no more named arguments than
  // arguments, and byref types either absent or one for each argument. With 3 arguments,
  // byrefCount may be 0 or 3, but not 2.
  if ((args && args->cDims != 1) || (named && named->cDims != 1) || argCount > kMaxArgs || namedCount > argCount ||
      (byrefCount != 0 && byrefCount != argCount))
    return RPC_E_INVALID_DATA;

  auto* rgvarg = args ? static_cast<VARIANT*>(args->pvData) : nullptr;
  const auto* types = byrefTypes ? static_cast<const uint16_t*>(byrefTypes->pvData) : nullptr;
  // By-reference arguments point into storage of their own, which holds the value that arrived.
  std::vector<VARIANT> backing(byrefCount);
  for (UINT i = 0; i < byrefCount; ++i) {
    VariantInit(&backing[i]);
    VARTYPE t = types[i];
    // Zero marks an argument passed by value, which stays where it is in rgvarg.
    if (t == 0) continue;
    // The value must have the very type its byref pointer will announce, or the object would write
    // through a pointer of the wrong type. VT_VARIANT is exempt because the variant behind it may
    // hold any type.
    if (t != VT_VARIANT && (rgvarg[i].vt != t || ByrefStorageSize(t) == 0)) {
      for (UINT k = 0; k < i; ++k) VariantClear(&backing[k]);
      return DISP_E_TYPEMISMATCH;
    }
    // The value moves instead of being copied: clearing the argument leaves the backing entry as
    // sole owner, so destroying args cannot free it again. For a VT_I4 argument holding 5,
    // backing[i] becomes the VT_I4 of 5 and rgvarg[i] becomes VT_BYREF | VT_I4 pointing at it.
    // backing has its full size from the start, so these addresses stay valid during the call.
    backing[i] = rgvarg[i];
    VariantInit(&rgvarg[i]);
    rgvarg[i].vt = VT_BYREF | t;
    if (t == VT_VARIANT)
      rgvarg[i].pvarVal = &backing[i];
    else
      rgvarg[i].byref = &backing[i].llVal;
  }
  DISPPARAMS params{rgvarg, named ? static_cast<DISPID*>(named->pvData) : nullptr, argCount, namedCount};
  VARIANT result;
  VariantInit(&result);
  EXCEPINFO excep{};
  UINT argErr = 0;
  hr = itf->Invoke(member, riid, lcid, flags, &params, wantResult ? &result : nullptr, &excep, &argErr);
  // The deferred callback is a function pointer of this process and cannot travel, so it must fill
  // in the fields before they are written.
  if (hr == DISP_E_EXCEPTION && excep.pfnDeferredFillIn) excep.pfnDeferredFillIn(&excep);

  // The result, the by-reference results and the seven exception fields: the count is known
  // before the result is written, so a streamed result may go out in pieces.
  out.PlanCount(9);
  out.VariantParam(result);
  // A large result (rows) is freed after the reply has gone, while the caller reads it.
  if (!out.FreeAfterSending(&result)) VariantClear(&result);
  std::vector<VARIANT> byrefResults;
  // Only by-reference values go back, packed together. For types {0, VT_I4, 0, VT_BSTR} the reply
  // holds two values, and ProxyInvoke pairs them again by skipping the same zeros.
  for (UINT i = 0; i < byrefCount; ++i) {
    if (types[i] == 0) continue;
    // A shallow copy for sending; backing still owns the value and clears it after the array is
    // written.
    byrefResults.push_back(backing[i]);
  }
  out.VariantArray(byrefResults.data(), static_cast<uint32_t>(byrefResults.size()));
  for (VARIANT& v : backing) VariantClear(&v);
  out.UI2(excep.wCode);
  out.Bstr(excep.bstrSource);
  out.Bstr(excep.bstrDescription);
  out.Bstr(excep.bstrHelpFile);
  out.UI4(excep.dwHelpContext);
  out.I4(excep.scode);
  out.UI4(argErr);
  FreeExcepInfoStrings(&excep);
  return hr;
}

// Serves a name lookup. The ids are written even when the object returns a failure, because
// GetIDsOfNames can resolve some names and report an error for the others.
HRESULT ServeGetIDsOfNames(IDispatch* itf, ValueReader& in, ValueWriter& out) {
  GUID riid;
  uint32_t lcid = 0;
  SAFEARRAY* names = nullptr;
  HRESULT hr;
  if (FAILED(hr = in.Guid(&riid)) || FAILED(hr = in.UI4(&lcid)) || FAILED(hr = in.Array(VT_BSTR, &names)) ||
      FAILED(hr = in.Finish())) {
    SafeArrayDestroy(names);
    return hr;
  }
  UINT count = names ? SafeArrayElementCount(names) : 0;
  // A null array gives a count of 0, so the test ends before names is dereferenced.
  if (count == 0 || count > kMaxNames || names->cDims != 1) {
    SafeArrayDestroy(names);
    return E_INVALIDARG;
  }
  std::vector<LPOLESTR> pointers(count);
  // A null BSTR stands for an empty string, but the object expects a readable pointer for each
  // name.
  static OLECHAR empty[1] = {0};
  for (UINT i = 0; i < count; ++i) {
    BSTR s = static_cast<BSTR*>(names->pvData)[i];
    pointers[i] = s ? s : empty;
  }
  // Names the object leaves untouched reach the caller as DISPID_UNKNOWN and not as a stray id.
  std::vector<DISPID> ids(count, DISPID_UNKNOWN);
  hr = itf->GetIDsOfNames(riid, pointers.data(), count, lcid, ids.data());
  SAFEARRAY* idArray = SafeArrayCreateVector(VT_I4, 0, count);
  if (!idArray) {
    SafeArrayDestroy(names);
    return E_OUTOFMEMORY;
  }
  std::memcpy(idArray->pvData, ids.data(), count * sizeof(DISPID));
  out.Array(idArray, VT_I4);
  SafeArrayDestroy(idArray);
  SafeArrayDestroy(names);
  return hr;
}

// Answers with the GUID of the type and, only when asked, the image of the library that contains
// it. ProxyGetTypeInfo asks without the image first.
HRESULT ServeGetTypeInfo(IDispatch* itf, ValueReader& in, ValueWriter& out) {
  uint32_t index = 0, lcid = 0;
  bool wantImage = false;
  HRESULT hr;
  if (FAILED(hr = in.UI4(&index)) || FAILED(hr = in.UI4(&lcid)) || FAILED(hr = in.Bool(&wantImage)) ||
      FAILED(hr = in.Finish()))
    return hr;
  ComPtr<ITypeInfo> info;
  hr = itf->GetTypeInfo(index, lcid, info.put());
  if (FAILED(hr)) return hr;
  // A success code without an object would be dereferenced below, so it is turned into an error.
  if (!info) return E_UNEXPECTED;
  // Stays GUID_NULL when the type gives no attributes; the reply is still sent.
  GUID guid = GUID_NULL;
  TYPEATTR* attr = nullptr;
  if (SUCCEEDED(info->GetTypeAttr(&attr)) && attr) {
    guid = attr->guid;
    info->ReleaseTypeAttr(attr);
  }
  out.Guid(guid);
  // Stays null when no image is wanted, but is written all the same, so the reader finds the same
  // two values in both cases.
  SAFEARRAY* image = nullptr;
  if (wantImage) {
    ComPtr<ITypeLib> library;
    UINT at = 0;
    if (FAILED(info->GetContainingTypeLib(library.put(), &at)) || !library) return TYPE_E_LIBNOTREGISTERED;
    Result<std::vector<uint8_t>> bytes = LibraryImage(library.get());
    if (!bytes) return bytes.code();
    image = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(bytes.value().size()));
    if (!image) return E_OUTOFMEMORY;
    if (!bytes.value().empty()) std::memcpy(image->pvData, bytes.value().data(), bytes.value().size());
  }
  out.Array(image, VT_UI1);
  SafeArrayDestroy(image);
  return S_OK;
}

}  // namespace

MarshalerPtr MakeDispatchMarshaler(const IID& iid, ITypeInfo* typeInfo) {
  return std::make_shared<DispatchMarshaler>(iid, typeInfo);
}

// The serving side's switch from slot number to method. The number comes from the wire, so an
// unknown one is answered with an error.
HRESULT ServeDispatch(IDispatch* itf, uint16_t method, ValueReader& in, ValueWriter& out) {
  switch (method) {
    case kSlotGetTypeInfoCount: {
      if (HRESULT hr = in.Finish(); FAILED(hr)) return hr;
      UINT n = 0;
      HRESULT hr = itf->GetTypeInfoCount(&n);
      // Written only on success; ProxyGetTypeInfoCount returns a failure before it reads anything.
      if (SUCCEEDED(hr)) out.UI4(n);
      return hr;
    }
    case kSlotGetIDsOfNames:
      return ServeGetIDsOfNames(itf, in, out);
    case kSlotInvoke:
      return ServeInvoke(itf, in, out);
    case kSlotGetTypeInfo:
      return ServeGetTypeInfo(itf, in, out);
    default:
      return RPC_E_INVALID_DATA;
  }
}

// The count is zeroed before the call, so a failed call leaves the caller with 0.
HRESULT ProxyGetTypeInfoCount(ProxyManager* manager, REFIID iid, UINT* pctinfo) {
  if (!pctinfo) return E_POINTER;
  *pctinfo = 0;
  OutgoingCall call(manager, iid, kSlotGetTypeInfoCount);
  HRESULT hr = call.Invoke();
  if (FAILED(hr)) return hr;
  uint32_t n = 0;
  if (HRESULT rhr = call.results().UI4(&n); FAILED(rhr)) return rhr;
  *pctinfo = n;
  return hr;
}

HRESULT ProxyGetTypeInfo(ProxyManager* manager, REFIID iid, UINT index, LCID lcid, ITypeInfo** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // First the name of the type; its library travels only when this process has none with it.
  for (bool wantImage : {false, true}) {
    // Each round is a call of its own. The first sends false and gets only the GUID; if no
    // registered library knows it, the second sends true, registers the library that arrives and
    // looks again. A type found in the first round costs one call.
    OutgoingCall call(manager, iid, kSlotGetTypeInfo);
    call.args().UI4(index);
    call.args().UI4(lcid);
    call.args().Bool(wantImage);
    HRESULT hr = call.Invoke();
    if (FAILED(hr)) return hr;
    GUID guid = GUID_NULL;
    SAFEARRAY* image = nullptr;
    RPC_READ_RESULT(hr, call.results().Guid(&guid));
    RPC_READ_RESULT(hr, call.results().Array(VT_UI1, &image));
    if (image) {
      std::vector<uint8_t> bytes(static_cast<const uint8_t*>(image->pvData),
                                 static_cast<const uint8_t*>(image->pvData) + SafeArrayElementCount(image));
      SafeArrayDestroy(image);
      // A library that fails to load is passed over; the lookup below then decides whether the
      // round succeeded.
      if (ComPtr<ITypeLib> library = LoadLibraryImage(bytes)) RegisterMarshalTypeLib(library.get());
    }
    if (ComPtr<ITypeInfo> info = RegisteredTypeInfo(guid)) {
      *out = info.Detach();
      return S_OK;
    }
  }
  // Reached when even the library sent in the second round did not make the GUID known.
  return TYPE_E_ELEMENTNOTFOUND;
}

HRESULT ProxyGetIDsOfNames(ProxyManager* manager, REFIID iid, REFIID riid, LPOLESTR* names, UINT count, LCID lcid,
                           DISPID* ids) {
  if (!names || !ids) return E_POINTER;
  // The same bounds as in ServeGetIDsOfNames, checked here before anything is sent.
  if (count == 0 || count > kMaxNames) return E_INVALIDARG;
  SAFEARRAY* nameArray = SafeArrayCreateVector(VT_BSTR, 0, count);
  if (!nameArray) return E_OUTOFMEMORY;
  for (UINT i = 0; i < count; ++i) static_cast<BSTR*>(nameArray->pvData)[i] = SysAllocString(names[i]);
  OutgoingCall call(manager, iid, kSlotGetIDsOfNames);
  call.args().Guid(riid);
  call.args().UI4(lcid);
  call.args().Array(nameArray, VT_BSTR);
  SafeArrayDestroy(nameArray);
  HRESULT hr = call.Invoke();
  // Tests for results and not for success: a failed lookup may still bring the ids of the names
  // that were found. Without results ids stays untouched.
  if (!call.hasResults()) return hr;
  SAFEARRAY* idArray = nullptr;
  // When both the call and the reading fail, the call's own code wins, since it says more about
  // the cause.
  if (HRESULT rhr = call.results().Array(VT_I4, &idArray); FAILED(rhr)) return FAILED(hr) ? hr : rhr;
  // The ids are copied only if there is exactly one for each name, as ids has room for count
  // entries. Any other number turns success into an error and leaves ids alone.
  if (idArray && SafeArrayElementCount(idArray) == count)
    std::memcpy(ids, idArray->pvData, count * sizeof(DISPID));
  else if (SUCCEEDED(hr))
    hr = RPC_E_INVALID_DATA;
  SafeArrayDestroy(idArray);
  return hr;
}

// The calling side of Invoke. It flattens by-reference arguments to values, sends them, then puts
// the returned values back into the caller's storage. Results are read to the end even when the
// caller passed no result or excepInfo.
HRESULT ProxyInvoke(ProxyManager* manager, REFIID iid, DISPID member, REFIID riid, LCID lcid, WORD flags,
                    DISPPARAMS* params, VARIANT* result, EXCEPINFO* excepInfo, UINT* argErr) {
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  if (!params) params = &none;
  if (params->cArgs > kMaxArgs || params->cNamedArgs > params->cArgs) return E_INVALIDARG;
  if ((params->cArgs && !params->rgvarg) || (params->cNamedArgs && !params->rgdispidNamedArgs)) return E_POINTER;
  // By-reference arguments travel as their current values (views, nothing is copied here).
  std::vector<VARIANT> values(params->cArgs);
  // Keeps the type behind each by-reference argument, 0 for the rest. It is sent to the server and
  // used again after the call to match the returned values.
  std::vector<uint16_t> byrefTypes(params->cArgs, 0);
  bool anyByref = false;
  for (UINT i = 0; i < params->cArgs; ++i) {
    const VARIANT& arg = params->rgvarg[i];
    if (!(arg.vt & VT_BYREF)) {
      // A shallow copy: the caller still owns the contents, so values must not be cleared.
      values[i] = arg;
      continue;
    }
    VARTYPE t = arg.vt & ~VT_BYREF;
    anyByref = true;
    byrefTypes[i] = t;
    if (!arg.byref) return E_POINTER;
    if (t == VT_VARIANT) {
      // The inner variant travels with its own type while byrefTypes says VT_VARIANT, so the
      // server may answer with a different type.
      values[i] = *arg.pvarVal;
      continue;
    }
    size_t size = ByrefStorageSize(t);
    if (size == 0) return DISP_E_BADVARTYPE;
    VariantInit(&values[i]);
    values[i].vt = t;
    // For VT_BYREF | VT_I4 pointing at 7, t is VT_I4 and the bytes of 7 land in the union, giving
    // a plain VT_I4 of 7. For a BSTR only the pointer is copied.
    std::memcpy(&values[i].llVal, arg.byref, size);
  }
  OutgoingCall call(manager, iid, kSlotInvoke);
  ValueWriter& a = call.args();
  a.I4(member);
  a.Guid(riid);
  a.UI4(lcid);
  a.UI2(flags);
  a.VariantArray(values.data(), params->cArgs);
  // Sent even with no named arguments, as a vector of length 0, because the server reads an array
  // at this place.
  SAFEARRAY* named = SafeArrayCreateVector(VT_I4, 0, params->cNamedArgs);
  if (!named) return E_OUTOFMEMORY;
  if (params->cNamedArgs) std::memcpy(named->pvData, params->rgdispidNamedArgs, params->cNamedArgs * sizeof(DISPID));
  a.Array(named, VT_I4);
  SafeArrayDestroy(named);
  // Empty unless some argument is by reference. With three arguments and only the middle one a
  // VT_BYREF | VT_I4, it holds {0, VT_I4, 0}.
  SAFEARRAY* types = SafeArrayCreateVector(VT_UI2, 0, anyByref ? params->cArgs : 0);
  if (!types) return E_OUTOFMEMORY;
  if (anyByref) std::memcpy(types->pvData, byrefTypes.data(), params->cArgs * sizeof(uint16_t));
  a.Array(types, VT_UI2);
  SafeArrayDestroy(types);
  // Tells the server whether to give the object a result pointer; some objects behave differently
  // when it is null.
  a.Bool(result != nullptr);
  // From here on, a failed call leaves the caller an empty result.
  if (result) VariantClear(result);

  HRESULT hr = call.Invoke();
  // A failing hr does not end the work here: with DISP_E_EXCEPTION the exception fields arrive in
  // the results.
  if (!call.hasResults()) return hr;
  ValueReader& r = call.results();
  VARIANT value;
  HRESULT rhr = r.VariantParam(&value);
  if (FAILED(rhr)) return FAILED(hr) ? hr : call.ReadFailure(rhr);
  // Ownership passes to the caller, or the value is freed at once when nobody asked for it.
  if (result)
    *result = value;
  else
    VariantClear(&value);
  SAFEARRAY* byrefResults = nullptr;
  if (FAILED(rhr = r.Array(VT_VARIANT, &byrefResults))) {
    // The result has already been handed over, so it is taken back when the rest of the reply
    // cannot be read.
    if (result) VariantClear(result);
    return FAILED(hr) ? hr : call.ReadFailure(rhr);
  }
  if (byrefResults) {
    auto* back = static_cast<VARIANT*>(byrefResults->pvData);
    UINT n = SafeArrayElementCount(byrefResults);
    UINT k = 0;
    for (UINT i = 0; i < params->cArgs && k < n; ++i) {
      VARTYPE t = byrefTypes[i];
      if (t == 0) continue;
      // k advances only for by-reference arguments. With byrefTypes {0, VT_I4, 0, VT_BSTR},
      // back[0] goes to argument 1 and back[1] to argument 3.
      VARIANT& nv = back[k++];
      VARIANT& arg = params->rgvarg[i];
      if (t == VT_VARIANT) {
        VariantClear(arg.pvarVal);
        *arg.pvarVal = nv;
        // The value now belongs to the caller; emptying the entry keeps SafeArrayDestroy from
        // freeing it too.
        VariantInit(&nv);
      } else if (nv.vt == t) {
        // The caller's old value is freed before its pointer is overwritten, or it would leak. A
        // returned value of another type is skipped: the caller's storage keeps its old value and
        // the array frees the new one.
        FreeByrefStorage(t, arg.byref);
        std::memcpy(arg.byref, &nv.llVal, ByrefStorageSize(t));
        VariantInit(&nv);
      }
    }
    SafeArrayDestroy(byrefResults);
  }
  uint16_t wCode = 0;
  // These own their strings, so whatever is not detached below is freed on return.
  BStr source, description, helpFile;
  uint32_t helpContext = 0, argError = 0;
  int32_t scode = 0;
  if (FAILED(rhr = r.UI2(&wCode)) || FAILED(rhr = r.Bstr(source.put())) || FAILED(rhr = r.Bstr(description.put())) ||
      FAILED(rhr = r.Bstr(helpFile.put())) || FAILED(rhr = r.UI4(&helpContext)) || FAILED(rhr = r.I4(&scode)) ||
      FAILED(rhr = r.UI4(&argError))) {
    if (result) VariantClear(result);
    return FAILED(hr) ? hr : call.ReadFailure(rhr);
  }
  // Only DISP_E_EXCEPTION gives these fields a meaning. pfnDeferredFillIn stays null, since the
  // server has already run it.
  if (hr == DISP_E_EXCEPTION && excepInfo) {
    *excepInfo = EXCEPINFO{};
    excepInfo->wCode = wCode;
    excepInfo->bstrSource = source.Detach();
    excepInfo->bstrDescription = description.Detach();
    excepInfo->bstrHelpFile = helpFile.Detach();
    excepInfo->dwHelpContext = helpContext;
    excepInfo->scode = scode;
  }
  // For other codes the index means nothing, and the caller's variable is left as it was.
  if (argErr && (hr == DISP_E_TYPEMISMATCH || hr == DISP_E_PARAMNOTFOUND)) *argErr = argError;
  return hr;
}

// Sends an Invoke whose results nobody reads. By-reference arguments are refused because no value
// could come back into them; named arguments are refused as well.
HRESULT ProxyPostInvoke(ProxyManager* manager, REFIID iid, DISPID member, DISPPARAMS* params) {
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  if (!params) params = &none;
  if (params->cArgs > kMaxArgs || params->cNamedArgs) return E_INVALIDARG;
  if (params->cArgs && !params->rgvarg) return E_POINTER;
  for (UINT i = 0; i < params->cArgs; ++i)
    if (params->rgvarg[i].vt & VT_BYREF) return E_INVALIDARG;
  OutgoingCall call(manager, iid, kSlotInvoke);
  ValueWriter& a = call.args();
  a.I4(member);
  a.Guid(IID_NULL);
  a.UI4(0);
  a.UI2(DISPATCH_METHOD);
  a.VariantArray(params->rgvarg, params->cArgs);
  // The empty arrays of named ids and byref types, in the order ServeInvoke reads them.
  for (VARTYPE vt : {VARTYPE(VT_I4), VARTYPE(VT_UI2)}) {
    SAFEARRAY* empty = SafeArrayCreateVector(vt, 0, 0);
    if (!empty) return E_OUTOFMEMORY;
    a.Array(empty, vt);
    SafeArrayDestroy(empty);
  }
  a.Bool(false);
  return call.Post();
}

}  // namespace rpc

// Calls a method whose result the caller does not want. An object that answers for
// IID_IRpcProxyManager is a proxy and gets a posted call; any other is invoked directly, so its
// method has run when this returns. Only the proxy path refuses named and by-reference arguments.
HRESULT PostInvoke(IDispatch* object, DISPID member, DISPPARAMS* params) {
  if (!object) return E_POINTER;
  ComPtr<IUnknown> manager;
  if (FAILED(object->QueryInterface(rpc::IID_IRpcProxyManager, manager.put_void())) || !manager) {
    EXCEPINFO excep{};
    UINT argErr = 0;
    HRESULT hr = object->Invoke(member, IID_NULL, 0, DISPATCH_METHOD, params, nullptr, &excep, &argErr);
    // Nobody receives the exception details, but the strings were handed to this function and must
    // be freed.
    SysFreeString(excep.bstrSource);
    SysFreeString(excep.bstrDescription);
    SysFreeString(excep.bstrHelpFile);
    return hr;
  }
  return rpc::ProxyPostInvoke(static_cast<rpc::ProxyManager*>(manager.get()), IID_IDispatch, member, params);
}
