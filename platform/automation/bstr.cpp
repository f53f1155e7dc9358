#include "platform/automation/bstr.h"

#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/automation/block_cache.h"

namespace {

// A BSTR points just past a 32-bit byte count and is followed by a 16-bit terminator that the
// count does not include. The block comes from the block cache (block_cache.h), aligned as malloc
// aligns, so the count is aligned too; its size follows from the count, so none is stored.
constexpr size_t kPrefixBytes = sizeof(uint32_t);
constexpr size_t kTerminatorBytes = sizeof(OLECHAR);

uint32_t* PrefixOf(BSTR s) { return reinterpret_cast<uint32_t*>(reinterpret_cast<char*>(s) - kPrefixBytes); }

size_t BlockBytes(size_t bytes) { return kPrefixBytes + bytes + kTerminatorBytes; }

// Allocates a string of `bytes` bytes with its terminator; the characters are left as they are.
BSTR AllocateBytes(size_t bytes) {
  // The byte count must fit the 32-bit prefix.
  if (bytes > std::numeric_limits<uint32_t>::max() - kPrefixBytes - kTerminatorBytes) return nullptr;
  void* block = automation_detail::AllocateBlock(BlockBytes(bytes));
  if (!block) return nullptr;
  *static_cast<uint32_t*>(block) = static_cast<uint32_t>(bytes);
  char* text = static_cast<char*>(block) + kPrefixBytes;
  std::memset(text + bytes, 0, kTerminatorBytes);
  return reinterpret_cast<BSTR>(text);
}

size_t WideLength(LPCOLESTR psz) {
  size_t n = 0;
  while (psz[n] != 0) ++n;
  return n;
}

bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

constexpr char16_t kReplacement = 0xFFFD;

// UTF-16 as iconv names it in the host's byte order.
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr const char* kUtf16Name = "UTF-16LE";
#else
constexpr const char* kUtf16Name = "UTF-16BE";
#endif

bool IsUtf8Name(const std::string& codeset) {
  return strcasecmp(codeset.c_str(), "UTF-8") == 0 || strcasecmp(codeset.c_str(), "UTF8") == 0;
}

std::string EnvOrEmpty(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// The character set of the process's 8-bit text. A program that set its locale (setlocale, as
// QCoreApplication does) gets the character set of that locale. A program that never did runs in
// the "C" locale, whose character set is plain ASCII; for it the locale named by the environment
// (LC_ALL, LC_CTYPE, LANG) decides instead, so that tools without a locale call still read and
// write the user's text. When neither names a usable locale the set is ASCII.
std::string ProcessCodeset() {
  const char* name = setlocale(LC_CTYPE, nullptr);
  if (name && std::strcmp(name, "C") != 0 && std::strcmp(name, "POSIX") != 0) return nl_langinfo(CODESET);

  // newlocale loads locale files, so the answer is kept until the environment changes.
  thread_local std::string cachedKey;
  thread_local std::string cachedCodeset;
  std::string key = EnvOrEmpty("LC_ALL") + '\n' + EnvOrEmpty("LC_CTYPE") + '\n' + EnvOrEmpty("LANG") + '\n' +
                    EnvOrEmpty("LOCPATH");
  if (key == cachedKey && !cachedCodeset.empty()) return cachedCodeset;
  std::string codeset = "ANSI_X3.4-1968";
  if (locale_t loc = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0))) {
    codeset = nl_langinfo_l(CODESET, loc);
    freelocale(loc);
  }
  cachedKey = std::move(key);
  cachedCodeset = codeset;
  return codeset;
}

// One pair of iconv descriptors for the last character set used on this thread.
class Converters {
 public:
  ~Converters() { Close(); }

  // Returns false when iconv does not know the set.
  bool Select(const std::string& codeset) {
    if (codeset == codeset_ && toWide_ != kInvalid) return true;
    Close();
    toWide_ = iconv_open(kUtf16Name, codeset.c_str());
    fromWide_ = iconv_open(codeset.c_str(), kUtf16Name);
    if (toWide_ == kInvalid || fromWide_ == kInvalid) {
      Close();
      return false;
    }
    codeset_ = codeset;
    return true;
  }
  iconv_t toWide() const { return toWide_; }
  iconv_t fromWide() const { return fromWide_; }

