/*
 * Checks how VariantChangeTypeEx converts automation values between types, covering results, error
 * codes, rounding, locale rules and ownership. Table tests write each case as a Row of plain TV
 * values. RunRows turns these into real VARIANTs with Make, converts under the row's locale, and
 * compares through Same, with Describe supplying the failure text. The tests after the tables
 * handle what a row can't express: aliased source and destination, references, arrays, objects and
 * random text. A VARIANT holding text or an array owns it, so the tests clear such values once
 * they are checked.
 */
#include <cmath>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/automation/locale.h"
#include "platform/automation/safe_array.h"
#include "platform/automation/testing/dispatch_test_support.h"
#include "platform/automation/testing/locale_test_support.h"
#include "platform/automation/variant.h"

namespace {

// A scalar variant described by value, so rows can be written as data.
struct TV {
  // Decides which of the fields below Make reads; the others keep their defaults and are ignored.
  VARTYPE vt = VT_EMPTY;
  int64_t i = 0;  // integers, the CY scaled value, VT_BOOL, VT_ERROR
  // Kept apart from i because values above the int64_t maximum, such as 18446744073709551615,
  // don't fit there.
  uint64_t u = 0;  // VT_UI8
  double d = 0;    // VT_R4, VT_R8, VT_DATE
  std::u16string s;
};

TV Of(VARTYPE vt) {
  TV t;
  t.vt = vt;
  return t;
}
TV WithInt(VARTYPE vt, int64_t i) {
  TV t = Of(vt);
  t.i = i;
  return t;
}
TV WithReal(VARTYPE vt, double d) {
  TV t = Of(vt);
  t.d = d;
  return t;
}
TV Empty() { return {}; }
TV Null() { return Of(VT_NULL); }
TV I2(int16_t v) { return WithInt(VT_I2, v); }
TV I4(int32_t v) { return WithInt(VT_I4, v); }
TV I8(int64_t v) { return WithInt(VT_I8, v); }
TV UI1(uint8_t v) { return WithInt(VT_UI1, v); }
TV UI8(uint64_t v) {
  TV t = Of(VT_UI8);
  t.u = v;
  return t;
}
TV R4(float v) { return WithReal(VT_R4, v); }
TV R8(double v) { return WithReal(VT_R8, v); }
// Takes the amount already multiplied by 10000, so Cy(125000) stands for 12.5.
TV Cy(int64_t scaled) { return WithInt(VT_CY, scaled); }
TV Date(double v) { return WithReal(VT_DATE, v); }
// True is stored as -1, all bits set, because that is the VARIANT_BOOL form of true; a plain 1
// would fail the bitwise comparison in Same.
TV Bool(bool v) { return WithInt(VT_BOOL, v ? -1 : 0); }
TV Str(std::u16string v) {
  TV t = Of(VT_BSTR);
  t.s = std::move(v);
  return t;
}
TV Err(SCODE v) { return WithInt(VT_ERROR, v); }

// Builds a fresh VARIANT from the description. For VT_BSTR it allocates a string that the caller
// must release with VariantClear. A type without a case gets only its tag, which is how Of(0x7F)
// produces a source of unknown type.
VARIANT Make(const TV& t) {
  VARIANT v;
  VariantInit(&v);
  v.vt = t.vt;
  switch (t.vt) {
    case VT_I2: v.iVal = static_cast<int16_t>(t.i); break;
    case VT_I4: v.lVal = static_cast<int32_t>(t.i); break;
    case VT_I8: v.llVal = t.i; break;
    case VT_UI1: v.bVal = static_cast<uint8_t>(t.i); break;
    case VT_UI8: v.ullVal = t.u; break;
    // A float widened to double by R4 narrows back to exactly the same float, so no precision is
    // lost on the way through d.
    case VT_R4: v.fltVal = static_cast<float>(t.d); break;
    case VT_R8: v.dblVal = t.d; break;
    case VT_CY: v.cyVal.int64 = t.i; break;
    case VT_DATE: v.date = t.d; break;
    case VT_BOOL: v.boolVal = static_cast<VARIANT_BOOL>(t.i); break;
    case VT_BSTR: v.bstrVal = AllocBstr(t.s); break;
    case VT_ERROR: v.scode = static_cast<SCODE>(t.i); break;
    default: break;
  }
  return v;
}

std::string Narrow(std::u16string_view s) { return WideToUtf8(s); }

// Renders type and value for failure messages only; no test compares this text. Types without a
// case, such as arrays and references, print just their type name.
std::string Describe(const VARIANT& v) {
  std::ostringstream out;
  // Seventeen significant digits are enough to tell any two different doubles apart, so a mismatch
  // in the last bit is visible in the message.
  out.precision(17);
  out << VarTypeName(v.vt) << ' ';
  switch (v.vt) {
    // Without the cast the stream would print the byte as a character instead of a number; VT_UI1
    // below needs the same.
    case VT_I1: out << int(v.cVal); break;
    case VT_I2: out << v.iVal; break;
    case VT_I4: out << v.lVal; break;
    case VT_INT: out << v.intVal; break;
    case VT_I8: out << v.llVal; break;
    case VT_UI1: out << int(v.bVal); break;
    case VT_UI2: out << v.uiVal; break;
    case VT_UI4: out << v.ulVal; break;
    case VT_UINT: out << v.uintVal; break;
    case VT_UI8: out << v.ullVal; break;
    case VT_R4: out << v.fltVal; break;
    case VT_R8: out << v.dblVal; break;
    // Prints the raw scaled integer, so 12.5 appears as 125000/10000 and no rounding can hide a
    // difference.
    case VT_CY: out << v.cyVal.int64 << "/10000"; break;
    case VT_DATE: out << v.date; break;
    case VT_BOOL: out << v.boolVal; break;
    case VT_BSTR: out << '"' << Narrow(BstrView(v.bstrVal)) << '"'; break;
    case VT_ERROR: out << v.scode; break;
    default: break;
  }
  return out.str();
}

// Requires equal type tags first, then compares the payload at the width of that type. No
// conversion takes place, so I4(1) and I2(1) differ.
bool Same(const VARIANT& a, const VARIANT& b) {
  if (a.vt != b.vt) return false;
  switch (a.vt) {
    case VT_EMPTY: case VT_NULL: return true;
    // Bit for bit, so a NaN equals itself and -0 differs from 0.
    case VT_R4: return a.ulVal == b.ulVal;
    // Reads the double's bits through the integer member that shares its storage in the union.
    case VT_R8: case VT_DATE: return a.ullVal == b.ullVal;
    case VT_BSTR: return BstrView(a.bstrVal) == BstrView(b.bstrVal);
    // Signed and unsigned types of one width can share a case, since equality of their bits
    // doesn't depend on the sign; the same holds for the 8-bit and 32-bit groups.
    case VT_I2: case VT_BOOL: case VT_UI2: return a.iVal == b.iVal;
    case VT_I1: case VT_UI1: return a.bVal == b.bVal;
    case VT_I4: case VT_UI4: case VT_INT: case VT_UINT: case VT_ERROR: return a.lVal == b.lVal;
    // Compares all 64 bits, as VT_I8, VT_UI8 and VT_CY need.
    default: return a.llVal == b.llVal;
  }
}

// One conversion case. The last two members have defaults, so a row that expects success without
// flags can stop after the expected value, while a row that sets flags must also spell out hr.
struct Row {
  const char* name;
  TV input;
  VARTYPE target;
  const char* locale;
  TV expected;  // ignored when hr fails
  HRESULT hr = S_OK;
  USHORT flags = 0;
};

constexpr const char* C = "C";
constexpr const char* DE = "de_DE.UTF-8";  // decimal comma, "." for thousands
// Fills the expected column of rows that must fail. It is an empty TV, and RunRows doesn't compare
// it when hr is a failure code.
const TV kNone;

// Runs each row through conversion and checks the code, the value, the untouched destination on
// failure and the untouched source. Value checks use EXPECT, so one bad row doesn't stop the rest,
// and the context string names the row.
void RunRows(const std::vector<Row>& rows) {
  for (const Row& r : rows) {
    // Lives for one iteration, so each row runs under its own locale. It must be in place before
    // the conversion, because LOCALE_USER_DEFAULT is expected to follow it.
    ScopedLocale locale(r.locale);
    // A missing locale leaves RunRows at once, skipping the remaining rows, since their results
    // would say nothing about the conversion.
    ASSERT_TRUE(locale.ok()) << r.locale << ": " << kLocaleMissing;
    VARIANT in = Make(r.input);
    VARIANT out;
    // Starting from VT_EMPTY is what lets the check after a failure detect a destination that was
    // written to.
    VariantInit(&out);
    const HRESULT hr = VariantChangeTypeEx(&out, &in, LOCALE_USER_DEFAULT, r.flags, r.target);
    VARIANT expected = Make(r.expected);
    std::string context = std::string(r.name) + ": " + Describe(in) + " to " + VarTypeName(r.target) + " under " +
                          r.locale;
    EXPECT_EQ(HResultHex(hr), HResultHex(r.hr)) << context << ", result " << Describe(out);
    // Values are compared only when success was both expected and returned. If just one of them is
    // a failure, the code comparison above has already reported it.
    if (SUCCEEDED(r.hr) && SUCCEEDED(hr)) {
      EXPECT_TRUE(Same(out, expected)) << context << "\n  expected " << Describe(expected) << "\n  actual   "
                                       << Describe(out);
    }
    if (FAILED(hr)) {
      EXPECT_EQ(out.vt, VT_EMPTY) << context << ": a failed conversion changed the destination";
    }
    // A second VARIANT from the same description serves as the reference for the source; comparing
    // in with itself or with a shallow copy would miss a change to its string contents.
    VARIANT again = Make(r.input);
    EXPECT_TRUE(Same(in, again)) << context << ": the source changed";
    VariantClear(&again);
    VariantClear(&in);
    VariantClear(&out);
    VariantClear(&expected);
  }
}

// Empty converts to the zero value of the target: 0, 0.0, no text, false, day 0. Null has no such
// value and gives a type mismatch for numbers, text, booleans and dates; the rows let it become
// only null or empty.
TEST(VariantChangeType, EmptyAndNull) {
  RunRows({
      {"empty is zero", Empty(), VT_I4, C, I4(0)},
      {"empty is 0.0", Empty(), VT_R8, C, R8(0)},
      {"empty is no text", Empty(), VT_BSTR, C, Str(u"")},
      {"empty is false", Empty(), VT_BOOL, C, Bool(false)},
      {"empty is no money", Empty(), VT_CY, C, Cy(0)},
      {"empty is day 0", Empty(), VT_DATE, C, Date(0)},
      {"empty to null", Empty(), VT_NULL, C, Null()},
      {"empty stays empty", Empty(), VT_EMPTY, C, Empty()},
      {"null is no integer", Null(), VT_I4, C, kNone, DISP_E_TYPEMISMATCH},
      {"null is no real", Null(), VT_R8, C, kNone, DISP_E_TYPEMISMATCH},
      {"null has no text", Null(), VT_BSTR, C, kNone, DISP_E_TYPEMISMATCH},
      {"null is no bool", Null(), VT_BOOL, C, kNone, DISP_E_TYPEMISMATCH},
      {"null is no date", Null(), VT_DATE, C, kNone, DISP_E_TYPEMISMATCH},
      {"null stays null", Null(), VT_NULL, C, Null()},
      {"null to empty", Null(), VT_EMPTY, C, Empty()},
  });
}

// Narrowing must report overflow instead of truncating: 256 would otherwise become 0 in a UI1.
// Currency multiplies by 10000, so 5 becomes 50000 and the largest I8 overflows. 3000000 days
// overflows as a date because the last valid day is 2958465.
TEST(VariantChangeType, Integers) {
  RunRows({
      {"digits", I4(25), VT_BSTR, C, Str(u"25")},
      {"negative digits", I4(-7), VT_BSTR, DE, Str(u"-7")},
      {"no thousands separator", I4(1234567), VT_BSTR, DE, Str(u"1234567")},
      {"largest I8", I8(std::numeric_limits<int64_t>::max()), VT_BSTR, C, Str(u"9223372036854775807")},
      {"largest UI8", UI8(std::numeric_limits<uint64_t>::max()), VT_BSTR, C, Str(u"18446744073709551615")},
      {"I2 widens", I2(-300), VT_I4, C, I4(-300)},
      {"I4 beyond I2", I4(40000), VT_I2, C, kNone, DISP_E_OVERFLOW},
      {"negative to UI1", I4(-1), VT_UI1, C, kNone, DISP_E_OVERFLOW},
      {"255 fits UI1", I4(255), VT_UI1, C, UI1(255)},
      {"256 beyond UI1", I4(256), VT_UI1, C, kNone, DISP_E_OVERFLOW},
      {"I8 beyond I4", I8(int64_t{1} << 40), VT_I4, C, kNone, DISP_E_OVERFLOW},
      {"UI8 beyond I8", UI8(uint64_t{1} << 63), VT_I8, C, kNone, DISP_E_OVERFLOW},
      {"I8 to real", I8(int64_t{1} << 40), VT_R8, C, R8(1099511627776.0)},
      {"nonzero is true", I4(7), VT_BOOL, C, Bool(true)},
      {"zero is false", I4(0), VT_BOOL, C, Bool(false)},
      {"integer to currency", I4(5), VT_CY, C, Cy(50000)},
      {"largest I8 beyond currency", I8(std::numeric_limits<int64_t>::max()), VT_CY, C, kNone, DISP_E_OVERFLOW},
      {"days", I4(2), VT_DATE, C, Date(2)},
      {"beyond year 9999", I4(3000000), VT_DATE, C, kNone, DISP_E_OVERFLOW},
      {"UI1 widens", UI1(200), VT_I2, C, I2(200)},
  });
}

TEST(VariantChangeType, RealsToText) {
  RunRows({
      {"12.5", R8(12.5), VT_BSTR, C, Str(u"12.5")},
      {"12.5 with a decimal comma", R8(12.5), VT_BSTR, DE, Str(u"12,5")},
      {"0.1 + 0.2", R8(0.1 + 0.2), VT_BSTR, C, Str(u"0.3")},
      {"a third, 15 digits", R8(1.0 / 3), VT_BSTR, C, Str(u"0.333333333333333")},
      {"whole number", R8(100), VT_BSTR, C, Str(u"100")},
      {"15 integer digits", R8(123456789012345.0), VT_BSTR, C, Str(u"123456789012345")},
      {"16 integer digits", R8(1234567890123456.0), VT_BSTR, C, Str(u"1.23456789012346E+15")},
      {"1e15", R8(1e15), VT_BSTR, C, Str(u"1E+15")},
      {"0.0001 stays plain", R8(0.0001), VT_BSTR, C, Str(u"0.0001")},
      {"0.00001 takes an exponent", R8(0.00001), VT_BSTR, C, Str(u"1E-05")},
      {"small negative", R8(-2.5e-7), VT_BSTR, DE, Str(u"-2,5E-07")},
      {"huge", R8(1.5e300), VT_BSTR, C, Str(u"1.5E+300")},
      {"negative zero", R8(-0.0), VT_BSTR, C, Str(u"0")},
      {"NaN has no text", R8(std::nan("")), VT_BSTR, C, kNone, DISP_E_OVERFLOW},
      {"infinity has no text", R8(INFINITY), VT_BSTR, C, kNone, DISP_E_OVERFLOW},
      {"single 0.1, 7 digits", R4(0.1f), VT_BSTR, C, Str(u"0.1")},
      {"single beyond 7 digits", R4(16777216.0f), VT_BSTR, DE, Str(u"1,677722E+07")},
  });
}

// Rounding goes to the nearest integer with ties to even, and the range check comes after it. So
// 2147483647.5 rounds to 2147483648 and overflows, while -2147483648.5 rounds to -2147483648 and
// fits. Currency rounds after scaling: 1.23456 becomes 12345.6 and then 12346. Conversion to bool
// tests the unrounded value, so 0.1 is true.
TEST(VariantChangeType, RealsToNumbers) {
  RunRows({
      {"2.5 rounds to even", R8(2.5), VT_I4, C, I4(2)},
      {"3.5 rounds to even", R8(3.5), VT_I4, C, I4(4)},
      {"-2.5 rounds to even", R8(-2.5), VT_I4, C, I4(-2)},
      {"-3.5 rounds to even", R8(-3.5), VT_I4, C, I4(-4)},
      {"below a half", R8(2.4999), VT_I4, C, I4(2)},
      {"above a half", R8(2.5000001), VT_I4, C, I4(3)},
      {"rounds down into range", R8(2147483647.4), VT_I4, C, I4(2147483647)},
      {"rounds up out of range", R8(2147483647.5), VT_I4, C, kNone, DISP_E_OVERFLOW},
      {"smallest I4 by rounding", R8(-2147483648.5), VT_I4, C, I4(-2147483648)},
      {"huge to I4", R8(1e300), VT_I4, C, kNone, DISP_E_OVERFLOW},
      {"NaN to I4", R8(std::nan("")), VT_I4, C, kNone, DISP_E_OVERFLOW},
      {"I2 edge", R8(32767.5), VT_I2, C, kNone, DISP_E_OVERFLOW},
      {"small negative to UI1", R8(-0.4), VT_UI1, C, UI1(0)},
      {"to currency, four decimals", R8(1.23456), VT_CY, C, Cy(12346)},
      {"beyond currency", R8(1e15), VT_CY, C, kNone, DISP_E_OVERFLOW},
      {"beyond single", R8(1e39), VT_R4, C, kNone, DISP_E_OVERFLOW},
      {"to single", R8(0.5), VT_R4, C, R4(0.5f)},
      {"zero is false", R8(0.0), VT_BOOL, C, Bool(false)},
      {"fraction is true", R8(0.1), VT_BOOL, C, Bool(true)},
      {"to date", R8(45000.5), VT_DATE, C, Date(45000.5)},
      {"single widens", R4(0.5f), VT_R8, C, R8(0.5)},
  });
}

// The scaled integer is divided by 10000 with ties to even: 25000 is 2.5 and gives 2, but 25001 is
// 2.5001 and gives 3. The smallest value is a trap for text output, because its magnitude doesn't
// fit in int64_t and negating it would overflow. A single unit, 0.0001, already counts as true.
TEST(VariantChangeType, Currency) {
  RunRows({
      {"12.5", Cy(125000), VT_BSTR, C, Str(u"12.5")},
      {"12.5 with a decimal comma", Cy(125000), VT_BSTR, DE, Str(u"12,5")},
      {"whole", Cy(30000), VT_BSTR, C, Str(u"3")},
      {"smallest unit", Cy(-1), VT_BSTR, C, Str(u"-0.0001")},
      {"smallest value", Cy(std::numeric_limits<int64_t>::min()), VT_BSTR, C, Str(u"-922337203685477.5808")},
      {"2.5 rounds to even", Cy(25000), VT_I4, C, I4(2)},
      {"3.5 rounds to even", Cy(35000), VT_I4, C, I4(4)},
      {"-2.5 rounds to even", Cy(-25000), VT_I4, C, I4(-2)},
      {"just above a half", Cy(25001), VT_I4, C, I4(3)},
      {"to real", Cy(125000), VT_R8, C, R8(12.5)},
      {"to bool", Cy(1), VT_BOOL, C, Bool(true)},
  });
}

// True converts as the number -1, so it becomes -10000 in currency. UI1 is the exception to the
// range check: true gives 255, although I4(-1) to UI1 overflows. With VARIANT_ALPHABOOL the words
// are English even under the German locale.
TEST(VariantChangeType, Booleans) {
  RunRows({
      {"true as a number", Bool(true), VT_BSTR, C, Str(u"-1")},
      {"false as a number", Bool(false), VT_BSTR, C, Str(u"0")},
      {"true as a word", Bool(true), VT_BSTR, DE, Str(u"True"), S_OK, VARIANT_ALPHABOOL},
      {"false as a word", Bool(false), VT_BSTR, C, Str(u"False"), S_OK, VARIANT_ALPHABOOL},
      {"true is -1", Bool(true), VT_I4, C, I4(-1)},
      {"true in UI1 is all bits", Bool(true), VT_UI1, C, UI1(255)},
      {"true is -1.0", Bool(true), VT_R8, C, R8(-1)},
      {"false is 0", Bool(false), VT_I2, C, I2(0)},
      {"true in currency", Bool(true), VT_CY, C, Cy(-10000)},
  });
}

TEST(VariantChangeType, TextToNumbers) {
  RunRows({
      {"digits", Str(u"25"), VT_I4, C, I4(25)},
      {"blanks around", Str(u" \t25 "), VT_I4, C, I4(25)},
      {"plus sign", Str(u"+25"), VT_I4, C, I4(25)},
      {"minus sign", Str(u"-25"), VT_I4, C, I4(-25)},
      {"decimal point", Str(u"12.5"), VT_R8, C, R8(12.5)},
      {"decimal comma", Str(u"12,5"), VT_R8, DE, R8(12.5)},
      {"point under a comma locale", Str(u"12.5"), VT_R8, DE, kNone, DISP_E_TYPEMISMATCH},
      {"comma under a point locale", Str(u"12,5"), VT_R8, C, kNone, DISP_E_TYPEMISMATCH},
      {"thousands separator", Str(u"1.234,5"), VT_R8, DE, kNone, DISP_E_TYPEMISMATCH},
      {"exponent", Str(u"1e3"), VT_R8, C, R8(1000)},
      {"exponent with fraction", Str(u"1,5E-3"), VT_R8, DE, R8(0.0015)},
      {"leading separator", Str(u".5"), VT_R8, C, R8(0.5)},
      {"trailing separator", Str(u"5."), VT_R8, C, R8(5)},
      {"letters", Str(u"abc"), VT_I4, C, kNone, DISP_E_TYPEMISMATCH},
      {"empty text", Str(u""), VT_I4, C, kNone, DISP_E_TYPEMISMATCH},
      {"blanks only", Str(u"  "), VT_R8, C, kNone, DISP_E_TYPEMISMATCH},
      {"sign only", Str(u"-"), VT_I4, C, kNone, DISP_E_TYPEMISMATCH},
      {"exponent without digits", Str(u"1e"), VT_R8, C, kNone, DISP_E_TYPEMISMATCH},
      {"hexadecimal", Str(u"0x10"), VT_I4, C, kNone, DISP_E_TYPEMISMATCH},
      {"digits then letters", Str(u"12abc"), VT_I4, C, kNone, DISP_E_TYPEMISMATCH},
      {"half rounds to even", Str(u"12.5"), VT_I4, C, I4(12)},
      {"half rounds to even, odd", Str(u"13,5"), VT_I4, DE, I4(14)},
      {"largest I4", Str(u"2147483647"), VT_I4, C, I4(2147483647)},
      {"beyond I4", Str(u"2147483648"), VT_I4, C, kNone, DISP_E_OVERFLOW},
      {"smallest I4", Str(u"-2147483648"), VT_I4, C, I4(-2147483648)},
      {"far beyond I4", Str(u"99999999999999999999999999999999999999999"), VT_I4, C, kNone, DISP_E_OVERFLOW},
      {"exponent beyond I4", Str(u"1e10"), VT_I4, C, kNone, DISP_E_OVERFLOW},
      {"largest I8 exactly", Str(u"9223372036854775807"), VT_I8, C, I8(std::numeric_limits<int64_t>::max())},
      {"largest UI8 exactly", Str(u"18446744073709551615"), VT_UI8, C, UI8(std::numeric_limits<uint64_t>::max())},
      {"beyond real", Str(u"1e400"), VT_R8, C, kNone, DISP_E_OVERFLOW},
      {"below real", Str(u"1e-400"), VT_R8, C, R8(0)},
      {"beyond single", Str(u"1e39"), VT_R4, C, kNone, DISP_E_OVERFLOW},
      {"currency half rounds to even", Str(u"0.00005"), VT_CY, C, Cy(0)},
      {"currency half rounds to even, odd", Str(u"0.00015"), VT_CY, C, Cy(2)},
      {"largest currency", Str(u"922337203685477.5807"), VT_CY, C, Cy(std::numeric_limits<int64_t>::max())},
      {"beyond currency", Str(u"922337203685477.5808"), VT_CY, C, kNone, DISP_E_OVERFLOW},
      {"currency with a comma", Str(u"12,5"), VT_CY, DE, Cy(125000)},
      {"text stays text", Str(u"25"), VT_BSTR, C, Str(u"25")},
  });
}

// The words true and false match in any letter case and under either locale. Other text is read as
// a number using the locale's separator, and nonzero means true, so 2 is true and 0,0 is false in
// German.
TEST(VariantChangeType, TextToBool) {
  RunRows({
      {"True", Str(u"True"), VT_BOOL, C, Bool(true)},
      {"false", Str(u"false"), VT_BOOL, C, Bool(false)},
      {"TRUE", Str(u"TRUE"), VT_BOOL, DE, Bool(true)},
      {"blanks around", Str(u" true "), VT_BOOL, C, Bool(true)},
      {"zero", Str(u"0"), VT_BOOL, C, Bool(false)},
      {"two", Str(u"2"), VT_BOOL, C, Bool(true)},
      {"zero with a comma", Str(u"0,0"), VT_BOOL, DE, Bool(false)},
      {"minus one", Str(u"-1"), VT_BOOL, C, Bool(true)},
      {"other word", Str(u"yes"), VT_BOOL, C, kNone, DISP_E_TYPEMISMATCH},
  });
}

// A date counts days from 1899-12-30, with the time in the fraction. Before day 0 the fraction
// still counts forward: -1.25 is day -1, 1899-12-29, plus a quarter day, 06:00. Midnight is
// written without a time, and 45000.999999999 is so close to the next midnight that it becomes
// 2023-03-16. Text uses the year-month-day order in both locales, and days missing from the
// calendar are a type mismatch.
TEST(VariantChangeType, Dates) {
  RunRows({
      {"day 0", Date(0), VT_BSTR, C, Str(u"1899-12-30")},
      {"noon", Date(36526.5), VT_BSTR, DE, Str(u"2000-01-01 12:00:00")},
      {"before day 0, fraction is the time", Date(-1.25), VT_BSTR, C, Str(u"1899-12-29 06:00:00")},
      {"rounds to the next day", Date(45000.999999999), VT_BSTR, C, Str(u"2023-03-16")},
      {"first day", Date(-657434), VT_BSTR, C, Str(u"0100-01-01")},
      {"last day", Date(2958465), VT_BSTR, C, Str(u"9999-12-31")},
      {"beyond the calendar", Date(1e7), VT_BSTR, C, kNone, DISP_E_OVERFLOW},
      {"to real", Date(36526.5), VT_R8, C, R8(36526.5)},
      {"to integer rounds to even", Date(2.5), VT_I4, C, I4(2)},
      {"date text", Str(u"2024-02-29"), VT_DATE, C, Date(45351)},
      {"no such day", Str(u"2024-02-30"), VT_DATE, C, kNone, DISP_E_TYPEMISMATCH},
      {"no leap day", Str(u"2023-02-29"), VT_DATE, C, kNone, DISP_E_TYPEMISMATCH},
      {"day 0 text", Str(u"1899-12-30"), VT_DATE, C, Date(0)},
      {"before day 0 with time", Str(u"1899-12-29 06:00:00"), VT_DATE, C, Date(-1.25)},
      {"T separator, no seconds", Str(u"2000-01-01T12:00"), VT_DATE, C, Date(36526.5)},
      {"time only", Str(u"12:00:00"), VT_DATE, C, Date(0.5)},
      {"hour 24", Str(u"2000-01-01 24:00"), VT_DATE, C, kNone, DISP_E_TYPEMISMATCH},
      {"year before 100", Str(u"0099-01-01"), VT_DATE, C, kNone, DISP_E_TYPEMISMATCH},
      {"a number is no date text", Str(u"25"), VT_DATE, C, kNone, DISP_E_TYPEMISMATCH},
      {"trailing words", Str(u"2000-01-01 noon"), VT_DATE, C, kNone, DISP_E_TYPEMISMATCH},
  });
}

// Separates two kinds of failure: a supported type whose value can't be converted gives a type
// mismatch, whereas a type the conversion doesn't handle, as source or target, gives
// DISP_E_BADVARTYPE. An error code converts to VT_ERROR unchanged.
TEST(VariantChangeType, ErrorsAndBadTypes) {
  RunRows({
      {"error is no number", Err(DISP_E_PARAMNOTFOUND), VT_I4, C, kNone, DISP_E_TYPEMISMATCH},
      {"error has no text", Err(DISP_E_PARAMNOTFOUND), VT_BSTR, C, kNone, DISP_E_TYPEMISMATCH},
      {"error stays error", Err(DISP_E_PARAMNOTFOUND), VT_ERROR, C, Err(DISP_E_PARAMNOTFOUND)},
      {"no plain variant target", I4(1), VT_VARIANT, C, kNone, DISP_E_BADVARTYPE},
      {"no decimal target", I4(1), VT_DECIMAL, C, kNone, DISP_E_BADVARTYPE},
      {"no reference target", I4(1), VT_BYREF | VT_I4, C, kNone, DISP_E_BADVARTYPE},
      {"unknown target", I4(1), 0x7F, C, kNone, DISP_E_BADVARTYPE},
      {"unknown source", Of(0x7F), VT_I4, C, kNone, DISP_E_BADVARTYPE},
  });
}

// Text written under a locale must be readable under the same one. The values have at most 15
// significant digits, so the 15-digit text loses nothing and the exact comparison of doubles is
// justified; a value such as 1.0 / 3 would not survive.
TEST(VariantChangeType, TextRoundTripsUnderEachLocale) {
  const double values[] = {12.5, -0.75, 1234567.125, 1e-10, 6.02214076e23, 0.1, 99.99};
  for (const char* name : {C, DE}) {
    ScopedLocale locale(name);
    ASSERT_TRUE(locale.ok()) << kLocaleMissing;
    for (double d : values) {
      VARIANT v = Make(R8(d));
      // Source and destination are the same VARIANT, so v turns from real to text and back. It
      // ends as a real that owns no memory and needs no clearing.
      ASSERT_EQ(VariantChangeType(&v, &v, 0, VT_BSTR), S_OK) << d;
      ASSERT_EQ(VariantChangeType(&v, &v, 0, VT_R8), S_OK) << d << " under " << name;
      EXPECT_EQ(v.dblVal, d) << "under " << name;
    }
  }
}

// With one VARIANT as both source and destination, the string must be fully parsed before the
// result overwrites its pointer, and released so that it isn't lost. The resulting I4 owns
// nothing.
TEST(VariantChangeType, InPlaceConversionFreesTheOldValue) {
  VARIANT v = Make(Str(u"42"));
  ASSERT_EQ(VariantChangeTypeEx(&v, &v, LOCALE_USER_DEFAULT, 0, VT_I4), S_OK);
  EXPECT_EQ(v.vt, VT_I4);
  EXPECT_EQ(v.lVal, 42);
}

// Here the destination holds a real value beforehand, unlike in RunRows, so this shows that
// failure keeps old contents and doesn't just leave the variant empty.
TEST(VariantChangeType, FailedConversionLeavesTheDestination) {
  VARIANT src = Make(Str(u"not a number"));
  VARIANT dest = Make(I4(9));
  EXPECT_EQ(VariantChangeTypeEx(&dest, &src, LOCALE_USER_DEFAULT, 0, VT_I4), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(dest.vt, VT_I4);
  EXPECT_EQ(dest.lVal, 9);
  // The same rule in place: after the failure src must still own its original string, which is why
  // it is read and then cleared below.
  EXPECT_EQ(VariantChangeTypeEx(&src, &src, LOCALE_USER_DEFAULT, 0, VT_R8), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(BstrView(src.bstrVal), u"not a number");
  VariantClear(&src);
}

// Passing LOCALE_INVARIANT must give a decimal point even while the German locale is active; with
// LOCALE_USER_DEFAULT the same value reads 12,5.
TEST(VariantChangeType, InvariantLocaleIgnoresTheUsersSeparator) {
  ScopedLocale locale(DE);
  ASSERT_TRUE(locale.ok()) << kLocaleMissing;
  VARIANT v = Make(R8(12.5));
  ASSERT_EQ(VariantChangeTypeEx(&v, &v, LOCALE_INVARIANT, 0, VT_BSTR), S_OK);
  EXPECT_EQ(BstrView(v.bstrVal), u"12.5");
  VariantClear(&v);
}

// A VT_BYREF variant points at storage owned elsewhere. The conversion must read through the
// pointer, apply the usual rules including the locale, and leave the referenced value alone.
TEST(VariantChangeType, ReferencesAreDereferenced) {
  ScopedLocale locale(DE);
  ASSERT_TRUE(locale.ok()) << kLocaleMissing;
  double price = 12.5;
  VARIANT ref;
  VariantInit(&ref);
  ref.vt = VT_BYREF | VT_R8;
  // Borrows the address of a local variable, so ref owns nothing and is not cleared.
  ref.pdblVal = &price;
  VARIANT out;
  VariantInit(&out);
  ASSERT_EQ(VariantChangeTypeEx(&out, &ref, LOCALE_USER_DEFAULT, 0, VT_BSTR), S_OK);
  EXPECT_EQ(BstrView(out.bstrVal), u"12,5");
  VariantClear(&out);

  VARIANT inner = Make(Str(u"7"));
  VARIANT refVariant;
  VariantInit(&refVariant);
  refVariant.vt = VT_BYREF | VT_VARIANT;
  // A reference to a whole VARIANT takes its type from the target, here text, so two steps are
  // needed to reach the value 7. The string stays owned by inner.
  refVariant.pvarVal = &inner;
  ASSERT_EQ(VariantChangeTypeEx(&out, &refVariant, LOCALE_USER_DEFAULT, 0, VT_I4), S_OK);
  EXPECT_EQ(out.lVal, 7);
  EXPECT_EQ(BstrView(inner.bstrVal), u"7");  // the referenced value is untouched
  VariantClear(&inner);

  VARIANT dangling;
  VariantInit(&dangling);
  dangling.vt = VT_BYREF | VT_I4;
  // A reference type for which no pointer was stored is expected to give E_POINTER, not a type
  // mismatch.
  EXPECT_EQ(VariantChangeTypeEx(&out, &dangling, LOCALE_USER_DEFAULT, 0, VT_I4), E_POINTER);
}

// An array is never reduced to a scalar or given another element type, and a scalar is not wrapped
// into an array. The one conversion accepted here is to the identical array type, which makes a
// copy.
TEST(VariantChangeType, ArraysConvertOnlyToTheirOwnType) {
  VARIANT arr;
  VariantInit(&arr);
  arr.vt = VT_ARRAY | VT_I4;
  // Creates three elements with lower bound 1; the variant owns the array until arr is cleared at
  // the end.
  arr.parray = SafeArrayCreateVector(VT_I4, 1, 3);
  VARIANT out;
  VariantInit(&out);
  // The casts give the list elements one common type, which the loop's deduced initializer list
  // requires.
  for (VARTYPE target : {VARTYPE(VT_I4), VARTYPE(VT_BSTR), VARTYPE(VT_BOOL), VARTYPE(VT_ARRAY | VT_VARIANT)})
    EXPECT_EQ(VariantChangeTypeEx(&out, &arr, LOCALE_USER_DEFAULT, 0, target), DISP_E_TYPEMISMATCH)
        << VarTypeName(target);
  ASSERT_EQ(VariantChangeTypeEx(&out, &arr, LOCALE_USER_DEFAULT, 0, VT_ARRAY | VT_I4), S_OK);
  // Different pointers show that the array was copied and not shared, so out and arr can each be
  // cleared without freeing the other's data.
  EXPECT_NE(out.parray, arr.parray);
  EXPECT_EQ(SafeArrayElementCount(out.parray), 3u);
  VariantClear(&out);
  VARIANT scalar = Make(I4(1));
  EXPECT_EQ(VariantChangeTypeEx(&out, &scalar, LOCALE_USER_DEFAULT, 0, VT_ARRAY | VT_I4), DISP_E_TYPEMISMATCH);
  VariantClear(&arr);
}

// Converting an object to a plain type reads its value property and converts what that returns.
// Converting to an interface type asks the object itself. The reference counts check that neither
// path keeps or drops a reference, on success or on failure.
TEST(VariantChangeType, ObjectsConvertThroughTheirValueProperty) {
  TestDispatch object;
  {
    VARIANT value = Make(I4(7));
    object.SetValue(value);
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_DISPATCH;
    // Stores the pointer without adding a reference, so v must not be passed to VariantClear; that
    // would release a reference it never took.
    v.pdispVal = &object;
    VARIANT out;
    VariantInit(&out);
    ASSERT_EQ(VariantChangeTypeEx(&out, &v, LOCALE_USER_DEFAULT, 0, VT_BSTR), S_OK);
    EXPECT_EQ(BstrView(out.bstrVal), u"7");
    VariantClear(&out);
    // The flag forbids reading the value property, so the conversion fails. The read count of 1
    // comes from the text conversion above and shows that the object wasn't asked again.
    EXPECT_EQ(VariantChangeTypeEx(&out, &v, LOCALE_USER_DEFAULT, VARIANT_NOVALUEPROP, VT_I4), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(object.valueReads(), 1);

    ASSERT_EQ(VariantChangeTypeEx(&out, &v, LOCALE_USER_DEFAULT, 0, VT_UNKNOWN), S_OK);
    EXPECT_EQ(out.vt, VT_UNKNOWN);
    // One reference belongs to the object's creator and one to out, which clearing out gives back.
    EXPECT_EQ(object.refs(), 2u);
    VariantClear(&out);
    ASSERT_EQ(VariantChangeTypeEx(&out, &v, LOCALE_USER_DEFAULT, 0, VT_DISPATCH), S_OK);
    VariantClear(&out);
  }
  EXPECT_EQ(object.refs(), 1u);

  // No value was set on this object, so there is nothing to convert and the result is a type
  // mismatch, with the count back at 1.
  TestDispatch noValue;
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_DISPATCH;
  v.pdispVal = &noValue;
  VARIANT out;
  VariantInit(&out);
  EXPECT_EQ(VariantChangeTypeEx(&out, &v, LOCALE_USER_DEFAULT, 0, VT_I4), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(noValue.refs(), 1u);

  TestUnknown plain;
  // Retagging v without clearing it is right because it only borrowed the previous pointer.
  v.vt = VT_UNKNOWN;
  v.punkVal = &plain;
  // This object does not provide the dispatch interface, so it can neither become VT_DISPATCH nor
  // supply a value property for VT_I4. Both failures must leave its count at 1.
  EXPECT_EQ(VariantChangeTypeEx(&out, &v, LOCALE_USER_DEFAULT, 0, VT_DISPATCH), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(VariantChangeTypeEx(&out, &v, LOCALE_USER_DEFAULT, 0, VT_I4), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(plain.refs(), 1u);
}

// Feeds 3000 random texts to 12 target types and checks no particular value, only that each
// outcome is success, a type mismatch or an overflow. The German locale makes the comma a decimal
// separator, so both it and the point occur in texts.
TEST(VariantChangeType, ArbitraryTextGivesAResultOrAKnownFailure) {
  ScopedLocale locale(DE);
  ASSERT_TRUE(locale.ok()) << kLocaleMissing;
  // Texts made of the characters the parsers care about, in random order; fixed seed, bounded.
  const char16_t alphabet[] = u"0123456789+-.,eE: T\t9x\xFFFD\xD800";
  uint32_t seed = 12345;
  // A linear congruential generator; unsigned arithmetic wraps modulo 2^32, so the sequence is the
  // same on every run and a failure can be repeated.
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
  const VARTYPE targets[] = {VT_I1, VT_I2, VT_I4, VT_I8, VT_UI1, VT_UI8, VT_R4, VT_R8,
                             VT_CY, VT_DATE, VT_BOOL, VT_BSTR};
  for (int n = 0; n < 3000; ++n) {
    std::u16string text;
    // Gives 0 to 23 characters, so empty text is covered as well.
    const size_t length = next() % 24;
    // Subtracting one leaves out the terminating null of the array. The last two characters,
    // including an unpaired surrogate, test text that is not valid UTF-16.
    for (size_t k = 0; k < length; ++k) text.push_back(alphabet[next() % (std::size(alphabet) - 1)]);
    VARIANT in = Make(Str(text));
    for (VARTYPE vt : targets) {
      VARIANT out;
      VariantInit(&out);
      HRESULT hr = VariantChangeTypeEx(&out, &in, LOCALE_USER_DEFAULT, 0, vt);
      EXPECT_TRUE(hr == S_OK || hr == DISP_E_TYPEMISMATCH || hr == DISP_E_OVERFLOW)
          << Narrow(text) << " to " << VarTypeName(vt) << ": " << HResultHex(hr);
      // On success the result must carry exactly the requested type; on failure out is still empty
      // and clearing it does nothing.
      if (hr == S_OK) {
        EXPECT_EQ(out.vt, vt);
      }
      VariantClear(&out);
    }
    VariantClear(&in);
  }
}

}  // namespace
