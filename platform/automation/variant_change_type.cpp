// VariantChangeTypeEx: conversions between the automation value types. Every rule here is listed
// in docs/text-and-conversions.md; change that table together with the code.
#include <cerrno>
#include <charconv>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/automation/dispatch.h"
#include "platform/automation/locale.h"
#include "platform/automation/safe_array.h"
#include "platform/automation/variant.h"

namespace {

using Int = __int128;  // wide enough for every integer type and the checks around them

// The source value, reduced to the few kinds the conversion rules distinguish.
enum class Kind { Empty, Null, Integer, Real, Currency, Date, Bool, String, Error, Object };

struct Value {
  Kind kind = Kind::Empty;
  Int integer = 0;
  double real = 0;      // Real and Date
  bool single = false;  // a Real that was a VT_R4
  int64_t currency = 0;
  bool boolean = false;
  std::u16string_view text;
  SCODE scode = 0;
  IUnknown* object = nullptr;
  VARTYPE objectType = VT_EMPTY;
};

HRESULT Classify(const VARIANT& v, Value* out) {
  switch (v.vt) {
    case VT_EMPTY: out->kind = Kind::Empty; break;
    case VT_NULL: out->kind = Kind::Null; break;
    case VT_I1: out->kind = Kind::Integer, out->integer = v.cVal; break;
    case VT_I2: out->kind = Kind::Integer, out->integer = v.iVal; break;
    case VT_I4: out->kind = Kind::Integer, out->integer = v.lVal; break;
    case VT_INT: out->kind = Kind::Integer, out->integer = v.intVal; break;
    case VT_I8: out->kind = Kind::Integer, out->integer = v.llVal; break;
    case VT_UI1: out->kind = Kind::Integer, out->integer = v.bVal; break;
    case VT_UI2: out->kind = Kind::Integer, out->integer = v.uiVal; break;
    case VT_UI4: out->kind = Kind::Integer, out->integer = v.ulVal; break;
    case VT_UINT: out->kind = Kind::Integer, out->integer = v.uintVal; break;
    case VT_UI8: out->kind = Kind::Integer, out->integer = v.ullVal; break;
    case VT_R4: out->kind = Kind::Real, out->real = v.fltVal, out->single = true; break;
    case VT_R8: out->kind = Kind::Real, out->real = v.dblVal; break;
    case VT_CY: out->kind = Kind::Currency, out->currency = v.cyVal.int64; break;
    case VT_DATE: out->kind = Kind::Date, out->real = v.date; break;
    case VT_BOOL: out->kind = Kind::Bool, out->boolean = v.boolVal != 0; break;
    case VT_BSTR: out->kind = Kind::String, out->text = BstrView(v.bstrVal); break;
    case VT_ERROR: out->kind = Kind::Error, out->scode = v.scode; break;
    case VT_DISPATCH:
    case VT_UNKNOWN: out->kind = Kind::Object, out->object = v.punkVal, out->objectType = v.vt; break;
    default: return DISP_E_BADVARTYPE;
  }
  return S_OK;
}

bool IsTargetScalar(VARTYPE vt) {
  switch (vt) {
    case VT_EMPTY: case VT_NULL: case VT_I1: case VT_I2: case VT_I4: case VT_INT: case VT_I8:
    case VT_UI1: case VT_UI2: case VT_UI4: case VT_UINT: case VT_UI8: case VT_R4: case VT_R8:
    case VT_CY: case VT_DATE: case VT_BOOL: case VT_BSTR: case VT_ERROR: case VT_DISPATCH:
    case VT_UNKNOWN:
      return true;
    default:
      return false;
  }
}

bool IsArrayElementType(VARTYPE base) {
  return base == VT_VARIANT || (IsTargetScalar(base) && base != VT_EMPTY && base != VT_NULL);
}

// ----- numbers in text ---------------------------------------------------------------------------

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\v' || c == u'\f'; }
bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

std::u16string_view Trim(std::u16string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// A number read from text, exactly: (negative ? -1 : 1) * digits * 10^exponent. digits has no
// leading or trailing zeros; empty digits is zero.
struct Decimal {
  bool negative = false;
  std::string digits;
  int64_t exponent = 0;
};

// Accepts blanks, an optional sign, digits with at most one decimal separator (at least one digit
// on either side of it), an optional exponent (E or e, optional sign, digits), blanks. Thousands
// separators are refused: in a locale where they look like another locale's decimal separator
// they would silently scale the value.
bool ParseDecimal(std::u16string_view text, std::u16string_view separator, Decimal* out) {
  std::u16string_view s = Trim(text);
  size_t i = 0;
  Decimal d;
  if (i < s.size() && (s[i] == u'+' || s[i] == u'-')) d.negative = s[i++] == u'-';
  std::string digits;
  size_t intDigits = 0, fracDigits = 0;
  while (i < s.size() && IsDigit(s[i])) digits.push_back(static_cast<char>(s[i++])), ++intDigits;
  if (!separator.empty() && s.substr(i, separator.size()) == separator) {
    i += separator.size();
    while (i < s.size() && IsDigit(s[i])) digits.push_back(static_cast<char>(s[i++])), ++fracDigits;
  }
  if (intDigits + fracDigits == 0) return false;
  int64_t exponent = 0;
  if (i < s.size() && (s[i] == u'e' || s[i] == u'E')) {
    ++i;
    bool negExp = false;
    if (i < s.size() && (s[i] == u'+' || s[i] == u'-')) negExp = s[i++] == u'-';
    if (i >= s.size() || !IsDigit(s[i])) return false;
    while (i < s.size() && IsDigit(s[i])) {
      // Saturate: any exponent this large already over- or underflows every type.
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (s[i] - u'0');
      ++i;
    }
    if (negExp) exponent = -exponent;
  }
  if (i != s.size()) return false;
  exponent -= static_cast<int64_t>(fracDigits);
  size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) {
    digits.clear();
    exponent = 0;
  } else {
    size_t last = digits.find_last_not_of('0');
    exponent += static_cast<int64_t>(digits.size() - 1 - last);
    digits = digits.substr(first, last - first + 1);
  }
  d.digits = std::move(digits);
  d.exponent = exponent;
  *out = std::move(d);
  return true;
}

// Far beyond every target's range, yet safe from overflow in Int arithmetic.
constexpr Int kIntLimit = static_cast<Int>(1) << 100;

// value * 10^scale rounded to an integer, halves to even. False when the result is beyond
// kIntLimit (every target overflows then).
bool RoundDecimal(const Decimal& d, int scale, Int* out) {
  if (d.digits.empty()) {
    *out = 0;
    return true;
  }
  const int64_t e = d.exponent + scale;
  const int64_t size = static_cast<int64_t>(d.digits.size());
  if (size + e > 31) return false;  // the value is at least 10^31, beyond kIntLimit
  const int64_t keep = e >= 0 ? size : size + e;  // digits that stay in the integer part
  Int value = 0;
  for (int64_t k = 0; k < keep; ++k) value = value * 10 + (d.digits[k] - '0');
  for (int64_t k = 0; k < e; ++k) value *= 10;
  if (e < 0) {
    // Digits are trimmed of trailing zeros, so any digit after the first dropped one is nonzero.
    const char firstDropped = keep >= 0 ? d.digits[keep] : '0';
    const bool more = keep >= 0 ? keep + 1 < size : true;
    if (firstDropped > '5' || (firstDropped == '5' && (more || (value & 1)))) ++value;
  }
  if (value >= kIntLimit) return false;
  *out = d.negative ? -value : value;
  return true;
}

// The nearest double (or float) to the decimal; false on overflow. Underflow gives zero.
bool DecimalToReal(const Decimal& d, bool single, double* out) {
  if (d.digits.empty()) {
    *out = 0;
    return true;
  }
  const int64_t magnitude = static_cast<int64_t>(d.digits.size()) + d.exponent;
  if (magnitude > 400) return false;
  if (magnitude < -400) {
    *out = d.negative ? -0.0 : 0.0;
    return true;
  }
  std::string text = (d.negative ? "-" : "") + d.digits + "e" + std::to_string(d.exponent);
  // The text has no decimal point, so the C library's locale does not matter.
  errno = 0;
  if (single) {
    float f = std::strtof(text.c_str(), nullptr);
    if (std::isinf(f)) return false;
    *out = f;
  } else {
    double r = std::strtod(text.c_str(), nullptr);
    if (std::isinf(r)) return false;
    *out = r;
  }
  return true;
}

// ----- rounding ----------------------------------------------------------------------------------

// x rounded to an integer, halves to even; false for NaN, infinities and magnitudes beyond every
// target.
bool RoundReal(double x, Int* out) {
  if (!std::isfinite(x) || std::fabs(x) >= 1e30) return false;
  double r = std::floor(x);
  const double diff = x - r;
  if (diff > 0.5 || (diff == 0.5 && std::fmod(r, 2.0) != 0)) r += 1;
  *out = static_cast<Int>(r);
  return true;
}

// Currency (scaled by 10,000) to an integer, halves to even.
Int RoundCurrency(int64_t cy) {
  Int q = cy / 10000;
  Int rem = cy % 10000;  // same sign as cy
  Int absRem = rem < 0 ? -rem : rem;
  if (absRem > 5000 || (absRem == 5000 && (q & 1))) q += cy < 0 ? -1 : 1;
  return q;
}

// ----- dates -------------------------------------------------------------------------------------

// Days from 1970-01-01 of a proleptic Gregorian date, and back (the era-based civil calendar
// arithmetic).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

const int64_t kOleEpoch = DaysFromCivil(1899, 12, 30);
// 0100-01-01 to 9999-12-31, the calendar range of a DATE.
constexpr double kMinDate = -657434.0;
constexpr double kMaxDateExclusive = 2958466.0;

bool DateInRange(double d) { return std::isfinite(d) && d >= kMinDate && d < kMaxDateExclusive; }

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned DaysInMonth(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// "YYYY-MM-DD" at midnight, else "YYYY-MM-DD HH:MM:SS" (to the nearest second). A DATE's integer
// part counts days from 1899-12-30 and its fraction, even for negative values, is the time of day.
std::string FormatDate(double date) {
  const double dayPart = std::trunc(date);
  int64_t day = static_cast<int64_t>(dayPart);
  int64_t seconds = std::llround(std::fabs(date - dayPart) * 86400.0);
  if (seconds >= 86400) {
    seconds -= 86400;
    day += 1;
  }
  int64_t y;
  unsigned m, d;
  CivilFromDays(day + kOleEpoch, &y, &m, &d);
  char buf[48];
  if (seconds == 0)
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", static_cast<long long>(y), m, d);
  else
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u %02u:%02u:%02u", static_cast<long long>(y), m, d,
                  static_cast<unsigned>(seconds / 3600), static_cast<unsigned>(seconds / 60 % 60),
                  static_cast<unsigned>(seconds % 60));
  return buf;
}

// Reads exactly `count` digits at s[*i].
bool ReadDigits(std::u16string_view s, size_t* i, size_t count, unsigned* value) {
  if (*i + count > s.size()) return false;
  unsigned v = 0;
  for (size_t k = 0; k < count; ++k) {
    char16_t c = s[*i + k];
    if (!IsDigit(c)) return false;
    v = v * 10 + (c - u'0');
  }
  *i += count;
  *value = v;
  return true;
}

bool ParseTime(std::u16string_view s, size_t* i, unsigned* seconds) {
  unsigned h, mi, sec = 0;
  if (!ReadDigits(s, i, 2, &h) || *i >= s.size() || s[(*i)++] != u':' || !ReadDigits(s, i, 2, &mi)) return false;
  if (*i < s.size() && s[*i] == u':') {
    ++*i;
    if (!ReadDigits(s, i, 2, &sec)) return false;
  }
  if (h > 23 || mi > 59 || sec > 59) return false;
  *seconds = h * 3600 + mi * 60 + sec;
  return true;
}

// Accepts "YYYY-MM-DD", "YYYY-MM-DD HH:MM[:SS]" (a "T" may stand for the blank) and "HH:MM[:SS]"
// (a time on day 0), with blanks around.
bool ParseDate(std::u16string_view text, double* out) {
  std::u16string_view s = Trim(text);
  size_t i = 0;
  unsigned seconds = 0;
  int64_t days = 0;
  if (s.size() >= 3 && s[2] == u':') {
    if (!ParseTime(s, &i, &seconds)) return false;
  } else {
    unsigned y, m, d;
    if (!ReadDigits(s, &i, 4, &y) || i >= s.size() || s[i++] != u'-' || !ReadDigits(s, &i, 2, &m) ||
        i >= s.size() || s[i++] != u'-' || !ReadDigits(s, &i, 2, &d))
      return false;
    if (y < 100 || m < 1 || m > 12 || d < 1 || d > DaysInMonth(y, m)) return false;
    days = DaysFromCivil(y, m, d) - kOleEpoch;
    if (i < s.size()) {
      if (s[i] != u' ' && s[i] != u'T') return false;
      ++i;
      if (!ParseTime(s, &i, &seconds)) return false;
    }
  }
  if (i != s.size()) return false;
  const double time = seconds / 86400.0;
  *out = days >= 0 ? static_cast<double>(days) + time : static_cast<double>(days) - time;
  return true;
}

// ----- numbers as text ---------------------------------------------------------------------------

std::u16string Ascii(std::string_view s) { return std::u16string(s.begin(), s.end()); }

std::u16string IntegerText(Int v) {
  const bool negative = v < 0;
  unsigned __int128 mag = negative ? -static_cast<unsigned __int128>(v) : static_cast<unsigned __int128>(v);
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(mag % 10)));
    mag /= 10;
  } while (mag);
  return Ascii((negative ? "-" : "") + digits);
}

