// GUID: 128-bit identifiers of classes, interfaces and libraries, with their registry text form
// "{046CB030-4824-11D3-B83F-0040F67455FE}".
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/com/types.h"

struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];

  friend constexpr bool operator==(const GUID& a, const GUID& b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i)
      if (a.Data4[i] != b.Data4[i]) return false;
    return true;
  }
  friend constexpr bool operator<(const GUID& a, const GUID& b) {
    if (a.Data1 != b.Data1) return a.Data1 < b.Data1;
    if (a.Data2 != b.Data2) return a.Data2 < b.Data2;
    if (a.Data3 != b.Data3) return a.Data3 < b.Data3;
    for (int i = 0; i < 8; ++i)
      if (a.Data4[i] != b.Data4[i]) return a.Data4[i] < b.Data4[i];
    return false;
  }
};

using IID = GUID;
using CLSID = GUID;
using REFGUID = const GUID&;
using REFIID = const IID&;
using REFCLSID = const CLSID&;

inline constexpr GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
inline constexpr IID IID_NULL = GUID_NULL;

// Registry form: braces, upper-case hexadecimal, hyphens in the 8-4-4-4-12 places.
std::string GuidToString(const GUID& guid);

// Parses the registry form exactly (braces required, 38 characters, hexadecimal digits of either
// case). Anything else gives nullopt.
std::optional<GUID> GuidFromString(std::string_view text);

// Parses a GUID literal, for constants; aborts on malformed text (a programming error).
GUID GuidLiteral(std::string_view text);

// A fresh random (version 4) GUID, from the kernel's random source: apartment ids and the other
// GUIDs made at run time must not be predictable from ones seen before, nor repeat in a forked
// child.
GUID NewGuid();

// Fills size bytes at out from the kernel's random source (getrandom(2)). Never fails quietly:
// when the kernel gives nothing the process aborts rather than make guessable identifiers.
void KernelRandomBytes(void* out, size_t size);

template <>
struct std::hash<GUID> {
  size_t operator()(const GUID& g) const noexcept;
};