 private:
  static inline const iconv_t kInvalid = reinterpret_cast<iconv_t>(-1);
  void Close() {
    if (toWide_ != kInvalid) iconv_close(toWide_);
    if (fromWide_ != kInvalid) iconv_close(fromWide_);
    toWide_ = fromWide_ = kInvalid;
    codeset_.clear();
  }
  std::string codeset_;
  iconv_t toWide_ = kInvalid;
  iconv_t fromWide_ = kInvalid;
};

Converters* ConvertersFor(const std::string& codeset) {
  thread_local Converters converters;
  return converters.Select(codeset) ? &converters : nullptr;
}

// Without iconv support for the set, only ASCII is trusted in either direction.
std::u16string AsciiToWide(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (unsigned char c : text) out.push_back(c < 0x80 ? c : kReplacement);
  return out;
}

std::string WideToAscii(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char16_t c = text[i];
    if (IsHighSurrogate(c) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) ++i;
    out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  }
  return out;
}

std::u16string IconvToWide(iconv_t cd, std::string_view text) {
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  std::u16string out;
  out.resize(text.size() + 8);
  char* in = const_cast<char*>(text.data());
  size_t inLeft = text.size();
  size_t used = 0;  // code units written
  for (;;) {
    char* outPtr = reinterpret_cast<char*>(out.data() + used);
    size_t outLeft = (out.size() - used) * sizeof(char16_t);
    const size_t before = outLeft;
    size_t rc = inLeft ? iconv(cd, &in, &inLeft, &outPtr, &outLeft) : iconv(cd, nullptr, nullptr, &outPtr, &outLeft);
    const int err = errno;
    used += (before - outLeft) / sizeof(char16_t);
    if (rc != static_cast<size_t>(-1)) {
      if (inLeft == 0) break;
      continue;
    }
    if (err == E2BIG) {
      out.resize(out.size() * 2 + 8);
    } else if (err == EILSEQ || err == EINVAL) {
      // A byte that starts no valid character (or an incomplete one at the end) stands for one
      // replacement character; conversion resumes at the next byte.
      if (used == out.size()) out.resize(out.size() * 2 + 8);
      out[used++] = kReplacement;
      ++in;
      --inLeft;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    } else {
      break;
    }
  }
  out.resize(used);
  return out;
}

std::string IconvFromWide(iconv_t cd, std::u16string_view text) {
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  std::string out;
  out.resize(text.size() * 2 + 8);
  char* in = reinterpret_cast<char*>(const_cast<char16_t*>(text.data()));
  size_t inLeft = text.size() * sizeof(char16_t);
  size_t used = 0;
  bool flushed = false;
  for (;;) {
    char* outPtr = out.data() + used;
    size_t outLeft = out.size() - used;
    const size_t before = outLeft;
    size_t rc = inLeft ? iconv(cd, &in, &inLeft, &outPtr, &outLeft) : iconv(cd, nullptr, nullptr, &outPtr, &outLeft);
    const int err = errno;
    used += before - outLeft;
    if (rc != static_cast<size_t>(-1)) {
      if (inLeft == 0) {
        // A stateful set needs its shift state closed once the input is consumed.
        if (flushed) break;
        flushed = true;
      }
      continue;
    }
    if (err == E2BIG) {
      out.resize(out.size() * 2 + 8);
    } else if (err == EILSEQ || err == EINVAL) {
      // A character the set cannot hold, or half a surrogate pair, becomes one '?'.
      const char16_t* unit = reinterpret_cast<const char16_t*>(in);
      size_t units = 1;
      if (inLeft >= 2 * sizeof(char16_t) && IsHighSurrogate(unit[0]) && IsLowSurrogate(unit[1])) units = 2;
      if (used == out.size()) out.resize(out.size() * 2 + 8);
      out[used++] = '?';
      in += units * sizeof(char16_t);
      inLeft -= units * sizeof(char16_t);
    } else {
      break;
    }
  }
  out.resize(used);
  return out;
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// UTF-16 to UTF-8; a surrogate without its partner becomes `unpaired` (U+FFFD, or '?' when the
// caller treats UTF-8 as the 8-bit set and follows its rule for characters it cannot hold).
std::string EncodeUtf8(std::u16string_view text, char32_t unpaired) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char16_t c = text[i];
    if (IsHighSurrogate(c) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
      char32_t cp = 0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      AppendUtf8(out, cp);
      ++i;
    } else if (IsHighSurrogate(c) || IsLowSurrogate(c)) {
      AppendUtf8(out, unpaired);
    } else {
      AppendUtf8(out, c);
    }
  }
  return out;
}

}  // namespace

