// Helpers for the store's tests: readable descriptions of variants and arrays, so that a failing
// row prints what it got, and builders of field and value arrays.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "platform/automation/ole_variant.h"

namespace storetest {

inline std::string Describe(const OleVariant& v) {
  if (v.IsArray()) {
    std::string out = "[" + std::to_string(v.LowBound()) + ".." + std::to_string(v.HighBound());
    for (LONG i = v.LowBound(); i <= v.HighBound(); ++i)
      out += (i == v.LowBound() ? ": " : ", ") + Describe(v.GetElement(i));
    return out + "]";
  }
  char buf[64];
  switch (v.Type()) {
    case VT_EMPTY:
      return "EMPTY";
    case VT_I4:
      return "I4 " + std::to_string(v.Raw().lVal);
    case VT_R8:
      std::snprintf(buf, sizeof buf, "R8 %.15g", v.Raw().dblVal);
      return buf;
    case VT_BSTR:
      return "BSTR '" + v.AsString() + "'";
    default:
      return VarTypeName(v.Type());
  }
}

// A one-dimensional array of VARIANTs with the given low bound.
inline OleVariant VariantArray(const std::vector<OleVariant>& items, LONG low = 0) {
  OleVariant a = OleVariant::CreateArray(low, low + static_cast<LONG>(items.size()) - 1, VT_VARIANT);
  for (size_t i = 0; i < items.size(); ++i) a.PutElement(low + static_cast<LONG>(i), items[i]);
  return a;
}

// An array of VT_I4 field numbers with the given low bound.
inline OleVariant FieldArray(const std::vector<int32_t>& numbers, LONG low = 0) {
  OleVariant a = OleVariant::CreateArray(low, low + static_cast<LONG>(numbers.size()) - 1, VT_I4);
  for (size_t i = 0; i < numbers.size(); ++i) a.PutElement(low + static_cast<LONG>(i), OleVariant(numbers[i]));
  return a;
}

inline OleVariant AllFields() { return FieldArray({0, 1, 2, 3, 4}); }

}  // namespace storetest
