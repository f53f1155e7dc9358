#include "platform/db/code_page.h"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cctype>
#include <cstring>

namespace {

// Language-driver bytes and the code pages they name, as programs that write dBASE tables use
// them. 0x57 is written by GIS programs for "the ANSI code page"; we read it as 1252.
constexpr std::array<CodePageInfo, 15> kCodePages = {{
    {0x00, 1252, "CP1252"},
    {0x01, 437, "CP437"},
    {0x02, 850, "CP850"},
    {0x03, 1252, "CP1252"},
    {0x57, 1252, "CP1252"},
    {0x64, 852, "CP852"},
    {0x65, 866, "CP866"},
    {0x66, 865, "CP865"},
    {0x67, 861, "CP861"},
    {0x6A, 737, "CP737"},
    {0x6B, 857, "CP857"},
    {0xC8, 1250, "CP1250"},
    {0xC9, 1251, "CP1251"},
    {0xCA, 1254, "CP1254"},
    {0xCB, 1253, "CP1253"},
}};

constexpr const char* kWide = "UTF-32LE";

iconv_t AsIconv(void* p) { return static_cast<iconv_t>(p); }
bool IsOpen(void* p) { return p != reinterpret_cast<void*>(-1); }

// Converts all of in with cd. When the input holds a sequence that does not convert (or is cut
// short), skips inSkip bytes of input and writes replacement instead.
std::string ConvertAll(void* cdp, std::string_view in, size_t inSkip, std::string_view replacement) {
  iconv_t cd = AsIconv(cdp);
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  std::string out;
  out.resize(in.size() * 4 + 16);
  char* inPtr = const_cast<char*>(in.data());
  size_t inLeft = in.size();
  size_t used = 0;
  while (inLeft > 0) {
    char* outPtr = out.data() + used;
    size_t outLeft = out.size() - used;
    size_t rc = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
    used = out.size() - outLeft;
    if (rc != static_cast<size_t>(-1)) break;
    if (errno == E2BIG) {
      out.resize(out.size() * 2 + 16);
      continue;
    }
    // EILSEQ or EINVAL: one character that does not convert, or a truncated sequence.
    size_t skip = std::min(inSkip, inLeft);
    inPtr += skip;
    inLeft -= skip;
    if (out.size() - used < replacement.size()) out.resize(out.size() * 2 + 16);
    std::memcpy(out.data() + used, replacement.data(), replacement.size());
    used += replacement.size();
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  out.resize(used);
  return out;
}

bool IsAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

const std::string_view kWideQuestionMark("\x3F\0\0\0", 4);

// Encodings that only a .cpg file names: a UTF-8 table carries language driver 0.
constexpr std::array<CodePageInfo, 2> kNamedOnly = {{
    {0x00, 65001, "UTF-8"},
    {0x00, 28591, "ISO-8859-1"},
}};

// Converts all of in with cd; false when some sequence does not convert or is cut short.
bool ConvertStrict(void* cdp, std::string_view in, std::string* out) {
  iconv_t cd = AsIconv(cdp);
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  out->assign(in.size() * 4 + 16, '\0');
  char* inPtr = const_cast<char*>(in.data());
  size_t inLeft = in.size();
  size_t used = 0;
  while (inLeft > 0) {
    char* outPtr = out->data() + used;
    size_t outLeft = out->size() - used;
    size_t rc = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
    used = out->size() - outLeft;
    if (rc != static_cast<size_t>(-1)) break;
    if (errno != E2BIG) return false;
    out->resize(out->size() * 2 + 16);
  }
  out->resize(used);
  return true;
}

bool IsUtf8Continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

const CodePageInfo* LookupLanguageDriver(uint8_t languageDriver) {
  for (const auto& info : kCodePages)
    if (info.languageDriver == languageDriver) return &info;
  return nullptr;
}

const CodePageInfo* LookupCodePageName(std::string_view name) {
  std::string key;
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    if (u == ' ' || u == '-' || u == '_' || u == '\t' || u == '\r' || u == '\n' || u >= 0x80) continue;
    key.push_back(static_cast<char>(std::toupper(u)));
  }
  auto byNumber = [](int codePage) -> const CodePageInfo* {
    // Byte 0 is skipped: it is the same 1252 as byte 0x03.
    for (const auto& info : kCodePages)
      if (info.languageDriver != 0 && info.codePage == codePage) return &info;
    for (const auto& info : kNamedOnly)
      if (info.codePage == codePage) return &info;
    return nullptr;
  };
  if (key == "UTF8") return byNumber(65001);
  if (key == "ANSI") return byNumber(1252);
  if (key == "LATIN1" || key == "88591" || key == "ISO88591") return byNumber(28591);
  for (const char* prefix : {"", "CP", "ANSI", "OEM", "IBM", "DOS", "WINDOWS", "MSDOS"}) {
    const std::string_view p(prefix);
    if (key.size() <= p.size() || key.compare(0, p.size(), p) != 0) continue;
    std::string_view digits = std::string_view(key).substr(p.size());
    if (digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string_view::npos) continue;
    return byNumber(std::stoi(std::string(digits)));
  }
  return nullptr;
}

Result<TextCodec> TextCodec::Create(const CodePageInfo& codePage) {
  TextCodec codec;
  codec.codePage_ = &codePage;
  codec.tableToWide_ = iconv_open(kWide, codePage.iconvName);
  codec.wideToTable_ = iconv_open(codePage.iconvName, kWide);
  codec.textToWide_ = iconv_open(kWide, "UTF-8");
  codec.wideToText_ = iconv_open("UTF-8", kWide);
  if (!IsOpen(codec.tableToWide_) || !IsOpen(codec.wideToTable_) || !IsOpen(codec.textToWide_) ||
      !IsOpen(codec.wideToText_))
    return MakeError(E_FAIL, "Code page " + std::to_string(codePage.codePage) + " is not available on this system");
  return codec;
}

TextCodec::TextCodec(TextCodec&& other) noexcept { *this = std::move(other); }

TextCodec& TextCodec::operator=(TextCodec&& other) noexcept {
  if (this != &other) {
    Reset();
    codePage_ = other.codePage_;
    std::swap(tableToWide_, other.tableToWide_);
    std::swap(wideToText_, other.wideToText_);
    std::swap(textToWide_, other.textToWide_);
    std::swap(wideToTable_, other.wideToTable_);
    units_ = std::move(other.units_);
    unitsMade_ = other.unitsMade_;
    other.unitsMade_ = false;
  }
  return *this;
}

TextCodec::~TextCodec() { Reset(); }

void TextCodec::Reset() {
  for (void** cd : {&tableToWide_, &wideToText_, &textToWide_, &wideToTable_}) {
    if (IsOpen(*cd)) iconv_close(AsIconv(*cd));
    *cd = reinterpret_cast<void*>(-1);
  }
}

// Every encoding a table may have keeps ASCII as it is, and so does UTF-8.
std::string TextCodec::ToText(std::string_view tableBytes) const {
  if (IsAscii(tableBytes)) return std::string(tableBytes);
  std::string wide = ConvertAll(tableToWide_, tableBytes, 1, kWideQuestionMark);
  return ConvertAll(wideToText_, wide, 4, "?");
}

namespace {

// The one UTF-16 unit that utf8 spells (one character of the basic plane, no surrogate), or -1.
int OneUtf16Unit(std::string_view utf8) {
  const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
  uint32_t c = 0;
  if (utf8.size() == 1 && p[0] < 0x80) {
    c = p[0];
  } else if (utf8.size() == 2 && (p[0] & 0xE0) == 0xC0 && (p[1] & 0xC0) == 0x80) {
    c = ((p[0] & 0x1Fu) << 6) | (p[1] & 0x3Fu);
    if (c < 0x80) return -1;
  } else if (utf8.size() == 3 && (p[0] & 0xF0) == 0xE0 && (p[1] & 0xC0) == 0x80 && (p[2] & 0xC0) == 0x80) {
    c = ((p[0] & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
    if (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF)) return -1;
  } else {
    return -1;
  }
  return static_cast<int>(c);
}

}  // namespace

const char16_t* TextCodec::Utf16Units() const {
  if (unitsMade_) return units_ ? units_->data() : nullptr;
  unitsMade_ = true;
  if (codePage_->multiByte()) return nullptr;
  auto units = std::make_unique<std::array<char16_t, 256>>();
  // Each byte alone, through the same conversion ToText makes (a byte the code page leaves
  // undefined reads as '?'). A single-byte encoding converts byte by byte, so text converts as
  // its bytes do one at a time, provided ASCII also keeps its value inside converted text (ToText
  // passes text that is all ASCII without converting it).
  for (int b = 0x80; b < 0x100; ++b) {
    const char byte = static_cast<char>(b);
    const int unit = OneUtf16Unit(ConvertAll(wideToText_, ConvertAll(tableToWide_, std::string_view(&byte, 1), 1,
                                                                      kWideQuestionMark),
                                             4, "?"));
    if (unit < 0) return nullptr;
    (*units)[static_cast<size_t>(b)] = static_cast<char16_t>(unit);
  }
  std::string ascii;
  for (int b = 0; b < 0x80; ++b) ascii.push_back(static_cast<char>(b));
  if (ConvertAll(wideToText_, ConvertAll(tableToWide_, ascii, 1, kWideQuestionMark), 4, "?") != ascii) return nullptr;
  for (int b = 0; b < 0x80; ++b) (*units)[static_cast<size_t>(b)] = static_cast<char16_t>(b);
  units_ = std::move(units);
  return units_->data();
}

Result<std::string> TextCodec::ToTable(std::string_view text) const {
  if (IsAscii(text)) return std::string(text);
  std::string wide;
  if (!ConvertStrict(textToWide_, text, &wide))
    return MakeError(E_INVALIDARG, "The text '" + std::string(text) + "' is not valid UTF-8.");
  std::string table;
  if (!ConvertStrict(wideToTable_, wide, &table))
    return MakeError(E_INVALIDARG, "The text '" + std::string(text) + "' holds characters that code page " +
                                       std::to_string(codePage_->codePage) + " cannot store.");
  return table;
}

std::string_view TextCodec::Cut(std::string_view encoded, size_t maxChars, size_t maxBytes) const {
  if (!codePage_->multiByte()) return encoded.substr(0, std::min(maxChars, maxBytes));
  size_t end = 0;
  size_t chars = 0;
  while (end < encoded.size() && chars < maxChars) {
    size_t next = end + 1;
    while (next < encoded.size() && IsUtf8Continuation(encoded[next])) ++next;
    if (next > maxBytes) break;
    end = next;
    ++chars;
  }
  return encoded.substr(0, end);
}
