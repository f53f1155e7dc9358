// Code pages of dBASE tables: the language-driver byte of a table's header names the 8-bit code
// page its text columns are stored in; a table whose byte is 0 may name its encoding in a `.cpg`
// file beside it instead (as GDAL and ArcGIS write, UTF-8 among them). TextCodec converts between
// that encoding and UTF-8, the engine's text: the process's locale plays no part, so a server
// started without one stores and reads the same text as one started in the user's session.
//
// Writing refuses text that the table's encoding cannot hold (rather than storing '?'); reading
// turns a byte that the encoding leaves undefined, or a sequence that is not valid UTF-8 in a
// UTF-8 table, into one '?'. Text that is plain ASCII passes unchanged without calling iconv.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/com/result.h"

struct CodePageInfo {
  uint8_t languageDriver;  // the header byte at offset 29 that names it (0 for those only a .cpg names)
  int codePage;            // the Windows code page number: 1252 for "ANSI", 28591 ISO-8859-1, 65001 UTF-8
  const char* iconvName;   // the name iconv knows it by
  bool multiByte() const { return codePage == 65001; }
};

// The language-driver byte that new tables carry: Windows ANSI, code page 1252.
inline constexpr uint8_t kDefaultLanguageDriver = 0x03;

// The code page a language-driver byte names; nullptr for a byte the engine does not know.
// Byte 0 (no code page marked, as older programs write) is read as code page 1252.
const CodePageInfo* LookupLanguageDriver(uint8_t languageDriver);

// The encoding that the text of a `.cpg` file names, in the spellings GDAL and ArcGIS write
// ("UTF-8", "UTF8", "1252", "CP1252", "ANSI 1252", "850", "ISO-8859-1", "88591", ...); letter
// case, blanks, '-' and '_' do not matter. nullptr for a name the engine does not know.
const CodePageInfo* LookupCodePageName(std::string_view name);

// Converts text between one table's encoding and UTF-8. Holds two iconv descriptors: not
// copyable, and used by one thread at a time (the table's owner).
class TextCodec {
 public:
  static Result<TextCodec> Create(const CodePageInfo& codePage);

  TextCodec(TextCodec&& other) noexcept;
  TextCodec& operator=(TextCodec&& other) noexcept;
  TextCodec(const TextCodec&) = delete;
  TextCodec& operator=(const TextCodec&) = delete;
  ~TextCodec();

  // Table bytes to UTF-8.
  std::string ToText(std::string_view tableBytes) const;
  // UTF-8 to table bytes. Fails, naming the text and the code page, when the text holds a
  // character the table's encoding cannot store or is not valid UTF-8.
  Result<std::string> ToTable(std::string_view text) const;
  // The first bytes of encoded (table bytes) that hold at most maxChars whole characters in at
  // most maxBytes bytes: a character of a multi-byte encoding is never cut in half.
  std::string_view Cut(std::string_view encoded, size_t maxChars, size_t maxBytes) const;

  // For a single-byte encoding whose every byte reads as one UTF-16 unit (as every 8-bit code
  // page does) and whose ASCII bytes read as themselves: the unit that each byte reads as, so
  // that Utf8ToWide(ToText(bytes)) is bytes mapped through it one by one. nullptr otherwise
  // (UTF-8). Made at the first call from the conversions themselves.
  const char16_t* Utf16Units() const;

  const CodePageInfo& codePage() const { return *codePage_; }

 private:
  TextCodec() = default;
  void Reset();

  const CodePageInfo* codePage_ = nullptr;
  // Each direction goes through UCS-4 so that a character that does not convert is found (and on
  // reading replaced by exactly one '?') whatever the width of its encoding.
  void* tableToWide_ = reinterpret_cast<void*>(-1);
  void* wideToText_ = reinterpret_cast<void*>(-1);
  void* textToWide_ = reinterpret_cast<void*>(-1);
  void* wideToTable_ = reinterpret_cast<void*>(-1);
  mutable std::unique_ptr<std::array<char16_t, 256>> units_;
  mutable bool unitsMade_ = false;
};
