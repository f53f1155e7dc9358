#include "platform/db/code_page.h"

#include <iconv.h>
#include <langinfo.h>

#include <algorithm>
#include <array>
#include <cerrno>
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

}  // namespace

const CodePageInfo* LookupLanguageDriver(uint8_t languageDriver) {
  for (const auto& info : kCodePages)
    if (info.languageDriver == languageDriver) return &info;
  return nullptr;
}

Result<TextCodec> TextCodec::Create(const CodePageInfo& codePage) { return Create(codePage, nl_langinfo(CODESET)); }

Result<TextCodec> TextCodec::Create(const CodePageInfo& codePage, const std::string& processCharset) {
  TextCodec codec;
  codec.codePage_ = &codePage;
  codec.tableToWide_ = iconv_open(kWide, codePage.iconvName);
  codec.wideToTable_ = iconv_open(codePage.iconvName, kWide);
  codec.processToWide_ = iconv_open(kWide, processCharset.c_str());
  codec.wideToProcess_ = iconv_open(processCharset.c_str(), kWide);
  if (!IsOpen(codec.tableToWide_) || !IsOpen(codec.wideToTable_))
    return MakeError(E_FAIL, "Code page " + std::to_string(codePage.codePage) + " is not available on this system");
  if (!IsOpen(codec.processToWide_) || !IsOpen(codec.wideToProcess_))
    return MakeError(E_FAIL, "Character set '" + processCharset + "' is not available on this system");
  // Every code page a table may name keeps ASCII as it is; the shortcut for plain ASCII text is
  // taken only when the process's character set does too.
  std::string printable;
  for (char c = 0x20; c < 0x7F; ++c) printable.push_back(c);
  std::string wide = ConvertAll(codec.processToWide_, printable, 1, kWideQuestionMark);
  codec.asciiCompatible_ = ConvertAll(codec.wideToProcess_, wide, 4, "?") == printable &&
                           wide.size() == printable.size() * 4 && static_cast<unsigned char>(wide[0]) == 0x20;
  return codec;
}

TextCodec::TextCodec(TextCodec&& other) noexcept { *this = std::move(other); }

TextCodec& TextCodec::operator=(TextCodec&& other) noexcept {
  if (this != &other) {
    Reset();
    codePage_ = other.codePage_;
    std::swap(tableToWide_, other.tableToWide_);
    std::swap(wideToProcess_, other.wideToProcess_);
    std::swap(processToWide_, other.processToWide_);
    std::swap(wideToTable_, other.wideToTable_);
    asciiCompatible_ = other.asciiCompatible_;
  }
  return *this;
}

TextCodec::~TextCodec() { Reset(); }

void TextCodec::Reset() {
  for (void** cd : {&tableToWide_, &wideToProcess_, &processToWide_, &wideToTable_}) {
    if (IsOpen(*cd)) iconv_close(AsIconv(*cd));
    *cd = reinterpret_cast<void*>(-1);
  }
}

std::string TextCodec::ToProcess(std::string_view tableBytes) const {
  if (asciiCompatible_ && IsAscii(tableBytes)) return std::string(tableBytes);
  std::string wide = ConvertAll(tableToWide_, tableBytes, 1, kWideQuestionMark);
  return ConvertAll(wideToProcess_, wide, 4, "?");
}

std::string TextCodec::ToTable(std::string_view processText, bool* lossless) const {
  if (lossless) *lossless = true;
  if (asciiCompatible_ && IsAscii(processText)) return std::string(processText);
  std::string wide = ConvertAll(processToWide_, processText, 1, kWideQuestionMark);
  std::string table = ConvertAll(wideToTable_, wide, 4, "?");
  if (lossless) {
    // A '?' that did not come from a '?' of the input marks a character that was replaced.
    size_t inputMarks = 0;
    for (size_t i = 0; i + 3 < wide.size(); i += 4)
      if (std::string_view(wide.data() + i, 4) == kWideQuestionMark) ++inputMarks;
    size_t outputMarks = static_cast<size_t>(std::count(table.begin(), table.end(), '?'));
    size_t sourceMarks = static_cast<size_t>(std::count(processText.begin(), processText.end(), '?'));
    *lossless = outputMarks == sourceMarks && inputMarks == sourceMarks;
  }
  return table;
}
