// BSTR: automation strings. UTF-16, length-prefixed (a 32-bit byte count stands before the
// characters) and zero-terminated; a null BSTR is the empty string.
//
// The process's 8-bit text is text in the locale's character set (nl_langinfo(CODESET) after
// setlocale from LC_ALL / LC_CTYPE / LANG). Conversion rules are in docs/text-and-conversions.md.
#pragma once

#include <cstring>
#include <string>
#include <string_view>

#include "platform/com/types.h"

using BSTR = OLECHAR*;

BSTR SysAllocString(LPCOLESTR psz);
// Without a source (null), the characters of a new string are zeroed.
BSTR SysAllocStringLen(const OLECHAR* strIn, UINT ui);
// A string of len bytes copied from psz, which need not be aligned (bytes off the wire); an odd
// len leaves half a code unit, which SysStringLen does not count.
BSTR SysAllocStringByteLen(const char* psz, UINT len);
void SysFreeString(BSTR bstrString);
// The byte count stands in the 32 bits just before the characters.
inline UINT SysStringByteLen(BSTR bstr) {
  if (!bstr) return 0;
  uint32_t bytes;
  std::memcpy(&bytes, reinterpret_cast<const char*>(bstr) - sizeof(uint32_t), sizeof bytes);
  return bytes;
}
inline UINT SysStringLen(BSTR pbstr) { return SysStringByteLen(pbstr) / sizeof(OLECHAR); }
// Replaces *pbstr with a copy of psz; frees the old string. Returns false when out of memory.
BOOL SysReAllocString(BSTR* pbstr, LPCOLESTR psz);

// Conversions between BSTRs, UTF-16 strings and the process's 8-bit text.
BSTR AllocBstr(std::u16string_view text);
std::u16string_view BstrView(BSTR bstr);
// 8-bit text to UTF-16. Byte sequences that are not valid in the character set become U+FFFD.
std::u16string AnsiToWide(std::string_view text);
// UTF-16 to 8-bit text. Characters the character set cannot hold become '?'.
std::string WideToAnsi(std::u16string_view text);
BSTR AnsiToBstr(std::string_view text);
std::string BstrToAnsi(BSTR bstr);

// UTF-8 to and from UTF-16, independent of the locale (for JSON, files and the wire).
std::u16string Utf8ToWide(std::string_view text);
std::string WideToUtf8(std::u16string_view text);

// Owns one BSTR; frees it on destruction.
class BStr {
 public:
  BStr() = default;
  explicit BStr(std::u16string_view text) : s_(AllocBstr(text)) {}
  BStr(const BStr& other)
      : s_(other.s_ ? SysAllocStringByteLen(reinterpret_cast<const char*>(other.s_), SysStringByteLen(other.s_))
                    : nullptr) {}
  BStr(BStr&& other) noexcept : s_(other.s_) { other.s_ = nullptr; }
  BStr& operator=(BStr other) noexcept {
    std::swap(s_, other.s_);
    return *this;
  }
  ~BStr() { SysFreeString(s_); }

  static BStr Attach(BSTR s) {
    BStr b;
    b.s_ = s;
    return b;
  }
  static BStr FromAnsi(std::string_view text) { return Attach(AnsiToBstr(text)); }
  [[nodiscard]] BSTR Detach() {
    BSTR s = s_;
    s_ = nullptr;
    return s;
  }
  BSTR get() const { return s_; }
  BSTR* put() {
    SysFreeString(s_);
    s_ = nullptr;
    return &s_;
  }
  std::u16string_view view() const { return BstrView(s_); }
  std::string ansi() const { return BstrToAnsi(s_); }
  UINT length() const { return SysStringLen(s_); }

 private:
  BSTR s_ = nullptr;
};