// Up to `precision` significant digits, no trailing zeros, the exponent form ("1.5E+20",
// "1E-05") when the decimal exponent is below -4 or at least `precision`, as printf's %G chooses.
std::u16string RealText(double x, int precision, std::u16string_view separator) {
  if (x == 0) return u"0";  // also for -0
  char buf[64];
  auto result = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::general, precision);
  std::u16string out;
  for (const char* p = buf; p != result.ptr; ++p) {
    if (*p == '.')
      out += separator;
    else
      out.push_back(*p == 'e' ? u'E' : static_cast<char16_t>(*p));
  }
  return out;
}

std::u16string CurrencyText(int64_t cy, std::u16string_view separator) {
  const bool negative = cy < 0;
  const uint64_t mag = negative ? -static_cast<uint64_t>(cy) : static_cast<uint64_t>(cy);
  std::u16string out = IntegerText(static_cast<Int>(mag / 10000));
  if (negative) out.insert(out.begin(), u'-');
  unsigned frac = static_cast<unsigned>(mag % 10000);
  if (frac) {
    std::string digits = std::to_string(10000 + frac).substr(1);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += separator;
    out += Ascii(digits);
  }
  return out;
}

bool EqualsIgnoreCase(std::u16string_view a, std::u16string_view lowerAscii) {
  if (a.size() != lowerAscii.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char16_t c = a[i];
    if (c >= u'A' && c <= u'Z') c = c - u'A' + u'a';
    if (c != lowerAscii[i]) return false;
  }
  return true;
}

