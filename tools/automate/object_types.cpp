/*
 * Collects the coclass, the dispatch interface and their type library for an object, filling each
 * gap from the next source. The object itself is asked first, then the library already found, then
 * the one registered for the class. Last, a missing dispatch interface is derived from the
 * coclass. The helpers return null or empty on failure and accept null input, so the steps chain
 * without checks in between.
 */
#include "tools/automate/object_types.h"

#include <charconv>

#include "platform/automation/type_lib.h"
#include "platform/registry/reg_api.h"
#include "platform/registry/type_lib_registration.h"

namespace {

ComPtr<ITypeLib> ContainingLibrary(ITypeInfo* info) {
  ComPtr<ITypeLib> library;
  // GetContainingTypeLib also reports the type's position in the library, which is not needed
  // here.
  UINT index = 0;
  if (!info || FAILED(info->GetContainingTypeLib(library.put(), &index))) return nullptr;
  return library;
}

ComPtr<ITypeInfo> OfGuid(ITypeLib* library, REFGUID guid) {
  ComPtr<ITypeInfo> info;
  if (!library || FAILED(library->GetTypeInfoOfGuid(guid, info.put()))) return nullptr;
  return info;
}

// Reads a key's default value. One that doesn't fit the 256-byte buffer makes the query fail and
// counts as absent.
bool ReadValue(const std::string& path, std::string* value) {
  char buffer[256];
  LONG size = sizeof buffer;
  if (RegQueryValueA(HKEY_CLASSES_ROOT, path.c_str(), buffer, &size) != ERROR_SUCCESS) return false;
  *value = buffer;
  return true;
}

// "1.0" as written by registration (decimal major and minor).
bool ParseVersion(const std::string& text, WORD* major, WORD* minor) {
  auto dot = text.find('.');
  if (dot == std::string::npos) return false;
  const char* begin = text.data();
  auto [endMajor, ec1] = std::from_chars(begin, begin + dot, *major);
  auto [endMinor, ec2] = std::from_chars(begin + dot + 1, begin + text.size(), *minor);
  // Both halves must be used up to the last character: "1.0" gives 1 and 0, while "1", "1." and
  // "1.0.2" are refused, as is a number too large for a WORD. The outputs may be partly written on
  // failure, so use them only after true.
  return ec1 == std::errc() && ec2 == std::errc() && endMajor == begin + dot && endMinor == begin + text.size();
}

ComPtr<ITypeLib> RegisteredLibrary(REFCLSID clsid) {
  const std::string classKey = "CLSID\\" + GuidToString(clsid);
  std::string libText, versionText;
  if (!ReadValue(classKey + "\\TypeLib", &libText)) return nullptr;
  std::optional<GUID> libid = GuidFromString(libText);
  if (!libid) return nullptr;
  WORD major = 0, minor = 0;
  if (!ReadValue(classKey + "\\Version", &versionText) || !ParseVersion(versionText, &major, &minor)) {
    // Without a version on the class, the library's first registered version.
    HKEY key = nullptr;
    char name[64];
    if (RegOpenKeyA(HKEY_CLASSES_ROOT, ("TypeLib\\" + libText).c_str(), &key) != ERROR_SUCCESS) return nullptr;
    LONG rc = RegEnumKeyA(key, 0, name, sizeof name);
    // Closed before rc is examined, so both outcomes release the key.
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS || !ParseVersion(name, &major, &minor)) return nullptr;
  }
  ComPtr<ITypeLib> library;
  if (FAILED(LoadRegTypeLib(*libid, major, minor, 0, library.put()))) return nullptr;
  return library;
}

}  // namespace

IID TypeGuid(ITypeInfo* info) {
  TYPEATTR* attr = nullptr;
  if (!info || FAILED(info->GetTypeAttr(&attr)) || !attr) return GUID_NULL;
  // Copied out first, because attr is no longer valid after ReleaseTypeAttr.
  IID guid = attr->guid;
  info->ReleaseTypeAttr(attr);
  return guid;
}

std::string TypeName(ITypeInfo* info) {
  BStr name;
  if (!info || FAILED(info->GetDocumentation(MEMBERID_NIL, name.put(), nullptr, nullptr, nullptr))) return {};
  return WideToUtf8(name.view());
}

ComPtr<ITypeInfo> ImplementedType(ITypeInfo* coclass, INT flags, bool source) {
  TYPEATTR* attr = nullptr;
  if (!coclass || FAILED(coclass->GetTypeAttr(&attr)) || !attr) return nullptr;
  // Only a coclass lists implemented interfaces here; another kind of type gets a count of 0 and
  // so null.
  const WORD count = attr->typekind == TKIND_COCLASS ? attr->cImplTypes : 0;
  coclass->ReleaseTypeAttr(attr);
  for (UINT i = 0; i < count; ++i) {
    INT implFlags = 0;
    HREFTYPE ref = 0;
    if (FAILED(coclass->GetImplTypeFlags(i, &implFlags))) continue;
    if ((implFlags & flags) != flags || (implFlags & IMPLTYPEFLAG_FRESTRICTED)) continue;
    // Source interfaces are events the object calls out on. A default source interface passes the
    // flags test for IMPLTYPEFLAG_FDEFAULT, so this separate test keeps it from being taken for
    // the default incoming one.
    if (((implFlags & IMPLTYPEFLAG_FSOURCE) != 0) != source) continue;
    ComPtr<ITypeInfo> type;
    // An entry whose reference cannot be resolved is skipped, and a later match may still be
    // returned.
    if (SUCCEEDED(coclass->GetRefTypeOfImplType(i, &ref)) && SUCCEEDED(coclass->GetRefTypeInfo(ref, type.put())))
      return type;
  }
  return nullptr;
}

ObjectTypes FindObjectTypes(IUnknown* object, REFCLSID clsid) {
  ObjectTypes types;
  if (ComPtr<IProvideClassInfo> provide; object && SUCCEEDED(object->QueryInterface(IProvideClassInfo::iid, provide.put_void()))) {
    // Reset so that nothing a failed call may have stored is taken for a type.
    if (FAILED(provide->GetClassInfo(types.classInfo.put()))) types.classInfo = nullptr;
    types.library = ContainingLibrary(types.classInfo.get());
  }
  if (ComPtr<IDispatch> dispatch; object && SUCCEEDED(object->QueryInterface(IID_IDispatch, dispatch.put_void()))) {
    UINT count = 0;
    if (SUCCEEDED(dispatch->GetTypeInfoCount(&count)) && count > 0 &&
        FAILED(dispatch->GetTypeInfo(0, 0, types.dispatchInfo.put())))
      types.dispatchInfo = nullptr;
    if (!types.library) types.library = ContainingLibrary(types.dispatchInfo.get());
  }
  // The object's own library is preferred over the registered one. GUID_NULL stands for an unknown
  // class, for which neither lookup is tried.
  if (!types.classInfo && types.library && clsid != GUID_NULL) types.classInfo = OfGuid(types.library.get(), clsid);
  if (!types.classInfo && clsid != GUID_NULL) {
    if (ComPtr<ITypeLib> registered = RegisteredLibrary(clsid)) {
      types.classInfo = OfGuid(registered.get(), clsid);
      // A library that came from the object is kept even when the coclass comes from the
      // registered one.
      if (!types.library) types.library = registered;
    }
  }
  if (!types.dispatchInfo) types.dispatchInfo = ImplementedType(types.classInfo.get(), IMPLTYPEFLAG_FDEFAULT, false);
  return types;
}
