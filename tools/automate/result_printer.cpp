/*
 * Converts a variant to JSON by recursion: ScalarToJson handles single values and hands arrays to
 * ArrayToJson, which calls back for each element. The depth passed between them counts nested
 * arrays and bounds the recursion. The form decides whether a value is wrapped with its type name.
 * The first element that cannot be converted ends the whole conversion with its error.
 */
#include "tools/automate/result_printer.h"

#include <functional>
#include <vector>

#include "platform/automation/ole_variant.h"
#include "platform/automation/safe_array.h"
#include "tools/automate/event_sink.h"
#include "tools/automate/value_type_name.h"

using json = nlohmann::ordered_json;

namespace {

std::string TypeName(VARTYPE vt) {
  std::string name = ScalarTypeName(vt);
  return name.empty() ? VarTypeName(vt) : name;
}

json Typed(VARTYPE vt, json value, ValueForm form) {
  if (form == ValueForm::kPlain) return value;
  return json{{"vt", TypeName(vt)}, {"value", std::move(value)}};
}

// The JSON value of a scalar of type vt stored at the union of v.
Result<json> ScalarToJson(const VARIANT& v, ValueForm form, int depth);

Result<json> ArrayToJson(SAFEARRAY* psa, VARTYPE elementType, ValueForm form, int depth) {
  const std::string typeName = TypeName(elementType) + "[]";
  // A null array keeps its element type in the typed form but has no "lbound", as there are no
  // bounds to read.
  if (!psa) return form == ValueForm::kPlain ? json(nullptr) : json{{"vt", typeName}, {"value", nullptr}};
  // The outermost array has depth 0, so 256 nested arrays pass and the 257th is refused.
  if (depth >= kMaxResultNesting)
    return MakeError(E_INVALIDARG, "the result's arrays are nested deeper than " + std::to_string(kMaxResultNesting));
  const UINT dims = SafeArrayGetDim(psa);
  if (dims == 0) return MakeError(E_INVALIDARG, "the result holds an array without dimensions");
  std::vector<LONG> low(dims), high(dims);
  for (UINT d = 0; d < dims; ++d) {
    // The SafeArray functions number dimensions from 1, the vectors from 0.
    if (FAILED(SafeArrayGetLBound(psa, d + 1, &low[d])) || FAILED(SafeArrayGetUBound(psa, d + 1, &high[d])))
      return MakeError(E_INVALIDARG, "the result holds a damaged array");
  }

  // Dimension 1 is the outermost JSON array, so value[i][j] is the element (low1 + i, low2 + j).
  std::vector<LONG> index(dims);
  // Each call fixes one position of the shared index and recurses until the last dimension, where
  // elements are read. With bounds 1..2 and 0..2 it visits (1,0), (1,1), (1,2), (2,0) and so on,
  // giving two lists of three. An upper bound below the lower one gives an empty list. It is a
  // std::function so that the lambda can call itself.
  std::function<Result<json>(UINT)> level = [&](UINT d) -> Result<json> {
    json out = json::array();
    for (LONG i = low[d]; i <= high[d]; ++i) {
      index[d] = i;
      if (d + 1 < dims) {
        Result<json> inner = level(d + 1);
        if (!inner) return inner.error();
        out.push_back(std::move(inner.value()));
        continue;
      }
      VARIANT element;
      VariantInit(&element);
      HRESULT hr;
      if (elementType == VT_VARIANT) {
        hr = SafeArrayGetElement(psa, index.data(), &element);
      } else {
        hr = SafeArrayGetElement(psa, index.data(), &element.llVal);
        // The element was written straight into the union, so its type is added by hand, and only
        // after a successful read; until then the variant stays empty.
        if (SUCCEEDED(hr)) element.vt = elementType;
      }
      if (FAILED(hr)) return MakeError(hr, "cannot read an element of the result (" + HResultHex(hr) + ")");
      // The element read is a copy with its own string, array or reference; owned releases it at
      // the end of each pass.
      OleVariant owned = OleVariant::Attach(&element);
      // Elements of a VARIANT array carry their own types; those of a typed array are known
      // from the array, so they print plain in either form.
      Result<json> value = ScalarToJson(owned.Raw(), elementType == VT_VARIANT ? form : ValueForm::kPlain, depth + 1);
      if (!value) return value.error();
      out.push_back(std::move(value.value()));
    }
    return out;
  };
  Result<json> values = level(0);
  if (!values) return values.error();
  if (form == ValueForm::kPlain) return std::move(values.value());
  // One dimension prints its bound as a number, several as a list in dimension order, such as
  // [1,0].
  json lbound = low[0];
  if (dims > 1) lbound = json(low);
  return json{{"vt", typeName}, {"lbound", lbound}, {"value", std::move(values.value())}};
}

Result<json> ScalarToJson(const VARIANT& v, ValueForm form, int depth) {
  if (v.vt & VT_BYREF) {
    VARIANT direct;
    VariantInit(&direct);
    if (FAILED(VariantCopyInd(&direct, &v))) return MakeError(E_INVALIDARG, "the result holds a bad reference");
    OleVariant owned = OleVariant::Attach(&direct);
    // The depth is passed on unchanged, since following a reference adds no array level. The copy
    // carries no VT_BYREF, so this recurses once.
    return ScalarToJson(owned.Raw(), form, depth);
  }
  if (v.vt & VT_ARRAY) return ArrayToJson(v.parray, static_cast<VARTYPE>(v.vt & VT_TYPEMASK), form, depth);
  switch (v.vt) {
    case VT_EMPTY:
    case VT_NULL:
      // The type name says everything about these two, so the typed form has no "value".
      return form == ValueForm::kPlain ? json(nullptr) : json{{"vt", TypeName(v.vt)}};
    case VT_I1: return Typed(v.vt, v.cVal, form);
    case VT_UI1: return Typed(v.vt, v.bVal, form);
    case VT_I2: return Typed(v.vt, v.iVal, form);
    case VT_UI2: return Typed(v.vt, v.uiVal, form);
    case VT_I4:
    case VT_INT:
    case VT_ERROR: return Typed(v.vt, v.lVal, form);
    case VT_UI4:
    case VT_UINT: return Typed(v.vt, v.ulVal, form);
    case VT_I8: return Typed(v.vt, v.llVal, form);
    case VT_UI8: return Typed(v.vt, v.ullVal, form);
    case VT_R4: return Typed(v.vt, static_cast<double>(v.fltVal), form);
    case VT_R8:
    case VT_DATE: return Typed(v.vt, v.dblVal, form);
    // Currency is an integer scaled by 10000: 12345 prints as 1.2345.
    case VT_CY: return Typed(v.vt, static_cast<double>(v.cyVal.int64) / 10000.0, form);
    case VT_BOOL: return Typed(v.vt, v.boolVal != VARIANT_FALSE, form);
    case VT_BSTR: return Typed(v.vt, WideToUtf8(BstrView(v.bstrVal)), form);
    case VT_DECIMAL: {
      VARIANT real;
      VariantInit(&real);
      // Decimals go through a double and may lose digits; one that cannot be converted prints as
      // null rather than failing the result.
      if (FAILED(VariantChangeType(&real, &v, 0, VT_R8))) return Typed(v.vt, nullptr, form);
      return Typed(v.vt, real.dblVal, form);
    }
    case VT_DISPATCH:
    case VT_UNKNOWN:
      // An object has no JSON form; its presence (or a null reference) is what can be shown.
      if (!v.punkVal) return json{{"vt", TypeName(v.vt)}, {"value", nullptr}};
      return json{{"vt", TypeName(v.vt)}};
    default:
      return json{{"vt", TypeName(v.vt)}};
  }
}

}  // namespace

Result<json> VariantToJson(const VARIANT& value, ValueForm form) { return ScalarToJson(value, form, 0); }

Result<json> EventToJson(const Event& event, ValueForm form) {
  json args = json::array();
  for (const OleVariant& arg : event.args) {
    Result<json> value = VariantToJson(arg.Raw(), form);
    if (!value) return value.error();
    args.push_back(std::move(value.value()));
  }
  json line;
  line["event"] = event.name ? json(*event.name) : json(nullptr);
  line["dispid"] = event.dispid;
  line["args"] = std::move(args);
  return line;
}

// An indent of -1 keeps the text on one line, and the replace handler substitutes invalid UTF-8
// where dump would otherwise throw.
std::string JsonLine(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }
