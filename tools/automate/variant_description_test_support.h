// A text form of variants for automate's tests, written independently of the result printer so
// that the parser's tests do not take the printer's word for what a variant holds:
// "I4:2", "BSTR:x", "EMPTY", "I4[1..3]{0,1,2}", "VARIANT[0..1]{I4:1,BSTR:a}".
#pragma once

#include <string>

#include "platform/automation/safe_array.h"
#include "platform/automation/variant.h"

namespace automate_test {

// Declared ahead because DescribeVariant uses it for both array elements and single values.
inline std::string ElementText(VARTYPE vt, const void* p);

inline std::string DescribeVariant(const VARIANT& v) {
  if (v.vt & VT_ARRAY) {
    // The mask strips the array bit: VT_ARRAY | VT_I4 leaves VT_I4.
    const VARTYPE element = v.vt & VT_TYPEMASK;
    SAFEARRAY* psa = v.parray;
    std::string name = VarTypeName(element).substr(3);  // "VT_I4" -> "I4"
    if (!psa) return name + "[null]";
    // Only dimension 1 is described. Both bounds are inclusive, so an empty array with lower bound
    // 0 has upper bound -1, the loop does not run and the text is "I4[0..-1]{}".
    LONG low = 0, high = 0;
    SafeArrayGetLBound(psa, 1, &low);
    SafeArrayGetUBound(psa, 1, &high);
    std::string out = name + "[" + std::to_string(low) + ".." + std::to_string(high) + "]{";
    for (LONG i = low; i <= high; ++i) {
      void* slot = nullptr;
      // The slot is the element's address inside the array, not a copy, so there is nothing to
      // free.
      SafeArrayPtrOfIndex(psa, &i, &slot);
      if (i != low) out += ",";
      // Elements of a VARIANT array carry their own type, so each goes through the full
      // description, nested arrays included.
      out += element == VT_VARIANT ? DescribeVariant(*static_cast<VARIANT*>(slot)) : ElementText(element, slot);
    }
    return out + "}";
  }
  if (v.vt == VT_EMPTY) return "EMPTY";
  if (v.vt == VT_NULL) return "NULL";
  // The value members of the VARIANT union read by ElementText start at the same address, so the
  // address of llVal serves for all of them.
  return VarTypeName(v.vt).substr(3) + ":" + ElementText(v.vt, &v.llVal);
}

// p points to the value itself; for a BSTR that is the address of the string pointer, not of its
// characters. CY prints as its raw integer, scaled by 10000, so 1.5 reads as 15000.
inline std::string ElementText(VARTYPE vt, const void* p) {
  switch (vt) {
    case VT_I1: return std::to_string(*static_cast<const int8_t*>(p));
    case VT_UI1: return std::to_string(*static_cast<const uint8_t*>(p));
    case VT_I2: return std::to_string(*static_cast<const int16_t*>(p));
    case VT_UI2: return std::to_string(*static_cast<const uint16_t*>(p));
    // A VARIANT_BOOL is 16 bits wide with -1 for true; any value but zero reads as true here.
    case VT_BOOL: return *static_cast<const int16_t*>(p) ? "true" : "false";
    case VT_I4: case VT_INT: case VT_ERROR: return std::to_string(*static_cast<const int32_t*>(p));
    case VT_UI4: case VT_UINT: return std::to_string(*static_cast<const uint32_t*>(p));
    case VT_I8: case VT_CY: return std::to_string(*static_cast<const int64_t*>(p));
    case VT_UI8: return std::to_string(*static_cast<const uint64_t*>(p));
    // Nine digits are enough to tell any two floats apart, and 17 do the same for doubles: 0.1
    // reads as 0.100000001 here and as 0.10000000000000001 below.
    case VT_R4: {
      char buf[64];
      snprintf(buf, sizeof buf, "%.9g", static_cast<double>(*static_cast<const float*>(p)));
      return buf;
    }
    case VT_R8: case VT_DATE: {
      char buf[64];
      snprintf(buf, sizeof buf, "%.17g", *static_cast<const double*>(p));
      return buf;
    }
    case VT_BSTR: return WideToUtf8(BstrView(*static_cast<BSTR const*>(p)));
    default: return "?";
  }
}

}  // namespace automate_test
