/*
 * Finds the marshaler for an interface id and keeps it for the rest of the process. Export and
 * import both try the cache first, then look for type information: in the registered libraries,
 * then from the object itself (export) or from the library its reference names and the fetched
 * library image (import). What is built from it goes through Remember into the cache. One mutex
 * guards the maps and the library list, and it is not held during calls into libraries, objects or
 * the fetch.
 */
#include "platform/rpc/internal/marshaler_registry.h"

#include <map>
#include <mutex>

#include "platform/automation/dispatch.h"
#include "platform/automation/error_info.h"
#include "platform/automation/type_lib.h"
#include "platform/com/class_factory.h"
#include "platform/com/com_ptr.h"
#include "platform/com/connection_point.h"
#include "platform/rpc/internal/dispatch_marshaler.h"
#include "platform/rpc/internal/standard_marshalers.h"
#include "platform/rpc/internal/type_library_source.h"
#include "platform/rpc/internal/typelib_marshaler.h"

namespace rpc {

namespace {

// IUnknown needs no interface proxy (the manager is one) and its calls are the exporter's own.
class UnknownMarshaler final : public InterfaceMarshaler {
 public:
  const IID& iid() const override { return IID_IUnknown; }
  std::unique_ptr<InterfaceProxy> CreateProxy(ProxyManager*) const override { return nullptr; }
  // The manager and the exporter deal with IUnknown, so a call that gets here is answered as
  // invalid data.
  HRESULT Serve(void*, uint16_t, ValueReader&, ValueWriter&) const override { return RPC_E_INVALID_DATA; }
};

// The lock covers all three containers. The standard map is filled by the constructor and not
// changed afterwards; the described map and the libraries grow at run time and are emptied
// together.
struct Registry {
  std::mutex lock;
  std::map<IID, MarshalerPtr> standard;
  std::map<IID, MarshalerPtr> described;  // made from type information, or dispatch-only
  std::vector<ComPtr<ITypeLib>> libraries;

