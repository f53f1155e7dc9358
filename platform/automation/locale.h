// Locale identifiers and the user's default locale, taken from the process environment
// (LC_ALL, then LC_NUMERIC, then LANG; "C" when none is set).
#pragma once

#include <string>

#include "platform/com/types.h"

inline constexpr LCID LOCALE_USER_DEFAULT = 0x0400;
inline constexpr LCID LOCALE_SYSTEM_DEFAULT = 0x0800;
inline constexpr LCID LOCALE_INVARIANT = 0x007F;
inline constexpr LCID LOCALE_NEUTRAL = 0x0000;

// Both separators are UTF-8 text; the thousands separator may be empty.
struct NumberFormat {
  std::string decimalSeparator = ".";
  std::string thousandsSeparator;
};

// The number format of lcid: the user's locale for LOCALE_USER_DEFAULT, LOCALE_SYSTEM_DEFAULT and
// 0; the invariant "." for every other identifier. Read from the environment on every call, so a
// test may change LC_ALL between calls.
NumberFormat LocaleNumberFormat(LCID lcid);
