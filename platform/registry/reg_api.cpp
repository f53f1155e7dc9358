/*
 * Provides registry calls in the Win32 style on top of Registry. A handle is only a heap-allocated
 * path, with no file or lock held behind it. The calls that work on keys combine handle and subkey
 * into a full path, obtain the user's registry afresh and translate its HRESULT into a Win32 code.
 * A handle from RegCreateKeyA or RegOpenKeyA belongs to the caller until RegCloseKey frees it.
 */
#include "platform/registry/reg_api.h"

#include <cstring>
#include <new>
#include <string>

#include "platform/registry/registry.h"

// Holds the path from the root and not the key itself, so the handle stays usable memory after its
// key is deleted, and each use looks the path up again.
struct RegKeyHandle {
  std::string path;
};

namespace {

LONG ToWin32(HRESULT hr) {
  switch (hr) {
    case S_OK: return ERROR_SUCCESS;
    case REGDB_E_KEYMISSING: return ERROR_FILE_NOT_FOUND;
    case E_ACCESSDENIED: return ERROR_ACCESS_DENIED;
    case E_INVALIDARG: return ERROR_INVALID_PARAMETER;
    case REGDB_E_WRITEREGDB: return ERROR_CANTWRITE;
    // Every code not listed above, REGDB_E_READREGDB among them, is reported as a read failure.
    default: return ERROR_CANTREAD;
  }
}

// The full path of subKey below key, or nothing for a null handle.
bool Resolve(HKEY key, const char* subKey, std::string* path) {
  // The predefined root handle stands for the empty path and is not dereferenced; other handles
  // must come from NewHandle and still be open.
  if (!key) return false;
  *path = key == HKEY_CLASSES_ROOT ? std::string() : key->path;
  // A null or empty subKey means the key itself. The separator is left out below the root because
  // a leading backslash would make the path invalid: root and "CLSID" give "CLSID", and that
  // handle with "x" gives "CLSID\x".
  if (subKey && *subKey) {
    if (!path->empty()) *path += '\\';
    *path += subKey;
  }
  return true;
}

LONG NewHandle(std::string path, HKEY* result) {
  *result = new (std::nothrow) RegKeyHandle{std::move(path)};
  return *result ? ERROR_SUCCESS : ERROR_CANTREAD;
}

}  // namespace

LONG RegCreateKeyA(HKEY key, const char* subKey, HKEY* result) {
  std::string path;
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  if (!Resolve(key, subKey, &path)) return ERROR_INVALID_HANDLE;
  auto registry = Registry::ForUser();
  if (!registry) return ToWin32(registry.code());
  if (auto made = registry.value().CreateKey(path); !made) return ToWin32(made.code());
  return NewHandle(std::move(path), result);
}

LONG RegOpenKeyA(HKEY key, const char* subKey, HKEY* result) {
  std::string path;
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  if (!Resolve(key, subKey, &path)) return ERROR_INVALID_HANDLE;
  auto registry = Registry::ForUser();
  if (!registry) return ToWin32(registry.code());
  auto exists = registry.value().KeyExists(path);
  if (!exists) return ToWin32(exists.code());
  // A failed check and an absent key are kept apart: the first returned its own code above.
  if (!exists.value()) return ERROR_FILE_NOT_FOUND;
  return NewHandle(std::move(path), result);
}

LONG RegCloseKey(HKEY key) {
  if (!key) return ERROR_INVALID_HANDLE;
  // The root handle was not allocated by NewHandle, so closing it succeeds without freeing
  // anything.
  if (key != HKEY_CLASSES_ROOT) delete key;
  return ERROR_SUCCESS;
}

LONG RegSetValueA(HKEY key, const char* subKey, DWORD type, const char* data, DWORD cbData) {
  std::string path;
  if (type != REG_SZ || !data) return ERROR_INVALID_PARAMETER;
  if (!Resolve(key, subKey, &path)) return ERROR_INVALID_HANDLE;
  auto registry = Registry::ForUser();
  if (!registry) return ToWin32(registry.code());
  // The text runs up to the terminating zero of data, so data must be terminated; cbData does not
  // affect the length.
  return ToWin32(registry.value().SetValue(path, data).code());
}

LONG RegQueryValueA(HKEY key, const char* subKey, char* data, LONG* cbData) {
  std::string path;
  // cbData may be null only together with data; the call then just tells whether the value can be
  // read.
  if (data && !cbData) return ERROR_INVALID_PARAMETER;
  if (!Resolve(key, subKey, &path)) return ERROR_INVALID_HANDLE;
  auto registry = Registry::ForUser();
  if (!registry) return ToWin32(registry.code());
  auto value = registry.value().QueryValue(path);
  if (!value) return ToWin32(value.code());
  const std::string text = value.value().value_or(std::string());
  // The terminator ends the string for the caller, so a value is cut at an embedded zero byte.
  const size_t length = strnlen(text.c_str(), text.size());
  const LONG needed = static_cast<LONG>(length + 1);
  // The capacity must be read before cbData is overwritten with the needed size. For "abc" needed
  // is 4: a buffer of 3 gets ERROR_MORE_DATA with cbData set to 4 and data untouched, and a null
  // data gets the size alone.
  const LONG available = cbData ? *cbData : 0;
  if (cbData) *cbData = needed;
  if (!data) return ERROR_SUCCESS;
  if (available < needed) return ERROR_MORE_DATA;
  std::memcpy(data, text.c_str(), length + 1);
  return ERROR_SUCCESS;
}

LONG RegDeleteKeyA(HKEY key, const char* subKey) {
  std::string path;
  // With a null or empty subKey the handle's own key is the one to delete; the handle must still
  // be closed afterwards.
  if (!Resolve(key, subKey, &path)) return ERROR_INVALID_HANDLE;
  auto registry = Registry::ForUser();
  if (!registry) return ToWin32(registry.code());
  return ToWin32(registry.value().DeleteKey(path).code());
}

LONG RegEnumKeyA(HKEY key, DWORD index, char* name, DWORD cchName) {
  std::string path;
  if (!name) return ERROR_INVALID_PARAMETER;
  if (!Resolve(key, nullptr, &path)) return ERROR_INVALID_HANDLE;
  auto registry = Registry::ForUser();
  if (!registry) return ToWin32(registry.code());
  // The list is fetched anew on each call, so index refers to the subkeys of that moment; deleting
  // keys while counting upwards can skip some.
  auto names = registry.value().EnumKeys(path);
  if (!names) return ToWin32(names.code());
  if (index >= names.value().size()) return ERROR_NO_MORE_ITEMS;
  const std::string& found = names.value()[index];
  // The size counts UTF-8 bytes plus the terminator, so "CLSID" needs cchName of at least 6.
  if (cchName < found.size() + 1) return ERROR_MORE_DATA;
  std::memcpy(name, found.c_str(), found.size() + 1);
  return ERROR_SUCCESS;
}
