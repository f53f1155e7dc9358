/*
 * Turns JSON text, or an already parsed JSON value, into an owned variant. ParseArgument maps the
 * JSON library's exceptions to errors and passes the tree to FromJson, which chooses by JSON type:
 * arrays go to PlainArray and objects to TypedValue, and nested elements lead back to FromJson.
 * Where a type was named, ScalarFromJson fills a raw variant that its caller then attaches to an
 * owner. A depth count and a path such as [1][1] travel down these calls, the first to bound the
 * recursion and the second to prefix messages.
 */
#include "tools/automate/argument_parser.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

#include "platform/automation/safe_array.h"
#include "tools/automate/value_type_name.h"

using nlohmann::json;

namespace {

// The path is empty for the outermost value, so its message stands alone; an element's reads "[2]:
// ...".
Error Invalid(const std::string& where, const std::string& message) {
  return MakeError(E_INVALIDARG, where.empty() ? message : where + ": " + message);
}

// A short rendering of a JSON value for messages; long values are cut. Arrays and objects are
// not rendered, since dumping arbitrarily deep input would recurse without bound.
std::string Shown(const json& value) {
  if (value.is_array()) return "an array";
  if (value.is_object()) return "an object";
  // By default dump throws on a string that is not valid UTF-8, which a value handed straight to
  // VariantFromJson may hold; the replace handler keeps message building from throwing.
  std::string text = value.dump(-1, ' ', false, json::error_handler_t::replace);
  // 37 bytes and three dots make exactly the limit of 40.
  if (text.size() > 40) text = text.substr(0, 37) + "...";
  return text;
}

// The library stores a literal with a fraction or exponent as a float, so 2.0 and 1e2 do not count
// as integers here.
bool IsInteger(const json& value) { return value.is_number_integer(); }  // signed or unsigned

// The integer value of a JSON integer, as a wide signed or unsigned number.
struct WideInteger {
  // Sign and absolute value together cover -2^63 to 2^64 - 1, a span that neither 64-bit integer
  // type holds alone.
  bool negative;
  uint64_t magnitude;
};
WideInteger ToWide(const json& value) {
  if (value.is_number_unsigned()) return {false, value.get<uint64_t>()};
  int64_t v = value.get<int64_t>();
  // Negating INT64_MIN directly would overflow. For v = -2^63, v + 1 negates to 2^63 - 1, and the
  // last 1 is added in unsigned arithmetic, giving 2^63.
  if (v < 0) return {true, static_cast<uint64_t>(-(v + 1)) + 1};
  return {false, static_cast<uint64_t>(v)};
}

// Expects min below zero and max not below it. For I1 the negative limit is -(-128 + 1) + 1 = 128,
// so -128 passes and -129 does not.
bool FitsSigned(WideInteger w, int64_t min, int64_t max) {
  if (w.negative) return w.magnitude <= static_cast<uint64_t>(-(min + 1)) + 1;
  return w.magnitude <= static_cast<uint64_t>(max);
}
bool FitsUnsigned(WideInteger w, uint64_t max) { return !w.negative && w.magnitude <= max; }
// Valid only for a number that passed FitsSigned. Subtracting 1 before the cast lets a magnitude
// of 2^63 come back as INT64_MIN without overflow.
int64_t AsSigned(WideInteger w) {
  return w.negative ? -static_cast<int64_t>(w.magnitude - 1) - 1 : static_cast<int64_t>(w.magnitude);
}

// Writes a scalar of type vt, converted from a plain JSON value, into *out (VT_EMPTY on entry).
Result<void> ScalarFromJson(VARTYPE vt, const json& value, const std::string& where, VARIANT* out) {
  const std::string name = ScalarTypeName(vt);
  auto notInteger = [&] { return Invalid(where, Shown(value) + " is not an integer of type " + name); };
  auto outOfRange = [&] { return Invalid(where, Shown(value) + " is out of the range of " + name); };
  switch (vt) {
    case VT_EMPTY:
    case VT_NULL:
      // TypedValue passes JSON null when "value" is absent, so leaving it out and writing null are
      // the same here.
      if (!value.is_null()) return Invalid(where, name + " takes no value, or null");
      break;
    case VT_I1:
    case VT_I2:
    case VT_I4:
    case VT_INT:
    case VT_I8:
    // ERROR is signed like I4, so a failure code is written as a negative number: 0x80020004 is
    // -2147352572, while 2147614724 is out of range.
    case VT_ERROR: {
      if (!IsInteger(value)) return notInteger();
      WideInteger w = ToWide(value);
      // I4, INT and ERROR all take the 32-bit limits at the end of the chain.
      int64_t min = vt == VT_I1 ? INT8_MIN : vt == VT_I2 ? INT16_MIN : vt == VT_I8 ? INT64_MIN : INT32_MIN;
      int64_t max = vt == VT_I1 ? INT8_MAX : vt == VT_I2 ? INT16_MAX : vt == VT_I8 ? INT64_MAX : INT32_MAX;
      // Must come before the narrowing casts below, which would otherwise wrap 300 to 44 for an
      // I1.
      if (!FitsSigned(w, min, max)) return outOfRange();
      int64_t v = AsSigned(w);
      if (vt == VT_I1) out->cVal = static_cast<int8_t>(v);
      else if (vt == VT_I2) out->iVal = static_cast<int16_t>(v);
      else if (vt == VT_I8) out->llVal = v;
      else out->lVal = static_cast<int32_t>(v);
      break;
    }
    case VT_UI1:
    case VT_UI2:
    case VT_UI4:
    case VT_UINT:
    case VT_UI8: {
      if (!IsInteger(value)) return notInteger();
      WideInteger w = ToWide(value);
      // UI4 and UINT share the final 32-bit limit. A negative number fails FitsUnsigned whatever
      // the limit.
      uint64_t max = vt == VT_UI1 ? UINT8_MAX : vt == VT_UI2 ? UINT16_MAX : vt == VT_UI8 ? UINT64_MAX : UINT32_MAX;
      if (!FitsUnsigned(w, max)) return outOfRange();
      if (vt == VT_UI1) out->bVal = static_cast<uint8_t>(w.magnitude);
      else if (vt == VT_UI2) out->uiVal = static_cast<uint16_t>(w.magnitude);
      else if (vt == VT_UI8) out->ullVal = w.magnitude;
      else out->ulVal = static_cast<uint32_t>(w.magnitude);
      break;
    }
    case VT_R4:
    case VT_R8:
    case VT_DATE:
    case VT_CY: {
      // Integers are accepted too, so an R8 with value 2 becomes 2.0.
      if (!value.is_number()) return Invalid(where, Shown(value) + " is not a number of type " + name);
      double d = value.get<double>();
      if (vt == VT_R4) {
        // Checked on the double, because converting a value beyond float's range is undefined.
        if (std::fabs(d) > std::numeric_limits<float>::max()) return outOfRange();
        out->fltVal = static_cast<float>(d);
      } else if (vt == VT_CY) {
        // Currency counts ten-thousandths; 2^63 is the first value past its range.
        double scaled = std::nearbyint(d * 10000.0);
        // The comparison is negated so that NaN, for which it is false, is refused as well.
        if (!(std::fabs(scaled) < 9223372036854775808.0)) return outOfRange();
        // The value is already rounded to a whole number, so the cast drops nothing: 1.2345
        // becomes 12345.
        out->cyVal.int64 = static_cast<int64_t>(scaled);
      } else {
        out->dblVal = d;  // VT_DATE shares the double
      }
      break;
    }
    case VT_BSTR:
      if (!value.is_string()) return Invalid(where, Shown(value) + " is not a string (type BSTR)");
      out->bstrVal = AllocBstr(Utf8ToWide(value.get_ref<const std::string&>()));
      if (!out->bstrVal) return MakeError(E_OUTOFMEMORY, where + ": out of memory");
      break;
    case VT_BOOL:
      if (!value.is_boolean()) return Invalid(where, Shown(value) + " is not true or false (type BOOL)");
      // VARIANT_TRUE is -1, not 1, so the C++ bool cannot be stored directly.
      out->boolVal = value.get<bool>() ? VARIANT_TRUE : VARIANT_FALSE;
      break;
    default:
      return Invalid(where, "type " + name + " cannot be given as an argument");
  }
  // Set last, once the payload is in place. A failed conversion leaves VT_EMPTY, so callers may
  // drop the variant without clearing it.
  out->vt = vt;
  return {};
}

// Declared ahead because PlainArray and FromJson call each other.
Result<OleVariant> FromJson(const json& value, int depth, const std::string& where);

// Builds a one-dimensional array starting at lbound. VARIANT elements follow the full rules,
// nested arrays and typed objects included; other element types take only scalars. The caller has
// checked that elements is a JSON array.
Result<OleVariant> PlainArray(const json& elements, VARTYPE elementType, LONG lbound, int depth,
                              const std::string& where) {
  // The outermost array has depth 0, so depths 0 to 63 make the 64 permitted levels. Testing
  // before the loop stops the recursion on the way down.
  if (depth >= kMaxArrayNesting)
    return Invalid(where, "arrays are nested deeper than " + std::to_string(kMaxArrayNesting) + " levels");
  // An lbound of 2147483647 with two elements would end at 2147483648 and is refused; an empty
  // array with lbound 5 ends at 4.
  const size_t count = elements.size();
  // The upper bound lbound + count - 1 must be a LONG too.
  if (count > static_cast<size_t>(std::numeric_limits<LONG>::max()) ||
      static_cast<int64_t>(lbound) + static_cast<int64_t>(count) - 1 > std::numeric_limits<LONG>::max())
    return Invalid(where, "the array's upper bound does not fit 32 bits");
  SAFEARRAY* psa = SafeArrayCreateVector(elementType, lbound, static_cast<ULONG>(count));
  if (!psa) return MakeError(E_OUTOFMEMORY, where + ": cannot create the array");
  VARIANT holder;
  VariantInit(&holder);
  holder.vt = static_cast<VARTYPE>(VT_ARRAY | elementType);
  holder.parray = psa;
  // Attached before the loop so that an early return also releases the elements stored so far.
  OleVariant result = OleVariant::Attach(&holder);  // owns the array from here on

  for (size_t i = 0; i < count; ++i) {
    const std::string at = where + "[" + std::to_string(i) + "]";
    const LONG index = lbound + static_cast<LONG>(i);
    HRESULT hr;
    if (elementType == VT_VARIANT) {
      Result<OleVariant> element = FromJson(elements[i], depth + 1, at);
      if (!element) return element.error();
      // SafeArrayPutElement stores a copy, so the element keeps its own contents and frees them
      // when the iteration ends.
      hr = SafeArrayPutElement(psa, &index, &element.value().Raw());
    } else {
      // The element type is already fixed by the array, so even a typed object such as {"vt":
      // "I4", "value": 1} is refused here.
      if (elements[i].is_object() || elements[i].is_array())
        return Invalid(at, "elements of " + ScalarTypeName(elementType) + "[] are plain JSON values");
      VARIANT scalar;
      VariantInit(&scalar);
      Result<void> made = ScalarFromJson(elementType, elements[i], at, &scalar);
      if (!made) return made.error();
      // The array receives its own copy of a BSTR; this owner frees the one made by
      // ScalarFromJson.
      OleVariant owned = OleVariant::Attach(&scalar);
      // A BSTR element is put as the string itself; the others from the value's address, which
      // is the start of the union whatever the member.
      const VARIANT& raw = owned.Raw();
      hr = elementType == VT_BSTR ? SafeArrayPutElement(psa, &index, raw.bstrVal)
                                  : SafeArrayPutElement(psa, &index, &raw.llVal);
    }
    if (FAILED(hr)) return MakeError(hr, at + ": cannot store the element (" + HResultHex(hr) + ")");
  }
  return result;
}

// Reads the object form. A trailing [] on the type name selects PlainArray; any other name goes to
// ScalarFromJson.
Result<OleVariant> TypedValue(const json& object, int depth, const std::string& where) {
  // Unknown keys are looked for first, so a misspelt "valu" is named itself instead of being
  // reported as a missing "value".
  for (const auto& [key, unused] : object.items())
    if (key != "vt" && key != "value" && key != "lbound")
      return Invalid(where, "unknown key \"" + key + "\" in a typed value (keys: vt, value, lbound)");
  auto vtKey = object.find("vt");
  if (vtKey == object.end() || !vtKey->is_string())
    return Invalid(where, "an object argument is a typed value and needs \"vt\" with a type name, "
                          "for example {\"vt\": \"I4\", \"value\": 1}");
  std::string typeName = vtKey->get<std::string>();
  // "I4[]" splits into I4 and the array flag. A bare "[]" is too short to split and is looked up
  // whole as a type name.
  const bool isArray = typeName.size() > 2 && typeName.compare(typeName.size() - 2, 2, "[]") == 0;
  const std::string scalarName = isArray ? typeName.substr(0, typeName.size() - 2) : typeName;
  std::optional<VARTYPE> vt = ScalarTypeFromName(scalarName);
  if (!vt) return Invalid(where, "unknown type \"" + typeName + "\"");
  auto valueKey = object.find("value");
  auto lboundKey = object.find("lbound");

  if (isArray) {
    if (!IsArrayElementType(*vt)) return Invalid(where, "there are no arrays of type " + scalarName);
    if (valueKey == object.end() || !valueKey->is_array())
      return Invalid(where, typeName + " needs \"value\" with a JSON array");
    LONG lbound = 0;
    if (lboundKey != object.end()) {
      // The type test has to precede ToWide, which would throw for a string and silently cut 1.5
      // to 1.
      if (!lboundKey->is_number_integer() ||
          !FitsSigned(ToWide(*lboundKey), std::numeric_limits<LONG>::min(), std::numeric_limits<LONG>::max()))
        return Invalid(where, "\"lbound\" must be a 32-bit integer, not " + Shown(*lboundKey));
      lbound = static_cast<LONG>(AsSigned(ToWide(*lboundKey)));
    }
    // The depth is passed on unchanged: an object adds no level, and deeper values are reached
    // only through PlainArray, which counts them.
    return PlainArray(*valueKey, *vt, lbound, depth, where);
  }

  if (lboundKey != object.end()) return Invalid(where, "\"lbound\" belongs only to array types (" + typeName + "[])");
  if (!IsArgumentType(*vt))
    return Invalid(where, "type " + typeName + " cannot be given as a scalar argument" +
                              (*vt == VT_VARIANT ? "; write the value itself" : ""));
  if (valueKey == object.end() && *vt != VT_EMPTY && *vt != VT_NULL)
    return Invalid(where, typeName + " needs \"value\"");
  VARIANT scalar;
  VariantInit(&scalar);
  // Stands in for an absent "value". Both branches of the conditional below are const lvalues, so
  // no JSON is copied.
  static const json kNull;
  Result<void> made = ScalarFromJson(*vt, valueKey == object.end() ? kNull : *valueKey, where, &scalar);
  if (!made) return made.error();
  return OleVariant::Attach(&scalar);
}

Result<OleVariant> FromJson(const json& value, int depth, const std::string& where) {
  switch (value.type()) {
    case json::value_t::null:
      return OleVariant();
    case json::value_t::boolean:
      return OleVariant(value.get<bool>());
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: {
      WideInteger w = ToWide(value);
      // 2147483648 is one past the limit and becomes an R8. Beyond 2^53 a double may round the
      // digits; the typed I8 and UI8 forms keep them.
      if (FitsSigned(w, INT32_MIN, INT32_MAX)) return OleVariant(static_cast<int32_t>(AsSigned(w)));
      return OleVariant(value.get<double>());
    }
    case json::value_t::number_float:
      return OleVariant(value.get<double>());
    case json::value_t::string:
      return OleVariant(std::u16string_view(Utf8ToWide(value.get_ref<const std::string&>())));
    case json::value_t::array:
      return PlainArray(value, VT_VARIANT, 0, depth, where);
    case json::value_t::object:
      return TypedValue(value, depth, where);
    // Binary and discarded values do not come from parsing text, but a caller of VariantFromJson
    // can pass them.
    default:
      return Invalid(where, "unsupported JSON value");
  }
}

}  // namespace

