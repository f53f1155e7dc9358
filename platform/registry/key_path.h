// Key paths under HKEY_CLASSES_ROOT: key names joined by backslashes, such as
// "CLSID\{046CB035-4824-11D3-B83F-0040F67455FE}\LocalServer32". The empty path names the root.
//
// Key names compare without regard to letter case (every Unicode letter, by its simple upper-case
// mapping) and keep the case they were created with. A name is 1 to 255 characters of UTF-8 with
// no backslash and no control character; a path has at most 512 names. Pure functions, safe on
// any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/com/result.h"

using KeyPath = std::vector<std::string>;

inline constexpr size_t kMaxKeyNameLength = 255;
inline constexpr size_t kMaxKeyDepth = 512;
inline constexpr std::string_view kClassesRootName = "HKEY_CLASSES_ROOT";

// Checks one key name; E_INVALIDARG with a message naming the fault otherwise.
Result<void> ValidateKeyName(std::string_view name);

// Splits and checks a path. "" gives the root (no names); an empty name anywhere else, as in a
// leading, trailing or doubled backslash, is E_INVALIDARG.
Result<KeyPath> ParseKeyPath(std::string_view path);

std::string JoinKeyPath(const KeyPath& path);

// The form two names are compared by: equal folds mean the same key.
std::string FoldKeyName(std::string_view name);
bool KeyNamesEqual(std::string_view a, std::string_view b);

// Removes a leading "HKEY_CLASSES_ROOT\" or "HKCR\" (any letter case), as users write keys;
// "HKEY_CLASSES_ROOT" alone gives the root. Other paths come back unchanged.
std::string_view StripRootPrefix(std::string_view path);
