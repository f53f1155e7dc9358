/*
 * Runs ParseArgument over two tables and a few single cases. One table pairs JSON text with the
 * DescribeVariant rendering of the variant expected from it; the other pairs text that must be
 * refused with a fragment of the error message. Each row becomes a test of its own, named by its
 * first field, so a failing conversion can be run alone. The single tests cover the deepest
 * permitted nesting and string contents that are better compared directly than through a
 * rendering.
 */
#include "tools/automate/argument_parser.h"

#include <gtest/gtest.h>

#include <string>

#include "tools/automate/variant_description_test_support.h"

namespace {

using automate_test::DescribeVariant;

// The rendering is type:value for a scalar and type[lower..upper]{elements} for an array, so an
// empty array that starts at 0 reads [0..-1]. Elements repeat their type only inside a VARIANT
// array.
struct ParseRow {
  // Becomes part of the test's name, so it must be unique within the table and use only letters,
  // digits and underscores.
  const char* name;
  std::string input;
  std::string expected;  // DescribeVariant of the result
};

// The plain forms come first, then the typed ones. Limits are probed from both sides: 2147483647
// stays an I4 while 2147483648 turns into an R8. Typed integer rows sit on the edge of their
// range, such as -128 for I1 and 65535 for UI2, where a wrong limit or cast would show. The CY row
// expects the stored count of ten-thousandths, so 1.2345 reads 12345.
const ParseRow kParseRows[] = {
    {"String", R"("x")", "BSTR:x"},
    {"EmptyString", R"("")", "BSTR:"},
    {"EscapedString", R"("a\"b\\c\n")", "BSTR:a\"b\\c\n"},
    {"Integer", "2", "I4:2"},
    {"NegativeInteger", "-7", "I4:-7"},
    {"SmallestI4", "-2147483648", "I4:-2147483648"},
    {"LargestI4", "2147483647", "I4:2147483647"},
    {"IntegerAboveI4IsR8", "2147483648", "R8:2147483648"},
    {"IntegerBelowI4IsR8", "-2147483649", "R8:-2147483649"},
    {"HugeUnsignedIsR8", "18446744073709551615", "R8:1.8446744073709552e+19"},
    {"Real", "2.5", "R8:2.5"},
    {"Exponent", "1e2", "R8:100"},
    {"True", "true", "BOOL:true"},
    {"False", "false", "BOOL:false"},
    {"Null", "null", "EMPTY"},
    {"Array", "[0,1,2,3,4]", "VARIANT[0..4]{I4:0,I4:1,I4:2,I4:3,I4:4}"},
    {"EmptyArray", "[]", "VARIANT[0..-1]{}"},
    {"MixedArray", R"(["X1", "Widget", 2.5, true, null])", "VARIANT[0..4]{BSTR:X1,BSTR:Widget,R8:2.5,BOOL:true,EMPTY}"},
    {"NestedArrays", R"([[1,"a"],[],[[2]]])",
     "VARIANT[0..2]{VARIANT[0..1]{I4:1,BSTR:a},VARIANT[0..-1]{},VARIANT[0..0]{VARIANT[0..0]{I4:2}}}"},
    {"TypedI4ArrayWithLbound1", R"({"vt": "I4[]", "lbound": 1, "value": [0, 1, 2]})", "I4[1..3]{0,1,2}"},
    {"TypedArrayNegativeLbound", R"({"vt": "I4[]", "lbound": -3, "value": [7]})", "I4[-3..-3]{7}"},
    {"TypedEmptyArrayKeepsLbound", R"({"vt": "I4[]", "lbound": 5, "value": []})", "I4[5..4]{}"},
    {"TypedArrayDefaultLbound", R"({"vt": "I4[]", "value": [9]})", "I4[0..0]{9}"},
    {"TypedVariantArrayLbound1", R"({"vt": "VARIANT[]", "lbound": 1, "value": [1, "b"]})", "VARIANT[1..2]{I4:1,BSTR:b}"},
    {"TypedElementInVariantArray", R"([{"vt": "I2", "value": 5}, {"vt": "I4[]", "lbound": 2, "value": [3]}])",
     "VARIANT[0..1]{I2:5,I4[2..2]{3}}"},
    {"BstrArray", R"({"vt": "BSTR[]", "value": ["a", "b"]})", "BSTR[0..1]{a,b}"},
    {"BoolArray", R"({"vt": "BOOL[]", "value": [true, false]})", "BOOL[0..1]{true,false}"},
    {"R8Array", R"({"vt": "R8[]", "value": [1, 2.5]})", "R8[0..1]{1,2.5}"},
    {"TypedR8FromInteger", R"({"vt": "R8", "value": 2})", "R8:2"},
    {"TypedBstr", R"({"vt": "BSTR", "value": "x"})", "BSTR:x"},
    {"TypedI4", R"({"vt": "I4", "value": -5})", "I4:-5"},
    {"TypedI2", R"({"vt": "I2", "value": -32768})", "I2:-32768"},
    {"TypedUI1", R"({"vt": "UI1", "value": 255})", "UI1:255"},
    {"TypedI1", R"({"vt": "I1", "value": -128})", "I1:-128"},
    {"TypedUI2", R"({"vt": "UI2", "value": 65535})", "UI2:65535"},
    {"TypedUI4", R"({"vt": "UI4", "value": 4294967295})", "UI4:4294967295"},
    {"TypedI8", R"({"vt": "I8", "value": 9223372036854775807})", "I8:9223372036854775807"},
    {"TypedI8Min", R"({"vt": "I8", "value": -9223372036854775808})", "I8:-9223372036854775808"},
    {"TypedUI8", R"({"vt": "UI8", "value": 18446744073709551615})", "UI8:18446744073709551615"},
    {"TypedR4", R"({"vt": "R4", "value": 0.5})", "R4:0.5"},
    {"TypedCurrencyScaled", R"({"vt": "CY", "value": 1.2345})", "CY:12345"},
    {"TypedDate", R"({"vt": "DATE", "value": 36526.5})", "DATE:36526.5"},
    {"TypedBool", R"({"vt": "BOOL", "value": true})", "BOOL:true"},
    {"TypedError", R"({"vt": "ERROR", "value": -2147352572})", "ERROR:-2147352572"},
    {"TypedNull", R"({"vt": "NULL"})", "NULL"},
    {"TypedEmptyWithNull", R"({"vt": "EMPTY", "value": null})", "EMPTY"},
};

