/*
 * Checks the text and number conversions with tables of named rows, each row being one test. A row
 * either gives the expected value or, with nullopt, demands an EConvertError with the exact
 * message. The floating-point tests first set the locale through environment variables, because
 * the conversions look up the decimal separator on each call; the object that sets them restores
 * them when the test ends. Tests of the decimal comma need a compiled German locale and are
 * skipped where it is not found.
 */
#include "platform/gui/conversions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/automation/locale.h"
#include "platform/com/exception.h"

namespace {

// Switches the user's locale for one test and puts the environment back afterwards.
class ScopedLocale {
 public:
  // Both variables are saved before either is changed. Without locpath, LOCPATH keeps whatever
  // value it had. The environment belongs to the whole process, so two of these must not be alive
  // in different threads at once.
  explicit ScopedLocale(const char* name, const char* locpath = nullptr) {
    Save("LC_ALL", lcAll_);
    Save("LOCPATH", locpath_);
    setenv("LC_ALL", name, 1);
    if (locpath) setenv("LOCPATH", locpath, 1);
  }
  ~ScopedLocale() {
    Restore("LC_ALL", lcAll_);
    Restore("LOCPATH", locpath_);
  }

 private:
  // The value is copied into a string because a later setenv may invalidate the pointer that
  // getenv gave. A variable that is not set leaves the slot at nullopt.
  static void Save(const char* name, std::optional<std::string>& slot) {
    if (const char* v = std::getenv(name)) slot = v;
  }
  // A variable that was not set is removed again, not set to an empty text, since getenv tells the
  // two apart.
  static void Restore(const char* name, const std::optional<std::string>& slot) {
    if (slot)
      setenv(name, slot->c_str(), 1);
    else
      unsetenv(name);
  }
  std::optional<std::string> lcAll_;
  std::optional<std::string> locpath_;
};

// The directory of the test locales that the build compiles, or empty when there is none.
std::string TestLocaleDir() {
  // A directory named outright is tried before the build's own. Either counts only if the German
  // LC_NUMERIC file is really in it, so a stale setting falls through to the next choice.
  const char* dir = std::getenv("VANTORO_LOCPATH");
  if (dir && std::filesystem::exists(std::string(dir) + "/de_DE.UTF-8/LC_NUMERIC")) return dir;
  const char* build = std::getenv("VANTORO_BUILD_DIR");
  if (build && std::filesystem::exists(std::string(build) + "/locale/de_DE.UTF-8/LC_NUMERIC"))
    return std::string(build) + "/locale";
  return {};
}

// One case for StrToInt: name becomes part of the test's name, and text is passed on unchanged.
struct IntRow {
  const char* name;
  const char* text;
  std::optional<int32_t> expected;  // nullopt: refused
};

class StrToIntTable : public ::testing::TestWithParam<IntRow> {};

TEST_P(StrToIntTable, ConvertsOrRefusesWithTheIntegerMessage) {
  const IntRow& row = GetParam();
  if (row.expected) {
    int32_t actual = 0;
    // The assignment stands inside the macro so that an exception is reported with the input;
    // ASSERT ends the test there, as actual would hold no result to compare.
    ASSERT_NO_THROW(actual = StrToInt(row.text)) << "input '" << row.text << "'";
    EXPECT_EQ(actual, *row.expected) << "input '" << row.text << "'";
  } else {
    try {
      const int32_t actual = StrToInt(row.text);
      // Reached only if StrToInt returned. An exception of another type is not caught below and
      // fails the test through the framework.
      ADD_FAILURE() << "input '" << row.text << "' expected refusal, got " << actual;
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message(), "'" + std::string(row.text) + "' is not a valid integer value");
    }
  }
}

