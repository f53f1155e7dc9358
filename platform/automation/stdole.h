// The OLE automation standard library "stdole2" (STDOLE2.TLB): the library that every automation
// type library imports for IUnknown and IDispatch. It is built into the runtime and the type
// library compiler rather than read from a file.
#pragma once

#include "platform/automation/type_lib_format.h"

inline constexpr GUID LIBID_stdole2 = {0x00020430, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr WORD kStdole2Major = 2;
inline constexpr WORD kStdole2Minor = 0;
inline constexpr char kStdole2Name[] = "stdole2";
inline constexpr char kStdole2File[] = "STDOLE2.TLB";

// The description of stdole2: IUnknown (three slots) and IDispatch (derived from IUnknown, seven
// slots), with their functions, vtable slots and parameters. Built once on first use (safe from
// any thread) and never changed or freed.
const typelib::Library& Stdole2Description();
