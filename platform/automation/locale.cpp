#include "platform/automation/locale.h"

#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <strings.h>

#include <cstdlib>

namespace {

std::string EnvOrEmpty(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// The locale name that decides the user's number format: the first of LC_ALL, LC_NUMERIC and
// LANG that is set and not empty.
std::string UserNumericLocaleName() {
  for (const char* name : {"LC_ALL", "LC_NUMERIC", "LANG"}) {
    std::string value = EnvOrEmpty(name);
    if (!value.empty()) return value;
  }
  return "C";
}

// Text of a locale item, converted from that locale's own character set to UTF-8. A separator
// that does not convert is left out rather than guessed.
std::string ItemAsUtf8(nl_item item, locale_t loc, const std::string& codeset) {
  std::string raw = nl_langinfo_l(item, loc);
  bool ascii = true;
  for (unsigned char c : raw) ascii = ascii && c < 0x80;
  if (ascii || strcasecmp(codeset.c_str(), "UTF-8") == 0) return raw;
  iconv_t cd = iconv_open("UTF-8", codeset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return {};
  std::string out(raw.size() * 4 + 4, '\0');
  char* in = raw.data();
  size_t inLeft = raw.size();
  char* outPtr = out.data();
  size_t outLeft = out.size();
  const bool ok = iconv(cd, &in, &inLeft, &outPtr, &outLeft) != static_cast<size_t>(-1);
  iconv_close(cd);
  if (!ok) return {};
  out.resize(out.size() - outLeft);
  return out;
}

}  // namespace

NumberFormat LocaleNumberFormat(LCID lcid) {
  if (lcid != LOCALE_USER_DEFAULT && lcid != LOCALE_SYSTEM_DEFAULT && lcid != LOCALE_NEUTRAL) return {};

  // Loading a locale reads files, so the last answer is kept for as long as the environment
  // names the same locale (and the same locale directory).
  thread_local std::string cachedKey;
  thread_local NumberFormat cachedFormat;
  const std::string name = UserNumericLocaleName();
  std::string key = name + '\n' + EnvOrEmpty("LOCPATH");
  if (key == cachedKey) return cachedFormat;

  NumberFormat format;
  // A name that no installed locale matches leaves the "C" format in force.
  if (locale_t loc = newlocale(LC_NUMERIC_MASK | LC_CTYPE_MASK, name.c_str(), static_cast<locale_t>(0))) {
    const std::string codeset = nl_langinfo_l(CODESET, loc);
    std::string radix = ItemAsUtf8(RADIXCHAR, loc, codeset);
    if (!radix.empty()) format.decimalSeparator = radix;
    format.thousandsSeparator = ItemAsUtf8(THOUSEP, loc, codeset);
    freelocale(loc);
  }
  cachedKey = std::move(key);
  cachedFormat = format;
  return format;
}
