// A Win32-style face on the current user's Registry (registry.h), for code that follows the
// original platform's registration calls: RegCreateKey, RegSetValue, RegQueryValue,
// RegDeleteKey, RegEnumKey and their handles. Text is UTF-8; values are default string values.
//
// A handle names a key path; it does not keep the key alive, and each call reads or writes the
// store afresh, so a key deleted by another process makes later calls on the handle fail with
// ERROR_FILE_NOT_FOUND. Handles from RegCreateKeyA / RegOpenKeyA are owned by the caller and freed
// by RegCloseKey; HKEY_CLASSES_ROOT is predefined and closing it does nothing. A handle may be
// used from any thread, but not closed while another thread uses it.
//
// The C++ interface in registry.h gives the same operations with messages; this layer keeps only
// the codes.
#pragma once

#include <cstdint>

#include "platform/com/types.h"

struct RegKeyHandle;
using HKEY = RegKeyHandle*;

inline HKEY const HKEY_CLASSES_ROOT = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000000u));

inline constexpr DWORD REG_SZ = 1;

inline constexpr LONG ERROR_SUCCESS = 0;
inline constexpr LONG ERROR_FILE_NOT_FOUND = 2;
inline constexpr LONG ERROR_ACCESS_DENIED = 5;  // also: deleting a key that has subkeys
inline constexpr LONG ERROR_INVALID_HANDLE = 6;
inline constexpr LONG ERROR_INVALID_PARAMETER = 87;
inline constexpr LONG ERROR_MORE_DATA = 234;
inline constexpr LONG ERROR_NO_MORE_ITEMS = 259;
inline constexpr LONG ERROR_CANTREAD = 1012;   // the store cannot be read or is damaged
inline constexpr LONG ERROR_CANTWRITE = 1013;  // the store cannot be written

// Opens subKey below key, creating it and the keys above it when missing. A null or empty subKey
// opens key itself.
LONG RegCreateKeyA(HKEY key, const char* subKey, HKEY* result);
// Opens an existing key; ERROR_FILE_NOT_FOUND when it is not there.
LONG RegOpenKeyA(HKEY key, const char* subKey, HKEY* result);
LONG RegCloseKey(HKEY key);
// Sets the default value of subKey (created when missing) to the zero-terminated data; type must
// be REG_SZ. As on the original platform, cbData is not looked at for REG_SZ.
LONG RegSetValueA(HKEY key, const char* subKey, DWORD type, const char* data, DWORD cbData);
// Copies the default value of subKey, zero-terminated, into data. *cbData is the buffer size in
// bytes on entry and the size needed (terminator included) on return; a null data only asks for
// the size, a small buffer gives ERROR_MORE_DATA. A key without a value reads as "".
LONG RegQueryValueA(HKEY key, const char* subKey, char* data, LONG* cbData);
// Deletes subKey; a key that has subkeys is refused with ERROR_ACCESS_DENIED.
LONG RegDeleteKeyA(HKEY key, const char* subKey);
// The name of the index-th subkey (case-insensitive order) into name, cchName characters with the
// terminator; ERROR_NO_MORE_ITEMS past the last one.
LONG RegEnumKeyA(HKEY key, DWORD index, char* name, DWORD cchName);
