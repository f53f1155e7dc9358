/*
 * Converts typed text to numbers and doubles back to text. Each Try function does the whole check
 * in one left-to-right scan and answers nullopt on refusal; StrToInt and StrToFloat only turn that
 * nullopt into an EConvertError quoting the input. Doubles pass through a neutral form with a
 * point as separator, and the user's separator is exchanged for it on the way in and put back on
 * the way out.
 */
#include "platform/gui/conversions.h"

#include <clocale>
#include <cmath>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <locale.h>
#include <string>

#include "platform/automation/locale.h"
#include "platform/com/exception.h"

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Gives -1 for a character that is no hexadecimal digit, which TryStrToInt takes as a refusal.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The "C" locale, for turning the checked text into a double whatever the process's locale is.
locale_t CLocale() {
  // Made once on the first call and kept for the life of the process; initialising a function's
  // static is thread-safe.
  static const locale_t c = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
  return c;
}

}  // namespace

std::optional<int32_t> TryStrToInt(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const bool hex = i < text.size() && text[i] == '$';
  if (hex) ++i;
  // Without this a lone "-" or "$" would skip the loop below and come out as 0.
  if (i == text.size()) return std::nullopt;
  // The magnitude is bounded by 2^31 as it grows, so it never overflows.
  const uint64_t limit = negative ? uint64_t{1} << 31 : (uint64_t{1} << 31) - 1;
  uint64_t magnitude = 0;
  for (; i < text.size(); ++i) {
    const int digit = hex ? HexValue(text[i]) : (IsDigit(text[i]) ? text[i] - '0' : -1);
    if (digit < 0) return std::nullopt;
    magnitude = magnitude * (hex ? 16 : 10) + static_cast<uint64_t>(digit);
    // Tested after each digit: the last digit of "2147483648" takes the magnitude from 214748364
    // to 2147483648, one above the positive limit, while "-2147483648" just fits its own.
    if (magnitude > limit) return std::nullopt;
  }
  // Negated in 64 bits, because the magnitude 2147483648 has no positive int32_t to negate.
  return negative ? static_cast<int32_t>(-static_cast<int64_t>(magnitude)) : static_cast<int32_t>(magnitude);
}

int32_t StrToInt(std::string_view text) {
  if (std::optional<int32_t> value = TryStrToInt(text)) return *value;
  throw EConvertError("'" + std::string(text) + "' is not a valid integer value");
}

std::optional<double> TryStrToFloat(std::string_view text) {
  const std::string separator = LocaleNumberFormat(LOCALE_USER_DEFAULT).decimalSeparator;
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  size_t end = text.size();
  while (end > i && text[end - 1] == ' ') --end;

  // The number is rewritten in the "C" form, digit by digit, as it is checked.
  std::string plain;
  if (i < end && (text[i] == '+' || text[i] == '-')) plain += text[i++];
  // Digits on either side of the separator count, so ".5" and "5." pass and "." fails.
  bool digits = false;
  bool point = false;
  while (i < end) {
    if (IsDigit(text[i])) {
      plain += text[i++];
      digits = true;
    } else if (!point && !separator.empty() && text.substr(i, separator.size()) == separator) {
      plain += '.';
      // The separator is a string and may take several bytes, so its whole length is skipped.
      i += separator.size();
      point = true;
    } else {
      break;
    }
  }
  if (!digits) return std::nullopt;
  if (i < end && (text[i] == 'E' || text[i] == 'e')) {
    plain += 'e';
    ++i;
    if (i < end && (text[i] == '+' || text[i] == '-')) plain += text[i++];
    bool exponentDigits = false;
    while (i < end && IsDigit(text[i])) {
      plain += text[i++];
      exponentDigits = true;
    }
    if (!exponentDigits) return std::nullopt;
  }
  // Whatever stopped the scan early is refused here, such as the second point of "1.2.3".
  if (i != end) return std::nullopt;

  errno = 0;
  char* parsedEnd = nullptr;
  const double value = strtod_l(plain.c_str(), &parsedEnd, CLocale());
  if (parsedEnd != plain.c_str() + plain.size()) return std::nullopt;
  // ERANGE can also report a value too small for a double; only an infinite result is refused, so
  // "1E-400" gives 0.
  if (errno == ERANGE && std::isinf(value)) return std::nullopt;
  return value;
}

double StrToFloat(std::string_view text) {
  if (std::optional<double> value = TryStrToFloat(text)) return *value;
  throw EConvertError("'" + std::string(text) + "' is not a valid floating point value");
}

std::string FloatToStr(double value) {
  if (std::isnan(value)) return "NAN";
  if (std::isinf(value)) return value < 0 ? "-INF" : "INF";
  // Also catches -0.0, which would otherwise be written as "-0".
  if (value == 0) return "0";
  char buffer[64];
  // Written as printf's %.15g would in the "C" locale, whatever locale the process uses.
  const auto [last, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 15);
  std::string c(buffer, ec == std::errc() ? last : buffer);
  std::string mantissa = c;
  std::string exponent;
  if (const size_t e = c.find_first_of("eE"); e != std::string::npos) {
    mantissa = c.substr(0, e);
    const char sign = c[e + 1];
    // The exponent has at least two digits, so its leading zeros go but the last digit stays:
    // "1e-05" becomes "E-5", and "1.5e+20" loses its plus and becomes "E20".
    size_t digits = e + 2;
    while (digits + 1 < c.size() && c[digits] == '0') ++digits;
    exponent = std::string("E") + (sign == '-' ? "-" : "") + c.substr(digits);
  }
  const std::string separator = LocaleNumberFormat(LOCALE_USER_DEFAULT).decimalSeparator;
  std::string result;
  for (char ch : mantissa) {
    if (ch == '.')
      result += separator;
    else
      result += ch;
  }
  return result + exponent;
}