// The range rows come in pairs on both sides of each limit: 2147483647 and "$7FFFFFFF" pass where
// one more is refused, and "-$80000000" passes where "$80000000" does not. The lambda names each
// test after its row, so names must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Rows, StrToIntTable,
    ::testing::Values(
        IntRow{"Zero", "0", 0}, IntRow{"Digits", "123", 123}, IntRow{"LeadingBlanks", "   42", 42},
        IntRow{"PlusSign", "+7", 7}, IntRow{"MinusSign", "-7", -7}, IntRow{"LeadingZeros", "007", 7},
        IntRow{"BlanksThenSign", "  -0", 0}, IntRow{"Hex", "$FF", 255}, IntRow{"HexLowerCase", "$ff", 255},
        IntRow{"NegativeHex", "-$10", -16}, IntRow{"Highest", "2147483647", 2147483647},
        IntRow{"Lowest", "-2147483648", INT32_MIN}, IntRow{"HighestHex", "$7FFFFFFF", 2147483647},
        IntRow{"LowestHex", "-$80000000", INT32_MIN},
        IntRow{"Empty", "", std::nullopt}, IntRow{"BlanksAlone", "   ", std::nullopt},
        IntRow{"PlusAlone", "+", std::nullopt}, IntRow{"MinusAlone", " -", std::nullopt},
        IntRow{"DollarAlone", "$", std::nullopt}, IntRow{"SignAndDollar", "-$", std::nullopt},
        IntRow{"TrailingBlank", "12 ", std::nullopt}, IntRow{"InnerBlank", "1 2", std::nullopt},
        IntRow{"Letters", "abc", std::nullopt}, IntRow{"TrailingLetter", "12a", std::nullopt},
        IntRow{"CStyleHex", "0x10", std::nullopt}, IntRow{"Decimal", "1.0", std::nullopt},
        IntRow{"TwoSigns", "+-1", std::nullopt}, IntRow{"BadHexDigit", "$G", std::nullopt},
        IntRow{"Tab", "\t5", std::nullopt}, IntRow{"AboveRange", "2147483648", std::nullopt},
        IntRow{"BelowRange", "-2147483649", std::nullopt}, IntRow{"HexAboveRange", "$80000000", std::nullopt},
        IntRow{"HexAllBits", "$FFFFFFFF", std::nullopt},
        IntRow{"Huge", "99999999999999999999999", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// The same layout as IntRow with a double result; the text is written in the separator of the
// suite that uses it.
struct FloatRow {
  const char* name;
  const char* text;
  std::optional<double> expected;  // nullopt: refused
};

// Shared by the point and comma suites, which differ only in the locale set beforehand. It returns
// void because ASSERT_NO_THROW leaves the function by a plain return.
void CheckFloat(const FloatRow& row) {
  if (row.expected) {
    double actual = 0;
    ASSERT_NO_THROW(actual = StrToFloat(row.text)) << "input '" << row.text << "'";
    // Allows a difference of a few units in the last place, which an exact comparison would not.
    EXPECT_DOUBLE_EQ(actual, *row.expected) << "input '" << row.text << "'";
  } else {
    try {
      const double actual = StrToFloat(row.text);
      ADD_FAILURE() << "input '" << row.text << "' expected refusal, got " << actual;
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message(), "'" + std::string(row.text) + "' is not a valid floating point value");
    }
  }
}

class StrToFloatPointTable : public ::testing::TestWithParam<FloatRow> {};

TEST_P(StrToFloatPointTable, ConvertsOrRefusesUnderADecimalPointLocale) {
  // Set before the conversion so that the separator is a point even if the tests run under another
  // locale.
  ScopedLocale locale("C");
  CheckFloat(GetParam());
}

// Besides the plain forms, the rows cover what strtod by itself would accept but the scan refuses:
// "inf", "nan" and "0x1p3". "1E-400" is expected to give 0 while "1e400" is refused, so the two
// ends of the range behave differently.
INSTANTIATE_TEST_SUITE_P(
    Rows, StrToFloatPointTable,
    ::testing::Values(
        FloatRow{"Zero", "0", 0.0}, FloatRow{"Fraction", "1.5", 1.5}, FloatRow{"BlanksAround", "  1.5  ", 1.5},
        FloatRow{"Negative", "-2.25", -2.25}, FloatRow{"Plus", "+3", 3.0}, FloatRow{"NoIntegerPart", ".5", 0.5},
        FloatRow{"NoFraction", "5.", 5.0}, FloatRow{"Exponent", "1E3", 1000.0}, FloatRow{"SmallE", "1e-3", 0.001},
        FloatRow{"SignedExponent", "1.5E+2", 150.0}, FloatRow{"EverythingAndBlanks", "  -1.25e2  ", -125.0},
        FloatRow{"Underflow", "1E-400", 0.0}, FloatRow{"Padded", "0001.000", 1.0},
        FloatRow{"Empty", "", std::nullopt}, FloatRow{"BlanksAlone", "   ", std::nullopt},
        FloatRow{"PlusAlone", "+", std::nullopt}, FloatRow{"MinusAlone", " - ", std::nullopt},
        FloatRow{"PointAlone", ".", std::nullopt}, FloatRow{"CommaInPointLocale", "1,5", std::nullopt},
        FloatRow{"TwoPoints", "1.2.3", std::nullopt}, FloatRow{"ExponentWithoutDigits", "1E", std::nullopt},
        FloatRow{"ExponentSignOnly", "1E+", std::nullopt}, FloatRow{"ExponentAlone", "E5", std::nullopt},
        FloatRow{"ThousandsBlank", "1 000", std::nullopt}, FloatRow{"ThousandsComma", "1,000.5", std::nullopt},
        FloatRow{"Letters", "abc", std::nullopt}, FloatRow{"Overflow", "1e400", std::nullopt},
        FloatRow{"NegativeOverflow", "-1e400", std::nullopt}, FloatRow{"TrailingLetter", "1.5x", std::nullopt},
        FloatRow{"TrailingWord", "1.5 x", std::nullopt}, FloatRow{"Infinity", "inf", std::nullopt},
        FloatRow{"NotANumber", "nan", std::nullopt}, FloatRow{"HexFloat", "0x1p3", std::nullopt},
        FloatRow{"FractionalExponent", "1e5.5", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

class StrToFloatCommaTable : public ::testing::TestWithParam<FloatRow> {};

TEST_P(StrToFloatCommaTable, ConvertsOrRefusesUnderADecimalCommaLocale) {
  const std::string dir = TestLocaleDir();
  // GTEST_SKIP returns from the test, so the locale below is not set from an empty directory.
  if (dir.empty()) GTEST_SKIP() << "the build's de_DE.UTF-8 test locale is missing (target vantoro_test_locales)";
  ScopedLocale locale("de_DE.UTF-8", dir.c_str());
  // Confirms that the locale took effect; otherwise each row with a comma would fail with a
  // misleading message about the conversion.
  ASSERT_EQ(LocaleNumberFormat(LOCALE_USER_DEFAULT).decimalSeparator, ",");
  CheckFloat(GetParam());
}

// In "1.5" the scan stops at the point, which is not the separator here, and the rest is refused.
// "1.000,5" stops at the same place, so a thousands point is not skipped either.
INSTANTIATE_TEST_SUITE_P(
    Rows, StrToFloatCommaTable,
    ::testing::Values(FloatRow{"Comma", "1,5", 1.5}, FloatRow{"NegativeWithBlanks", " -2,25 ", -2.25},
                      FloatRow{"CommaAndExponent", "1,5E3", 1500.0}, FloatRow{"Integer", "42", 42.0},
                      FloatRow{"PointRefused", "1.5", std::nullopt},
                      FloatRow{"ThousandsPointRefused", "1.000,5", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// One case for FloatToStr; expected is compared character by character, including the capital E
// and the absence of padding in the exponent.
struct FormatRow {
  const char* name;
  double value;
  const char* expected;
};

class FloatToStrTable : public ::testing::TestWithParam<FormatRow> {};

TEST_P(FloatToStrTable, WritesTheGeneralFormatWithFifteenDigits) {
  ScopedLocale locale("C");
  EXPECT_EQ(FloatToStr(GetParam().value), GetParam().expected) << "value " << GetParam().value;
}

// Two rows mark the switch to scientific notation: 100000000000000 has the decimal exponent 14 and
// stays fixed, 1e15 has 15 and becomes "1E15". "Rounded" cuts eighteen digits to fifteen, so the
// mantissa ends in 346 instead of 345678.
INSTANTIATE_TEST_SUITE_P(
    Rows, FloatToStrTable,
    ::testing::Values(FormatRow{"Zero", 0.0, "0"}, FormatRow{"NegativeZero", -0.0, "0"},
                      FormatRow{"Fraction", 12.5, "12.5"}, FormatRow{"Integer", 25.0, "25"},
                      FormatRow{"Negative", -2.5, "-2.5"}, FormatRow{"SmallFixed", 0.0001, "0.0001"},
                      FormatRow{"SmallScientific", 0.00001, "1E-5"}, FormatRow{"Large", 1.5e20, "1.5E20"},
                      FormatRow{"FifteenDigits", 100000000000000.0, "100000000000000"},
                      FormatRow{"SixteenDigits", 1e15, "1E15"}, FormatRow{"Third", 1.0 / 3, "0.333333333333333"},
                      FormatRow{"Rounded", 123456789012345678.0, "1.23456789012346E17"},
                      FormatRow{"Price", 1234.56, "1234.56"}),
    [](const auto& info) { return std::string(info.param.name); });

// The second value checks that the separator is replaced in the mantissa while the exponent is
// still shortened: "1.5e-07" becomes "1,5E-7".
TEST(FloatToStr, UsesTheDecimalCommaOfTheUsersLocale) {
  const std::string dir = TestLocaleDir();
  if (dir.empty()) GTEST_SKIP() << "the build's de_DE.UTF-8 test locale is missing (target vantoro_test_locales)";
  ScopedLocale locale("de_DE.UTF-8", dir.c_str());
  EXPECT_EQ(FloatToStr(12.5), "12,5");
  EXPECT_EQ(FloatToStr(1.5e-7), "1,5E-7");
}

}  // namespace