// ----- the conversions ---------------------------------------------------------------------------

struct Context {
  std::u16string separator;
  USHORT flags;
};

bool IsUnsigned(VARTYPE vt) { return vt == VT_UI1 || vt == VT_UI2 || vt == VT_UI4 || vt == VT_UINT || vt == VT_UI8; }

void IntegerRange(VARTYPE vt, Int* lo, Int* hi) {
  switch (vt) {
    case VT_I1: *lo = INT8_MIN, *hi = INT8_MAX; break;
    case VT_I2: *lo = INT16_MIN, *hi = INT16_MAX; break;
    case VT_I4: case VT_INT: *lo = INT32_MIN, *hi = INT32_MAX; break;
    case VT_I8: *lo = INT64_MIN, *hi = INT64_MAX; break;
    case VT_UI1: *lo = 0, *hi = UINT8_MAX; break;
    case VT_UI2: *lo = 0, *hi = UINT16_MAX; break;
    case VT_UI4: case VT_UINT: *lo = 0, *hi = UINT32_MAX; break;
    default: *lo = 0, *hi = UINT64_MAX; break;  // VT_UI8
  }
}

HRESULT ToInteger(const Value& v, VARTYPE vt, const Context& ctx, VARIANT* out) {
  Int lo, hi;
  IntegerRange(vt, &lo, &hi);
  Int n = 0;
  switch (v.kind) {
    case Kind::Empty: n = 0; break;
    case Kind::Integer: n = v.integer; break;
    case Kind::Real:
    case Kind::Date:
      if (!RoundReal(v.real, &n)) return DISP_E_OVERFLOW;
      break;
    case Kind::Currency: n = RoundCurrency(v.currency); break;
    // True is all bits set: -1, or the largest value of an unsigned type.
    case Kind::Bool: n = v.boolean ? (IsUnsigned(vt) ? hi : -1) : 0; break;
    case Kind::String: {
      Decimal d;
      if (!ParseDecimal(v.text, ctx.separator, &d)) return DISP_E_TYPEMISMATCH;
      if (!RoundDecimal(d, 0, &n)) return DISP_E_OVERFLOW;
      break;
    }
    default: return DISP_E_TYPEMISMATCH;
  }
  if (n < lo || n > hi) return DISP_E_OVERFLOW;
  out->vt = vt;
  switch (vt) {
    case VT_I1: out->cVal = static_cast<int8_t>(n); break;
    case VT_I2: out->iVal = static_cast<int16_t>(n); break;
    case VT_I4: out->lVal = static_cast<int32_t>(n); break;
    case VT_INT: out->intVal = static_cast<int32_t>(n); break;
    case VT_I8: out->llVal = static_cast<int64_t>(n); break;
    case VT_UI1: out->bVal = static_cast<uint8_t>(n); break;
    case VT_UI2: out->uiVal = static_cast<uint16_t>(n); break;
    case VT_UI4: out->ulVal = static_cast<uint32_t>(n); break;
    case VT_UINT: out->uintVal = static_cast<uint32_t>(n); break;
    default: out->ullVal = static_cast<uint64_t>(n); break;
  }
  return S_OK;
}

