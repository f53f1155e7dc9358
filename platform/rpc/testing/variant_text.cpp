/*
 * Turns a VARIANT into one line of text, the type name followed by the value. VariantText deals
 * with arrays and top-level values, and sends each array element through ElementText, which comes
 * back to VariantText when the element is itself a VARIANT. Object pointers show only whether they
 * are null.
 */
#include "platform/rpc/testing/variant_text.h"

#include <cstdio>
#include <cstring>

#include "platform/automation/safe_array.h"

namespace rpc::testing {

namespace {

// Floating-point values get 9 or 17 significant digits, enough to read back the same float or
// double. VT_BOOL prints its number, so VARIANT_TRUE reads -1. A type outside the list gives "?".
std::string ScalarText(VARTYPE vt, const void* p) {
  char buf[64];
  switch (vt) {
    case VT_I1: std::snprintf(buf, sizeof buf, "%d", *static_cast<const int8_t*>(p)); break;
    case VT_UI1: std::snprintf(buf, sizeof buf, "%u", *static_cast<const uint8_t*>(p)); break;
    case VT_I2: std::snprintf(buf, sizeof buf, "%d", *static_cast<const int16_t*>(p)); break;
    case VT_UI2: std::snprintf(buf, sizeof buf, "%u", *static_cast<const uint16_t*>(p)); break;
    case VT_BOOL: std::snprintf(buf, sizeof buf, "%d", *static_cast<const int16_t*>(p)); break;
    case VT_I4: case VT_INT: case VT_ERROR:
      std::snprintf(buf, sizeof buf, "%d", *static_cast<const int32_t*>(p)); break;
    case VT_UI4: case VT_UINT: std::snprintf(buf, sizeof buf, "%u", *static_cast<const uint32_t*>(p)); break;
    case VT_R4: std::snprintf(buf, sizeof buf, "%.9g", *static_cast<const float*>(p)); break;
    case VT_R8: case VT_DATE: std::snprintf(buf, sizeof buf, "%.17g", *static_cast<const double*>(p)); break;
    case VT_I8: case VT_CY:
      std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(*static_cast<const int64_t*>(p))); break;
    case VT_UI8:
      std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(*static_cast<const uint64_t*>(p)));
      break;
    default: return "?";
  }
  return buf;
}

std::string BstrText(BSTR s) {
  if (!s) return "null";
  std::string out = "\"";
  for (char16_t c : BstrView(s)) {
    if (c >= 32 && c < 127) {
      out += static_cast<char>(c);
    } else {
      char buf[12];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    }
  }
  return out + "\"";
}

std::string ElementText(VARTYPE vt, const void* slot) {
  if (vt == VT_VARIANT) return VariantText(*static_cast<const VARIANT*>(slot));
  if (vt == VT_BSTR) return BstrText(*static_cast<const BSTR*>(slot));
  if (vt == VT_UNKNOWN || vt == VT_DISPATCH) return *static_cast<void* const*>(slot) ? "object" : "null";
  return ScalarText(vt, slot);
}

}  // namespace

std::string VariantText(const VARIANT& v) {
  std::string name = VarTypeName(v.vt);
  if (v.vt & VT_ARRAY) {
    SAFEARRAY* psa = v.parray;
    if (!psa) return name + " null";
    std::string out = name + " ";
    size_t total = 1;
    // Lower bound 1 with 2 elements gives [1..2]; lower bound 0 with no elements gives [0..-1],
    // makes the total 0 and leaves the braces empty.
    for (USHORT d = 0; d < psa->cDims; ++d) {
      out += "[" + std::to_string(psa->rgsabound[d].lLbound) + ".." +
             std::to_string(static_cast<int64_t>(psa->rgsabound[d].lLbound) + psa->rgsabound[d].cElements - 1) + "]";
      total *= psa->rgsabound[d].cElements;
    }
    out += " {";
    for (size_t i = 0; i < total; ++i) {
      if (i) out += ", ";
      out += ElementText(v.vt & VT_TYPEMASK, static_cast<const uint8_t*>(psa->pvData) + i * psa->cbElements);
    }
    return out + "}";
  }
  switch (v.vt) {
    case VT_EMPTY:
    case VT_NULL:
      return name;
    case VT_BSTR:
      return name + " " + BstrText(v.bstrVal);
    case VT_UNKNOWN:
    case VT_DISPATCH:
      return name + (v.punkVal ? " object" : " null");
    default:
      // The union's scalar members start at the same address as llVal, so ScalarText can read
      // whichever one vt names.
      return name + " " + ScalarText(v.vt, &v.llVal);
  }
}

}  // namespace rpc::testing