BSTR SysAllocString(LPCOLESTR psz) {
  if (!psz) return nullptr;
  size_t n = WideLength(psz);
  if (n > std::numeric_limits<UINT>::max()) return nullptr;
  return SysAllocStringLen(psz, static_cast<UINT>(n));
}

BSTR SysAllocStringLen(const OLECHAR* strIn, UINT ui) {
  BSTR s = AllocateBytes(static_cast<size_t>(ui) * sizeof(OLECHAR));
  if (!s) return nullptr;
  if (strIn)
    std::memcpy(s, strIn, static_cast<size_t>(ui) * sizeof(OLECHAR));
  else
    std::memset(s, 0, static_cast<size_t>(ui) * sizeof(OLECHAR));
  return s;
}

BSTR SysAllocStringByteLen(const char* psz, UINT len) {
  BSTR s = AllocateBytes(len);
  if (!s) return nullptr;
  if (psz)
    std::memcpy(s, psz, len);
  else
    std::memset(s, 0, len);
  return s;
}

void SysFreeString(BSTR bstrString) {
  if (bstrString) automation_detail::FreeBlock(PrefixOf(bstrString), BlockBytes(*PrefixOf(bstrString)));
}

BOOL SysReAllocString(BSTR* pbstr, LPCOLESTR psz) {
  if (!pbstr) return 0;
  BSTR fresh = SysAllocString(psz);
  if (psz && !fresh) return 0;
  SysFreeString(*pbstr);
  *pbstr = fresh;
  return 1;
}

BSTR AllocBstr(std::u16string_view text) {
  if (text.size() > std::numeric_limits<UINT>::max()) return nullptr;
  return SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
}

std::u16string_view BstrView(BSTR bstr) { return bstr ? std::u16string_view(bstr, SysStringLen(bstr)) : std::u16string_view(); }

std::u16string AnsiToWide(std::string_view text) {
  if (text.empty()) return {};
  const std::string codeset = ProcessCodeset();
  if (IsUtf8Name(codeset)) return Utf8ToWide(text);
  if (Converters* c = ConvertersFor(codeset)) return IconvToWide(c->toWide(), text);
  return AsciiToWide(text);
}

std::string WideToAnsi(std::u16string_view text) {
  if (text.empty()) return {};
  const std::string codeset = ProcessCodeset();
  if (IsUtf8Name(codeset)) return EncodeUtf8(text, U'?');
  if (Converters* c = ConvertersFor(codeset)) return IconvFromWide(c->fromWide(), text);
  return WideToAscii(text);
}

BSTR AnsiToBstr(std::string_view text) { return AllocBstr(AnsiToWide(text)); }

std::string BstrToAnsi(BSTR bstr) { return WideToAnsi(BstrView(bstr)); }

std::u16string Utf8ToWide(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    unsigned char b = p[i];
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    }
    // Decode one sequence; anything that is not the shortest form of a scalar value is one
    // replacement character per byte, resuming at the next byte.
    size_t len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2, cp = b & 0x1F, min = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3, cp = b & 0x0F, min = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4, cp = b & 0x07, min = 0x10000;
    }
    bool ok = len != 0 && i + len <= n;
    for (size_t k = 1; ok && k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (!ok) {
      out.push_back(kReplacement);
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return out;
}

std::string WideToUtf8(std::u16string_view text) { return EncodeUtf8(text, U'\uFFFD'); }