  Registry() {
    standard[IID_IUnknown] = std::make_shared<UnknownMarshaler>();
    standard[IID_IDispatch] = MakeDispatchMarshaler(IID_IDispatch);
    standard[ISupportErrorInfo::iid] = MakeSupportErrorInfoMarshaler();
    standard[IClassFactory::iid] = MakeClassFactoryMarshaler();
    standard[IConnectionPointContainer::iid] = MakeConnectionPointContainerMarshaler();
    standard[IConnectionPoint::iid] = MakeConnectionPointMarshaler();
    standard[IEnumConnections::iid] = MakeEnumConnectionsMarshaler();
    standard[IEnumConnectionPoints::iid] = MakeEnumConnectionPointsMarshaler();
  }
};

Registry& TheRegistry() {
  // Allocated once and not deleted, so it can still be used while static objects are being
  // destroyed at exit.
  static Registry* registry = new Registry();
  return *registry;
}

// Gives a shared pointer, so the marshaler stays valid for the caller even if
// UnregisterMarshalTypeLibs empties the map right after.
MarshalerPtr Cached(REFIID iid) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> guard(r.lock);
  if (auto it = r.standard.find(iid); it != r.standard.end()) return it->second;
  if (auto it = r.described.find(iid); it != r.described.end()) return it->second;
  return nullptr;
}

// Marshalers are built outside the lock, so two threads may build one for the same iid. The
// emplace keeps the first, and both callers get that one. A failure is passed through without
// being stored, so the next request tries again.
Result<MarshalerPtr> Remember(REFIID iid, Result<MarshalerPtr> made) {
  if (!made) return made;
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> guard(r.lock);
  auto [it, inserted] = r.described.emplace(iid, made.value());
  return it->second;
}

// A null library gives null, so callers can pass on the result of a failed load unchecked.
ComPtr<ITypeInfo> FromLibrary(ITypeLib* library, REFIID iid) {
  ComPtr<ITypeInfo> info;
  if (library && SUCCEEDED(library->GetTypeInfoOfGuid(iid, info.put())) && info) return info;
  return nullptr;
}

ComPtr<ITypeInfo> FromRegisteredLibraries(REFIID iid) {
  // The list is copied under the lock and searched without it. The copies hold the libraries
  // during the search even if the list is cleared meanwhile. The first library in registration
  // order that describes iid wins.
  std::vector<ComPtr<ITypeLib>> libraries;
  {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> guard(r.lock);
    libraries = r.libraries;
  }
  for (auto& library : libraries)
    if (ComPtr<ITypeInfo> info = FromLibrary(library.get(), iid)) return info;
  return nullptr;
}

ComPtr<ITypeInfo> FromContainingLibrary(ITypeInfo* known, REFIID iid) {
  if (!known) return nullptr;
  ComPtr<ITypeLib> library;
  UINT index = 0;
  if (FAILED(known->GetContainingTypeLib(library.put(), &index)) || !library) return nullptr;
  return FromLibrary(library.get(), iid);
}

// What the object itself says about its interfaces.
ComPtr<ITypeInfo> FromObject(IUnknown* object, REFIID iid) {
  // The class information is asked first: the library that holds the coclass may also describe
  // iid. Only when that finds nothing is the object's IDispatch tried.
  ComPtr<IProvideClassInfo> classInfo;
  if (SUCCEEDED(object->QueryInterface(IProvideClassInfo::iid, classInfo.put_void())) && classInfo) {
    ComPtr<ITypeInfo> coclass;
    if (SUCCEEDED(classInfo->GetClassInfo(coclass.put())))
      if (ComPtr<ITypeInfo> info = FromContainingLibrary(coclass.get(), iid)) return info;
  }
  ComPtr<IDispatch> dispatch;
  if (SUCCEEDED(object->QueryInterface(IID_IDispatch, dispatch.put_void())) && dispatch) {
    UINT count = 0;
    ComPtr<ITypeInfo> info;
    if (SUCCEEDED(dispatch->GetTypeInfoCount(&count)) && count > 0 && SUCCEEDED(dispatch->GetTypeInfo(0, 0, info.put())) &&
        info) {
      TYPEATTR* attr = nullptr;
      bool same = false;
      if (SUCCEEDED(info->GetTypeAttr(&attr)) && attr) {
        // The comparison is kept in a local because attr must not be read after ReleaseTypeAttr.
        same = attr->guid == iid;
        info->ReleaseTypeAttr(attr);
      }
      // The dispatch type information is used directly when it describes iid itself; otherwise its
      // library is searched.
      if (same) return info;
      if (ComPtr<ITypeInfo> other = FromContainingLibrary(info.get(), iid)) return other;
    }
  }
  return nullptr;
}

// An interface without a description whose pointer is the object's IDispatch is a dispatch
// interface served through IDispatch (a sink's event interface).
bool AnswersAsDispatch(IUnknown* object, REFIID iid) {
  ComPtr<IUnknown> asked;
  ComPtr<IUnknown> dispatch;
  if (FAILED(object->QueryInterface(iid, asked.put_void())) || !asked) return false;
  if (FAILED(object->QueryInterface(IID_IDispatch, dispatch.put_void())) || !dispatch) return false;
  // Compares the pointers as QueryInterface returned them, not the objects' identities. An object
  // that answers iid with a separate vtable pointer gives false here although it is the same
  // object.
  return asked.get() == dispatch.get();
}

}  // namespace

ComPtr<ITypeInfo> RegisteredTypeInfo(REFGUID guid) { return FromRegisteredLibraries(guid); }

// Looks at the built-in marshalers only; one made from type information is not found here.
MarshalerPtr FindStandardMarshaler(REFIID iid) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> guard(r.lock);
  auto it = r.standard.find(iid);
  return it == r.standard.end() ? nullptr : it->second;
}

Result<MarshalerPtr> MarshalerForExport(REFIID iid, IUnknown* object) {
  if (MarshalerPtr m = Cached(iid)) return m;
  ComPtr<ITypeInfo> info = FromRegisteredLibraries(iid);
  // The object is asked only when no registered library describes iid; a null object skips this
  // step and the dispatch check below.
  if (!info && object) info = FromObject(object, iid);
  // Once a description is found its outcome is final: if the marshaler cannot be built, that error
  // is returned and the dispatch check is not tried.
  if (info) return Remember(iid, CreateTypeLibMarshaler(info.get()));
  if (object && AnswersAsDispatch(object, iid)) return Remember(iid, MakeDispatchMarshaler(iid));
  return MakeError(E_NOINTERFACE, "no type information for interface " + GuidToString(iid));
}