HRESULT ToReal(const Value& v, VARTYPE vt, const Context& ctx, VARIANT* out) {
  const bool single = vt == VT_R4;
  double r = 0;
  switch (v.kind) {
    case Kind::Empty: r = 0; break;
    case Kind::Integer: r = static_cast<double>(v.integer); break;
    case Kind::Real:
    case Kind::Date: r = v.real; break;
    case Kind::Currency: r = static_cast<double>(v.currency) / 10000.0; break;
    case Kind::Bool: r = v.boolean ? -1.0 : 0.0; break;
    case Kind::String: {
      Decimal d;
      if (!ParseDecimal(v.text, ctx.separator, &d)) return DISP_E_TYPEMISMATCH;
      if (!DecimalToReal(d, single, &r)) return DISP_E_OVERFLOW;
      break;
    }
    default: return DISP_E_TYPEMISMATCH;
  }
  if (single) {
    if (std::isfinite(r) && std::fabs(r) > FLT_MAX) return DISP_E_OVERFLOW;
    out->vt = VT_R4;
    out->fltVal = static_cast<float>(r);
  } else {
    out->vt = VT_R8;
    out->dblVal = r;
  }
  return S_OK;
}

constexpr Int kCyMin = INT64_MIN;
constexpr Int kCyMax = INT64_MAX;

