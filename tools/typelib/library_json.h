// The JSON description of a type library that the typelib browser prints: the library's
// attributes, then every type with its kind, GUID, flags and help string, its implemented or
// base interfaces, its functions (DISPID, vtable slot, parameters with names, types and flags)
// and its variables. Everything is read through ITypeLib / ITypeInfo, so the output shows what
// any client of the library sees.
#pragma once

#include <string>

#include "platform/automation/type_info.h"

// Two-space indented JSON text ending in a newline. The library is only read.
std::string LibraryToJson(ITypeLib* lib);