Result<MarshalerPtr> MarshalerForImport(REFIID iid, const ObjectRef& ref,
                                        const std::function<Result<std::vector<uint8_t>>()>& fetchImage) {
  if (MarshalerPtr m = Cached(iid)) return m;
  // The reference describes only its own interface, so its dispatch-only flag and library id are
  // ignored when a different iid is asked for.
  if (ref.iid == iid && ref.dispatchOnly) return Remember(iid, MakeDispatchMarshaler(iid));
  ComPtr<ITypeInfo> info = FromRegisteredLibraries(iid);
  if (!info && ref.iid == iid && ref.libId != GUID_NULL) {
    ComPtr<ITypeLib> library = LoadRegisteredLibrary(ref.libId, ref.libMajor, ref.libMinor);
    info = FromLibrary(library.get(), iid);
  }
  // The last resort, skipped when the function is empty. A failed fetch is not reported as such:
  // the caller gets E_NOINTERFACE below.
  if (!info && fetchImage) {
    Result<std::vector<uint8_t>> image = fetchImage();
    if (image) {
      // The library is registered even if it lacks iid, so the other interfaces it describes are
      // later found without another fetch. The lock must not be held here, since
      // RegisterMarshalTypeLib takes it.
      ComPtr<ITypeLib> library = LoadLibraryImage(image.value());
      info = FromLibrary(library.get(), iid);
      // Keep the library: the marshaler's type information lives in it.
      if (library) RegisterMarshalTypeLib(library.get());
    }
  }
  if (!info) return MakeError(E_NOINTERFACE, "no type information for interface " + GuidToString(iid));
  return Remember(iid, CreateTypeLibMarshaler(info.get()));
}

void RegisterMarshalTypeLib(ITypeLib* library) {
  if (!library) return;
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> guard(r.lock);
  // Duplicates are recognised by pointer, so the same library loaded twice as two objects is kept
  // twice.
  for (auto& known : r.libraries)
    if (known.get() == library) return;
  r.libraries.emplace_back(library);
}

void UnregisterMarshalTypeLibs() {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> guard(r.lock);
  r.libraries.clear();
  // Cleared along with the libraries, because these marshalers use type information that lives in
  // them. The built-in ones stay, and others are built again on request.
  r.described.clear();
}

Result<std::vector<uint8_t>> TypeLibImageFor(const InterfaceMarshaler& marshaler) {
  ITypeInfo* info = marshaler.typeInfo();
  // Marshalers made without type information have no library to send.
  if (!info) return MakeError(TYPE_E_LIBNOTREGISTERED, "the interface has no type library");
  ComPtr<ITypeLib> library;
  UINT index = 0;
  if (FAILED(info->GetContainingTypeLib(library.put(), &index)) || !library)
    return MakeError(TYPE_E_LIBNOTREGISTERED, "the interface has no type library");
  return LibraryImage(library.get());
}

void LibraryOf(ITypeInfo* typeInfo, GUID* libId, uint16_t* major, uint16_t* minor) {
  *libId = GUID_NULL;
  *major = *minor = 0;
  // The outputs are already GUID_NULL and version 0.0, so each early return reports no library;
  // MarshalerForImport skips the registered lookup for a reference with that id.
  if (!typeInfo) return;
  ComPtr<ITypeLib> library;
  UINT index = 0;
  if (FAILED(typeInfo->GetContainingTypeLib(library.put(), &index)) || !library) return;
  TLIBATTR* attr = nullptr;
  if (FAILED(library->GetLibAttr(&attr)) || !attr) return;
  *libId = attr->guid;
  *major = attr->wMajorVerNum;
  *minor = attr->wMinorVerNum;
  // Released only after the id and version have been copied out of it.
  library->ReleaseTLibAttr(attr);
}

}  // namespace rpc
