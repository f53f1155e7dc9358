/*
 * Translates between ProgIDs and class identifiers through default values in the user's registry.
 * The UTF-8 functions do the lookup and return a Result; the wide functions check pointers, clear
 * the output, convert the text and reduce an error to its HRESULT. A missing key counts as an
 * unknown ProgID or class, while other registry errors are passed on, so callers can tell the two
 * apart.
 */
#include "platform/registry/prog_id.h"

#include "platform/automation/bstr.h"
#include "platform/registry/registry.h"
#include "platform/registry/registry_error.h"

namespace {

// A view must not be built from a null pointer, so null becomes the empty text;
// CLSIDFromString(nullptr) therefore yields GUID_NULL and S_OK.
std::u16string_view WideView(LPCOLESTR text) {
  return text ? std::u16string_view(text) : std::u16string_view();
}

}  // namespace

Result<CLSID> ClsidFromProgId(std::string_view progId) {
  const Error invalid = RegistryError(CO_E_CLASSSTRING, progId);
  // Refusing backslashes keeps the text a single name, so it cannot reach a deeper key such as
  // "CLSID\{...}".
  if (!ValidateKeyName(progId)) return invalid;
  auto registry = Registry::ForUser();
  if (!registry) return registry.error();
  auto value = registry.value().QueryValue(std::string(progId) + "\\Clsid");
  if (!value) {
    if (value.code() == REGDB_E_KEYMISSING) return invalid;
    return value.error();
  }
  // A Clsid key without a default value is treated like one holding an empty text.
  auto clsid = GuidFromString(value.value().value_or(std::string()));
  if (!clsid) return invalid;
  return *clsid;
}

Result<std::string> ProgIdFromClsid(REFCLSID clsid) {
  auto registry = Registry::ForUser();
  if (!registry) return registry.error();
  const std::string key = "CLSID\\" + GuidToString(clsid) + "\\ProgID";
  auto value = registry.value().QueryValue(key);
  if (!value && value.code() != REGDB_E_KEYMISSING) return value.error();
  // A missing ProgID key, a key without a value and an empty value all mean that the class has no
  // ProgID.
  if (!value || !value.value() || value.value()->empty())
    return RegistryError(REGDB_E_CLASSNOTREG, GuidToString(clsid));
  return *value.value();
}

Result<CLSID> ClsidFromString(std::string_view text) {
  if (text.empty()) return GUID_NULL;
  // The first character decides: text starting with a brace is never tried as a ProgID, so a
  // malformed identifier fails without a registry lookup.
  if (text.front() == '{') {
    if (auto guid = GuidFromString(text)) return *guid;
    return RegistryError(CO_E_CLASSSTRING, text);
  }
  return ClsidFromProgId(text);
}

HRESULT CLSIDFromProgID(LPCOLESTR lpszProgID, CLSID* lpclsid) {
  if (!lpszProgID || !lpclsid) return E_INVALIDARG;
  *lpclsid = GUID_NULL;
  auto clsid = ClsidFromProgId(WideToUtf8(WideView(lpszProgID)));
  if (!clsid) return clsid.code();
  *lpclsid = clsid.value();
  return S_OK;
}

HRESULT CLSIDFromString(LPCOLESTR lpsz, CLSID* pclsid) {
  if (!pclsid) return E_INVALIDARG;
  *pclsid = GUID_NULL;
  auto clsid = ClsidFromString(WideToUtf8(WideView(lpsz)));
  if (!clsid) return clsid.code();
  *pclsid = clsid.value();
  return S_OK;
}

HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* lplpszProgID) {
  if (!lplpszProgID) return E_INVALIDARG;
  *lplpszProgID = nullptr;
  auto progId = ProgIdFromClsid(clsid);
  if (!progId) return progId.code();
  BSTR text = AllocBstr(Utf8ToWide(progId.value()));
  // The output was set to null beforehand, so the caller has nothing to free on this path.
  if (!text) return E_OUTOFMEMORY;
  *lplpszProgID = text;
  return S_OK;
}