class ParseTable : public ::testing::TestWithParam<ParseRow> {};

TEST_P(ParseTable, GivesTheVariant) {
  const ParseRow& row = GetParam();
  Result<OleVariant> parsed = ParseArgument(row.input);
  // Stops the test on failure because the next check reads the value. The streamed text is
  // evaluated only when the assertion fails, which is when error() has something to give.
  ASSERT_TRUE(parsed.ok()) << "input: " << row.input << "\nexpected: " << row.expected
                           << "\nerror: " << HResultHex(parsed.error().code) << " " << parsed.error().message;
  EXPECT_EQ(DescribeVariant(parsed.value().Raw()), row.expected) << "input: " << row.input;
}

// The lambda replaces the numeric suffix gtest would use, so a failure is reported under the row's
// name and keeps it when rows are inserted.
INSTANTIATE_TEST_SUITE_P(Rows, ParseTable, ::testing::ValuesIn(kParseRows),
                         [](const auto& info) { return std::string(info.param.name); });

// The error code is not part of a row, since each refusal must give E_INVALIDARG.
struct ErrorRow {
  const char* name;
  std::string input;
  std::string message;  // a part of the error's message
};

// Nested(3) is "[[[]]]": three arrays, the innermost empty.
std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Rows run from text the JSON library rejects to values the conversion rejects. The two kinds of
// overflow differ: 1e400 already fails while parsing, whereas 1e300 is a valid double that only
// the R4 and CY range checks refuse. Expected text that begins with a path, such as "[1][1]: ",
// also pins down which element is blamed. The row with 100000 levels shows that the depth limit
// stops the conversion long before the input's real depth is reached.
const ErrorRow kErrorRows[] = {
    {"Unterminated", "[1,", "not valid JSON"},
    {"EmptyText", "", "not valid JSON"},
    {"BareWord", "Widget", "not valid JSON"},
    {"TrailingText", "[1] 2", "not valid JSON"},
    {"SingleQuotes", "'x'", "not valid JSON"},
    {"InvalidUtf8", "\"\xff\"", "not valid JSON"},
    {"LoneSurrogateEscape", R"("\ud800")", "not valid JSON"},
    {"ObjectWithoutVt", R"({"value": 1})", "needs \"vt\""},
    {"VtNotAString", R"({"vt": 3, "value": 1})", "needs \"vt\""},
    {"UnknownType", R"({"vt": "I5", "value": 1})", "unknown type \"I5\""},
    {"LowerCaseType", R"({"vt": "i4", "value": 1})", "unknown type \"i4\""},
    {"UnknownKey", R"({"vt": "I4", "value": 1, "x": 2})", "unknown key \"x\""},
    {"RealForInteger", R"({"vt": "I4", "value": 2.5})", "2.5 is not an integer of type I4"},
    {"StringForInteger", R"({"vt": "I4", "value": "2"})", "\"2\" is not an integer of type I4"},
    {"UI1TooLarge", R"({"vt": "UI1", "value": 256})", "256 is out of the range of UI1"},
    {"UnsignedNegative", R"({"vt": "UI4", "value": -1})", "-1 is out of the range of UI4"},
    {"I4TooLarge", R"({"vt": "I4", "value": 2147483648})", "out of the range of I4"},
    {"R4TooLarge", R"({"vt": "R4", "value": 1e300})", "out of the range of R4"},
    {"NumberTooLargeForADouble", "1e400", "1e400 is out of the range of R8"},
    {"NegativeNumberTooLargeForADouble", "-1e400", "-1e400 is out of the range of R8"},
    {"NumberTooLargeForADoubleInsideAnArray", "[1, 2e999]", "2e999 is out of the range of R8"},
    {"TypedNumberTooLargeForADouble", R"({"vt": "R8", "value": 1e400})", "1e400 is out of the range of R8"},
    {"CurrencyTooLarge", R"({"vt": "CY", "value": 1e300})", "out of the range of CY"},
    {"MissingValue", R"({"vt": "I4"})", "I4 needs \"value\""},
    {"ValueForEmpty", R"({"vt": "EMPTY", "value": 1})", "takes no value"},
    {"LboundOnScalar", R"({"vt": "I4", "value": 1, "lbound": 0})", "\"lbound\" belongs only to array types"},
    {"LboundNotInteger", R"({"vt": "I4[]", "lbound": 1.5, "value": []})", "\"lbound\" must be a 32-bit integer"},
    {"LboundTooLarge", R"({"vt": "I4[]", "lbound": 2147483648, "value": []})", "\"lbound\" must be a 32-bit integer"},
    {"UpperBoundOverflows", R"({"vt": "I4[]", "lbound": 2147483647, "value": [1, 2]})", "upper bound does not fit"},
    {"ArrayValueNotArray", R"({"vt": "I4[]", "value": 1})", "I4[] needs \"value\" with a JSON array"},
    {"BadElementNamesIndex", R"({"vt": "I4[]", "value": [1, "a"]})", "[1]: \"a\" is not an integer of type I4"},
    {"NestedInTypedArray", R"({"vt": "I4[]", "value": [[1]]})", "[0]: elements of I4[] are plain JSON values"},
    {"BadElementDeepInside", R"([1, [2, {"vt": "UI1", "value": -1}]])", "[1][1]: -1 is out of the range of UI1"},
    {"ArrayOfEmpty", R"({"vt": "EMPTY[]", "value": []})", "there are no arrays of type EMPTY"},
    {"DispatchArgument", R"({"vt": "DISPATCH", "value": null})", "cannot be given as a scalar argument"},
    {"VariantScalar", R"({"vt": "VARIANT", "value": 1})", "write the value itself"},
    {"StringForBstrNumber", R"({"vt": "BSTR", "value": 1})", "1 is not a string"},
    {"NumberForBool", R"({"vt": "BOOL", "value": 1})", "1 is not true or false"},
    {"NestedTooDeep", Nested(kMaxArrayNesting + 1), "nested deeper than 64"},
    {"NestedFarTooDeep", Nested(100000), "nested deeper than 64"},
};

