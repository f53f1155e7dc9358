// The names of variant types in automate's typed JSON form: "I4", "R8", "BSTR", "VARIANT", and
// "I4[]" for a one-dimensional array of I4 (docs/automate.md). One table serves the argument
// parser, the result printer and the type descriptions of `automate info`, so the names a
// result prints are the names an argument accepts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/automation/variant.h"

// The name of a scalar type ("I4"); an empty string for a type the form has no name for.
std::string ScalarTypeName(VARTYPE vt);
// The type a scalar name stands for; nullopt for an unknown name. Names are upper case.
std::optional<VARTYPE> ScalarTypeFromName(std::string_view name);

// Whether values of vt can be written as typed JSON arguments (EMPTY, NULL, the numbers, BSTR,
// BOOL, ERROR), as opposed to types that only appear in results and type descriptions (DISPATCH,
// UNKNOWN, DECIMAL, VOID, HRESULT, LPSTR, LPWSTR).
bool IsArgumentType(VARTYPE vt);
// Whether vt can be the element type of an array argument (the argument types and VARIANT, less
// EMPTY and NULL, which have no array form).
bool IsArrayElementType(VARTYPE vt);
