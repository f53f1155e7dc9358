// Writes the C++ declarations of a type library (the `<Library>_TLB.h` header): GUID constants,
// version constants, enumerations, and one interface struct per interface whose vtable is laid
// out exactly as the library describes it.
#pragma once

#include <string>

#include "platform/automation/type_lib_format.h"

// sourceName is the library's source file as named in the header's banner.
std::string WriteHeader(const typelib::Library& lib, const std::string& sourceName);
