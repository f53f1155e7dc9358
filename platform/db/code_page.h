// Code pages of dBASE tables: the language-driver byte of a table's header names the 8-bit code
// page its text columns are stored in. TextCodec converts between that code page and the
// process's 8-bit text (the locale's character set, nl_langinfo(CODESET)).
//
// Characters that the target cannot hold become '?', one '?' per character: on writing, a
// character of the process text that the table's code page lacks (and a byte sequence that is not
// valid process text); on reading, a byte that the table's code page leaves undefined and a
// character that the process's character set lacks. Text that is plain ASCII passes unchanged
// without calling iconv.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/com/result.h"

struct CodePageInfo {
  uint8_t languageDriver;  // the header byte at offset 29
  int codePage;            // the Windows code page number, 1252 for "ANSI"
  const char* iconvName;   // the name iconv knows it by
};

// The language-driver byte that new tables carry: Windows ANSI, code page 1252.
inline constexpr uint8_t kDefaultLanguageDriver = 0x03;

// The code page a language-driver byte names; nullptr for a byte the engine does not know.
// Byte 0 (no code page marked, as older programs write) is read as code page 1252.
const CodePageInfo* LookupLanguageDriver(uint8_t languageDriver);

// Converts text between one table's code page and the process's 8-bit text. Holds two iconv
// descriptors: not copyable, and used by one thread at a time (the table's owner).
class TextCodec {
 public:
  static Result<TextCodec> Create(const CodePageInfo& codePage);
  // A codec for an explicit process character set, for tests ("UTF-8", "ISO-8859-1").
  static Result<TextCodec> Create(const CodePageInfo& codePage, const std::string& processCharset);

  TextCodec(TextCodec&& other) noexcept;
  TextCodec& operator=(TextCodec&& other) noexcept;
  TextCodec(const TextCodec&) = delete;
  TextCodec& operator=(const TextCodec&) = delete;
  ~TextCodec();

  // Table bytes to process text.
  std::string ToProcess(std::string_view tableBytes) const;
  // Process text to table bytes. lossless is cleared when some character became '?'.
  std::string ToTable(std::string_view processText, bool* lossless = nullptr) const;

  const CodePageInfo& codePage() const { return *codePage_; }

 private:
  TextCodec() = default;
  void Reset();

  const CodePageInfo* codePage_ = nullptr;
  // Each direction goes through UCS-4 so that a character that does not convert is replaced by
  // exactly one '?' whatever the width of its encoding.
  void* tableToWide_ = reinterpret_cast<void*>(-1);
  void* wideToProcess_ = reinterpret_cast<void*>(-1);
  void* processToWide_ = reinterpret_cast<void*>(-1);
  void* wideToTable_ = reinterpret_cast<void*>(-1);
  bool asciiCompatible_ = false;
};
