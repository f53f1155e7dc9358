/*
 * Maps variant types to their short names and back by searching one constant table, and tells from
 * the same table which types an argument may have. Each type and each name occurs once in it, so a
 * name turned into a type and back stays the same. A new type needs only a new row, unless it has
 * no array form.
 */
#include "tools/automate/value_type_name.h"

#include <array>

namespace {

struct NamedType {
  VARTYPE vt;
  const char* name;
  bool argument;  // accepted in arguments, not only printed
};

constexpr std::array kTypes = {
    NamedType{VT_EMPTY, "EMPTY", true},     NamedType{VT_NULL, "NULL", true},
    NamedType{VT_I1, "I1", true},           NamedType{VT_UI1, "UI1", true},
    NamedType{VT_I2, "I2", true},           NamedType{VT_UI2, "UI2", true},
    NamedType{VT_I4, "I4", true},           NamedType{VT_UI4, "UI4", true},
    NamedType{VT_INT, "INT", true},         NamedType{VT_UINT, "UINT", true},
    NamedType{VT_I8, "I8", true},           NamedType{VT_UI8, "UI8", true},
    NamedType{VT_R4, "R4", true},           NamedType{VT_R8, "R8", true},
    NamedType{VT_CY, "CY", true},           NamedType{VT_DATE, "DATE", true},
    NamedType{VT_BSTR, "BSTR", true},       NamedType{VT_BOOL, "BOOL", true},
    NamedType{VT_ERROR, "ERROR", true},     NamedType{VT_VARIANT, "VARIANT", false},
    NamedType{VT_DISPATCH, "DISPATCH", false}, NamedType{VT_UNKNOWN, "UNKNOWN", false},
    NamedType{VT_DECIMAL, "DECIMAL", false}, NamedType{VT_VOID, "VOID", false},
    NamedType{VT_HRESULT, "HRESULT", false}, NamedType{VT_LPSTR, "LPSTR", false},
    NamedType{VT_LPWSTR, "LPWSTR", false},
};

// The match is on the whole value, so VT_ARRAY | VT_I4 is not found as I4. The result points into
// the static table and is null for an unknown type.
const NamedType* Find(VARTYPE vt) {
  for (const NamedType& t : kTypes)
    if (t.vt == vt) return &t;
  return nullptr;
}

}  // namespace

std::string ScalarTypeName(VARTYPE vt) {
  const NamedType* t = Find(vt);
  return t ? t->name : "";
}

// Names of types that are only printed are found too: "DISPATCH" gives VT_DISPATCH. Whether an
// argument may have the type is a separate question for IsArgumentType.
std::optional<VARTYPE> ScalarTypeFromName(std::string_view name) {
  for (const NamedType& t : kTypes)
    if (name == t.name) return t.vt;
  return std::nullopt;
}

bool IsArgumentType(VARTYPE vt) {
  const NamedType* t = Find(vt);
  return t && t->argument;
}

bool IsArrayElementType(VARTYPE vt) {
  return vt == VT_VARIANT || (IsArgumentType(vt) && vt != VT_EMPTY && vt != VT_NULL);
}