Result<OleVariant> VariantFromJson(const nlohmann::json& value) { return FromJson(value, 0, ""); }

Result<OleVariant> ParseArgument(std::string_view text) {
  json value;
  try {
    // The whole text must be a single JSON value, so empty text and trailing text as in "[1] 2"
    // both throw.
    value = json::parse(text.begin(), text.end());
  } catch (const json::parse_error& e) {
    // The library's message starts with "[json.exception.parse_error.101] "; the rest says where.
    std::string message = e.what();
    if (auto pos = message.find("] "); pos != std::string::npos) message = message.substr(pos + 2);
    return Invalid("", "not valid JSON: " + message);
  } catch (const json::out_of_range& e) {
    // A number too large for a double (1e400): the library names it in quotes.
    std::string message = e.what();
    // Takes the text between the first two quotes, 1e400 for example; without a pair of quotes the
    // message says "a number".
    auto open = message.find('\'');
    auto close = open == std::string::npos ? open : message.find('\'', open + 1);
    std::string number = close == std::string::npos ? "a number" : message.substr(open + 1, close - open - 1);
    // The literal comes from the input and may have any number of digits.
    if (number.size() > 40) number = number.substr(0, 37) + "...";
    return Invalid("", number + " is out of the range of R8");
  } catch (const json::exception& e) {
    return Invalid("", std::string("not valid JSON: ") + e.what());
  }
  return VariantFromJson(value);
}