class ErrorTable : public ::testing::TestWithParam<ErrorRow> {};

TEST_P(ErrorTable, RefusesWithAMessage) {
  const ErrorRow& row = GetParam();
  Result<OleVariant> parsed = ParseArgument(row.input);
  // The input is cut to 80 characters because the deepest row is 200000 characters long.
  ASSERT_FALSE(parsed.ok()) << "input: " << row.input.substr(0, 80)
                            << "\nexpected an error with: " << row.message
                            << "\nactual: " << DescribeVariant(parsed.value().Raw());
  // A plain expectation, so that a wrong code and a wrong message are both reported in one run.
  EXPECT_EQ(parsed.error().code, E_INVALIDARG) << HResultHex(parsed.error().code);
  EXPECT_NE(parsed.error().message.find(row.message), std::string::npos)
      << "input: " << row.input.substr(0, 80) << "\nexpected a message with: " << row.message
      << "\nactual: " << parsed.error().message;
}

INSTANTIATE_TEST_SUITE_P(Rows, ErrorTable, ::testing::ValuesIn(kErrorRows),
                         [](const auto& info) { return std::string(info.param.name); });

// Exactly 64 arrays, at depths 0 to 63. Together with the NestedTooDeep row, which has one more,
// this fixes the limit from both sides.
TEST(ArgumentParser, DeepestAllowedNestingIsAccepted) {
  Result<OleVariant> parsed = ParseArgument(Nested(kMaxArrayNesting));
  EXPECT_TRUE(parsed.ok()) << parsed.error().message;
}

// The literal is split after \x9F because a hex escape takes every hex digit that follows, and the
// letter e is one.
TEST(ArgumentParser, StringsAreUtf8WhateverTheLocale) {
  // U+00FC, U+00DF, U+20AC and U+1F600 (a surrogate pair in UTF-16).
  Result<OleVariant> parsed = ParseArgument("\"Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x98\x80\"");
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  // Must hold before the next line, since bstrVal is meaningful only in a variant of this type.
  ASSERT_EQ(parsed.value().Type(), VT_BSTR);
  // Compared as UTF-16, where the last character takes two code units, so a conversion that
  // handled only the basic plane would fail here.
  EXPECT_EQ(std::u16string(BstrView(parsed.value().Raw().bstrVal)), u"Gr\u00FC\u00DFe \u20AC \U0001F600");
}

TEST(ArgumentParser, EscapedZeroStaysInsideTheString) {
  Result<OleVariant> parsed = ParseArgument(R"("a\u0000b")");
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  EXPECT_EQ(SysStringLen(parsed.value().Raw().bstrVal), 3u);
}

}  // namespace