HRESULT ToCurrency(const Value& v, const Context& ctx, VARIANT* out) {
  Int scaled = 0;
  switch (v.kind) {
    case Kind::Empty: scaled = 0; break;
    case Kind::Integer: scaled = v.integer * 10000; break;
    case Kind::Real:
    case Kind::Date:
      if (!RoundReal(v.real * 10000.0, &scaled)) return DISP_E_OVERFLOW;
      break;
    case Kind::Currency: scaled = v.currency; break;
    case Kind::Bool: scaled = v.boolean ? -10000 : 0; break;
    case Kind::String: {
      Decimal d;
      if (!ParseDecimal(v.text, ctx.separator, &d)) return DISP_E_TYPEMISMATCH;
      if (!RoundDecimal(d, 4, &scaled)) return DISP_E_OVERFLOW;
      break;
    }
    default: return DISP_E_TYPEMISMATCH;
  }
  if (scaled < kCyMin || scaled > kCyMax) return DISP_E_OVERFLOW;
  out->vt = VT_CY;
  out->cyVal.int64 = static_cast<int64_t>(scaled);
  return S_OK;
}

HRESULT ToDate(const Value& v, VARIANT* out) {
  double d = 0;
  switch (v.kind) {
    case Kind::Empty: d = 0; break;
    case Kind::Integer: d = static_cast<double>(v.integer); break;
    case Kind::Real:
    case Kind::Date: d = v.real; break;
    case Kind::Currency: d = static_cast<double>(v.currency) / 10000.0; break;
    case Kind::Bool: d = v.boolean ? -1.0 : 0.0; break;
    case Kind::String:
      if (!ParseDate(v.text, &d)) return DISP_E_TYPEMISMATCH;
      break;
    default: return DISP_E_TYPEMISMATCH;
  }
  if (!DateInRange(d)) return DISP_E_OVERFLOW;
  out->vt = VT_DATE;
  out->date = d;
  return S_OK;
}

