// The type information automate can find about an object without knowing its server: the coclass,
// the interface its IDispatch serves and the library that holds them.
//
// Sources, in order: IProvideClassInfo; IDispatch::GetTypeInfo and the library containing it; the
// library registered for the class (CLSID\{clsid}\TypeLib and \Version, loaded with
// LoadRegTypeLib). The last one is what works for an object in another process, whose proxy
// passes neither of the first two on.
//
// Thread: the apartment's. The references are the caller's.
#pragma once

#include <string>

#include "platform/automation/type_info.h"
#include "platform/com/com_ptr.h"

struct ObjectTypes {
  ComPtr<ITypeInfo> classInfo;     // the coclass, or null
  ComPtr<ITypeInfo> dispatchInfo;  // the interface IDispatch serves (the default one), or null
  ComPtr<ITypeLib> library;        // the library of either, or null
};

ObjectTypes FindObjectTypes(IUnknown* object, REFCLSID clsid);

// The implemented interface of a coclass whose flags include all of `flags` and exclude
// restricted; null when there is none.
ComPtr<ITypeInfo> ImplementedType(ITypeInfo* coclass, INT flags, bool source);

// The interface identifier a type describes (GUID_NULL when it cannot be read).
IID TypeGuid(ITypeInfo* info);
// The type's name (empty when it cannot be read).
std::string TypeName(ITypeInfo* info);
