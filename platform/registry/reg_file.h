// The registry file's text form (documented in docs/registry.md):
//
//   Vantoro Registry Version 1
//
//   [HKEY_CLASSES_ROOT\CLSID\{046CB035-4824-11D3-B83F-0040F67455FE}]
//   @="PartServer Object"
//
// One [key path] header per key, parents before children, subkeys in case-folded order; an
// @="..." line gives the key's default value. Inside the quotes \\ \" \n \r \t and \xHH stand for
// a backslash, a quote, the three control characters and any other byte that is a control
// character or not part of valid UTF-8, so every byte string round-trips and the file stays valid
// UTF-8. Blank lines and lines starting with ";" are ignored. Pure functions, safe on any thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/com/result.h"
#include "platform/registry/key_tree.h"

inline constexpr std::string_view kRegistryFileSignature = "Vantoro Registry Version 1";

// The quoted content of a value line, without the quotes.
std::string EscapeRegString(std::string_view bytes);
// Reverses EscapeRegString; E_INVALIDARG for an unknown escape, a lone backslash, a raw control
// character, a bare quote or invalid UTF-8.
Result<std::string> UnescapeRegString(std::string_view escaped);

// The whole file for a tree: the signature line, then every key except the root.
std::string FormatRegistryText(const KeyTree& tree);
// The same form for one key at path and everything below it (the root gives the whole tree).
std::string FormatRegistrySubtree(const KeyNode& node, const KeyPath& path);

// Parses the file's text. Damage gives REGDB_E_READREGDB with the line number and the fault.
Result<KeyTree> ParseRegistryText(std::string_view text);