HRESULT ToBool(const Value& v, const Context& ctx, VARIANT* out) {
  bool b = false;
  switch (v.kind) {
    case Kind::Empty: b = false; break;
    case Kind::Integer: b = v.integer != 0; break;
    case Kind::Real:
    case Kind::Date: b = v.real != 0; break;
    case Kind::Currency: b = v.currency != 0; break;
    case Kind::Bool: b = v.boolean; break;
    case Kind::String: {
      std::u16string_view t = Trim(v.text);
      if (EqualsIgnoreCase(t, u"true")) {
        b = true;
      } else if (EqualsIgnoreCase(t, u"false")) {
        b = false;
      } else {
        Decimal d;
        if (!ParseDecimal(v.text, ctx.separator, &d)) return DISP_E_TYPEMISMATCH;
        b = !d.digits.empty();
      }
      break;
    }
    default: return DISP_E_TYPEMISMATCH;
  }
  out->vt = VT_BOOL;
  out->boolVal = b ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

HRESULT ToString(const Value& v, const Context& ctx, VARIANT* out) {
  std::u16string text;
  switch (v.kind) {
    case Kind::Empty: break;
    case Kind::Integer: text = IntegerText(v.integer); break;
    case Kind::Real:
      // A NaN or an infinity has no text that would read back as a number.
      if (!std::isfinite(v.real)) return DISP_E_OVERFLOW;
      text = RealText(v.real, v.single ? 7 : 15, ctx.separator);
      break;
    case Kind::Currency: text = CurrencyText(v.currency, ctx.separator); break;
    case Kind::Date:
      if (!DateInRange(v.real)) return DISP_E_OVERFLOW;
      text = Ascii(FormatDate(v.real));
      break;
    case Kind::Bool:
      if (ctx.flags & (VARIANT_ALPHABOOL | VARIANT_LOCALBOOL))
        text = v.boolean ? u"True" : u"False";
      else
        text = v.boolean ? u"-1" : u"0";
      break;
    case Kind::String: text = v.text; break;
    default: return DISP_E_TYPEMISMATCH;
  }
  BSTR s = AllocBstr(text);
  if (!s) return E_OUTOFMEMORY;
  out->vt = VT_BSTR;
  out->bstrVal = s;
  return S_OK;
}

HRESULT ToInterface(const Value& v, VARTYPE vt, VARIANT* out) {
  if (v.kind != Kind::Object) return DISP_E_TYPEMISMATCH;
  IUnknown* result = nullptr;
  if (v.object) {
    if (v.objectType == vt) {
      v.object->AddRef();
      result = v.object;
    } else {
      void* p = nullptr;
      HRESULT hr = v.object->QueryInterface(vt == VT_DISPATCH ? IID_IDispatch : IID_IUnknown, &p);
      if (FAILED(hr) || !p) return DISP_E_TYPEMISMATCH;
      result = vt == VT_DISPATCH ? static_cast<IUnknown*>(static_cast<IDispatch*>(p)) : static_cast<IUnknown*>(p);
    }
  }
  out->vt = vt;
  if (vt == VT_DISPATCH)
    out->pdispVal = static_cast<IDispatch*>(result);
  else
    out->punkVal = result;
  return S_OK;
}

HRESULT Convert(const Value& v, VARTYPE vt, const Context& ctx, VARIANT* out) {
  switch (vt) {
    case VT_EMPTY:
      out->vt = VT_EMPTY;
      return S_OK;
    case VT_NULL:
      if (v.kind != Kind::Empty && v.kind != Kind::Null) return DISP_E_TYPEMISMATCH;
      out->vt = VT_NULL;
      return S_OK;
    case VT_I1: case VT_I2: case VT_I4: case VT_INT: case VT_I8: case VT_UI1: case VT_UI2: case VT_UI4:
    case VT_UINT: case VT_UI8:
      return ToInteger(v, vt, ctx, out);
    case VT_R4:
    case VT_R8:
      return ToReal(v, vt, ctx, out);
    case VT_CY:
      return ToCurrency(v, ctx, out);
    case VT_DATE:
      return ToDate(v, out);
    case VT_BOOL:
      return ToBool(v, ctx, out);
    case VT_BSTR:
      return ToString(v, ctx, out);
    case VT_ERROR:
      if (v.kind != Kind::Error) return DISP_E_TYPEMISMATCH;
      out->vt = VT_ERROR;
      out->scode = v.scode;
      return S_OK;
    case VT_DISPATCH:
    case VT_UNKNOWN:
      return ToInterface(v, vt, out);
    default:
      return DISP_E_BADVARTYPE;
  }
}

// Clears its variant on scope exit.
struct ScopedVariant {
  VARIANT v;
  ScopedVariant() { VariantInit(&v); }
  ~ScopedVariant() { VariantClear(&v); }
  ScopedVariant(const ScopedVariant&) = delete;
  ScopedVariant& operator=(const ScopedVariant&) = delete;
};

HRESULT ChangeInto(VARIANT* result, const VARIANT& src, LCID lcid, USHORT wFlags, VARTYPE vt) {
  // Arrays convert only to their own type, as a deep copy.
  if ((vt & VT_ARRAY) || (src.vt & VT_ARRAY)) {
    if (vt != src.vt) return DISP_E_TYPEMISMATCH;
    return VariantCopy(result, &src);
  }
  // An object converts to a scalar through its value property, unless the caller forbids it.
  if (src.vt == VT_DISPATCH && vt != VT_DISPATCH && vt != VT_UNKNOWN && vt != VT_EMPTY) {
    if ((wFlags & VARIANT_NOVALUEPROP) || !src.pdispVal) return DISP_E_TYPEMISMATCH;
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    ScopedVariant value;
    HRESULT hr = src.pdispVal->Invoke(DISPID_VALUE, IID_NULL, lcid, DISPATCH_PROPERTYGET, &none, &value.v, nullptr,
                                      nullptr);
    if (FAILED(hr)) return DISP_E_TYPEMISMATCH;
    // The value of a value is not looked up again: one level is all an object may delegate.
    return ChangeInto(result, value.v, lcid, wFlags | VARIANT_NOVALUEPROP, vt);
  }
  Value value;
  HRESULT hr = Classify(src, &value);
  if (FAILED(hr)) return hr;
  Context ctx{Utf8ToWide(LocaleNumberFormat(lcid).decimalSeparator), wFlags};
  return Convert(value, vt, ctx, result);
}

}  // namespace

