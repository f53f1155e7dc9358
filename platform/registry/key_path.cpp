/*
 * Checks, splits, joins and compares backslash-separated key paths. ParseKeyPath passes every name
 * through ValidateKeyName, so a parsed path holds only valid, non-empty names. Comparison goes
 * through FoldKeyName, which decodes each character, upper-cases it and encodes it again;
 * StripRootPrefix uses the same comparison. The only shared state is the case locale, created on
 * first use.
 */
#include "platform/registry/key_path.h"

#include <locale.h>
#include <wctype.h>

#include "platform/registry/utf8.h"

using registry_internal::AppendUtf8;
using registry_internal::DecodeUtf8;

namespace {

// The C.UTF-8 locale carries the Unicode case mappings independent of the user's locale, so
// two processes with different LANG settings agree on which names are the same key.
locale_t CaseLocale() {
  // A local static is initialized once even when threads race here. newlocale returns null if the
  // locale is not available, and UpperCase allows for that.
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return locale;
}

// ASCII letters are mapped without the locale, so they fold even when CaseLocale gives null; other
// characters then stay unchanged.
char32_t UpperCase(char32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') ? cp - ('a' - 'A') : cp;
  if (locale_t locale = CaseLocale()) return static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), locale));
  return cp;
}

}  // namespace

Result<void> ValidateKeyName(std::string_view name) {
  if (name.empty()) return MakeError(E_INVALIDARG, "Empty key name");
  size_t pos = 0;
  size_t count = 0;
  while (pos < name.size()) {
    auto cp = DecodeUtf8(name, pos);
    if (!cp) return MakeError(E_INVALIDARG, "Key name is not valid UTF-8");
    if (*cp == '\\') return MakeError(E_INVALIDARG, "Key name contains a backslash");
    if (*cp < 0x20 || *cp == 0x7F) return MakeError(E_INVALIDARG, "Key name contains a control character");
    // Counts decoded characters, not bytes: 255 two-byte characters pass although they take 510
    // bytes.
    if (++count > kMaxKeyNameLength) return MakeError(E_INVALIDARG, "Key name is longer than 255 characters");
  }
  return {};
}

Result<KeyPath> ParseKeyPath(std::string_view path) {
  KeyPath names;
  // Without this return the loop would see one empty name and refuse the root.
  if (path.empty()) return names;
  size_t start = 0;
  while (true) {
    const size_t end = path.find('\\', start);
    const std::string_view name = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (auto valid = ValidateKeyName(name); !valid)
      return MakeError(E_INVALIDARG, "Invalid key path \"" + std::string(path) + "\": " + valid.error().message);
    names.emplace_back(name);
    // Tested after the name is added, so 512 names pass and the 513th is refused.
    if (names.size() > kMaxKeyDepth)
      return MakeError(E_INVALIDARG, "Invalid key path: more than 512 levels");
    if (end == std::string_view::npos) break;
    // For "CLSID\" start becomes 6, the path's length; substr then gives an empty name, which the
    // next round refuses.
    start = end + 1;
  }
  return names;
}

std::string JoinKeyPath(const KeyPath& path) {
  std::string out;
  for (const auto& name : path) {
    // Relies on names being non-empty, since an empty first name would get no separator after it.
    if (!out.empty()) out += '\\';
    out += name;
  }
  return out;
}

std::string FoldKeyName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  size_t pos = 0;
  while (pos < name.size()) {
    if (auto cp = DecodeUtf8(name, pos)) {
      AppendUtf8(out, UpperCase(*cp));
    } else {
      // Invalid bytes never reach a stored name; keep them as they are so folding stays total.
      out += name[pos++];
    }
  }
  return out;
}

bool KeyNamesEqual(std::string_view a, std::string_view b) { return FoldKeyName(a) == FoldKeyName(b); }

std::string_view StripRootPrefix(std::string_view path) {
  for (std::string_view prefix : {kClassesRootName, std::string_view("HKCR")}) {
    if (path.size() < prefix.size() || !KeyNamesEqual(path.substr(0, prefix.size()), prefix)) continue;
    if (path.size() == prefix.size()) return {};
    // The prefix must end at a name boundary: "HKCRX\a" matches "HKCR" but goes on with X, so it
    // is left whole.
    if (path[prefix.size()] == '\\') return path.substr(prefix.size() + 1);
  }
  return path;
}