HRESULT VariantChangeTypeEx(VARIANT* pvargDest, const VARIANT* pvarSrc, LCID lcid, USHORT wFlags, VARTYPE vt) {
  if (!pvargDest || !pvarSrc) return E_INVALIDARG;
  if (vt & VT_BYREF) return DISP_E_BADVARTYPE;
  if (vt & VT_ARRAY ? !IsArrayElementType(vt & ~VT_ARRAY) : !IsTargetScalar(vt)) return DISP_E_BADVARTYPE;

  // A reference converts as the value it refers to.
  ScopedVariant deref;
  const VARIANT* src = pvarSrc;
  if (pvarSrc->vt & VT_BYREF) {
    HRESULT hr = VariantCopyInd(&deref.v, pvarSrc);
    if (FAILED(hr)) return hr;
    src = &deref.v;
  }

  VARIANT result;
  VariantInit(&result);
  HRESULT hr = ChangeInto(&result, *src, lcid, wFlags, vt);
  if (FAILED(hr)) {
    VariantClear(&result);
    return hr;
  }
  // The destination is cleared only now, so a failed conversion leaves it as it was and an
  // in-place conversion reads its source before it goes.
  hr = VariantClear(pvargDest);
  if (FAILED(hr)) {
    VariantClear(&result);
    return hr;
  }
  *pvargDest = result;
  return S_OK;
}

HRESULT VariantChangeType(VARIANT* pvargDest, const VARIANT* pvarSrc, USHORT wFlags, VARTYPE vt) {
  return VariantChangeTypeEx(pvargDest, pvarSrc, LOCALE_USER_DEFAULT, wFlags, vt);
}
