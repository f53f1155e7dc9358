/*
 * Checks the printed text of variants in both forms against a table, then feeds the typed text to
 * ParseArgument and expects the same variant back. Both tests draw on the same rows; a flag leaves
 * out those that cannot make the return trip. Small builders make the variants that OleVariant's
 * constructors don't cover directly. A separate test covers the nesting limit.
 */
#include "tools/automate/result_printer.h"

#include <gtest/gtest.h>

#include <functional>

#include "tools/automate/argument_parser.h"
#include "tools/automate/variant_description_test_support.h"

namespace {

using automate_test::DescribeVariant;

// Builds a variant by hand for types and values set directly in the union. The type is set first
// and fill writes the matching member; whatever it stores there passes to the returned OleVariant.
OleVariant Raw(VARTYPE vt, std::function<void(VARIANT&)> fill) {
  VARIANT v;
  VariantInit(&v);
  v.vt = vt;
  fill(v);
  return OleVariant::Attach(&v);
}

OleVariant I4Array(LONG low, std::initializer_list<int32_t> values) {
  // The upper bound is inclusive: low 1 with three values gives 1..3. An empty list would give an
  // upper bound one below low, which is how an empty array is expressed.
  OleVariant a = OleVariant::CreateArray(low, low + static_cast<LONG>(values.size()) - 1, VT_I4);
  LONG i = low;
  for (int32_t v : values) a.PutElement(i++, OleVariant(v));
  return a;
}

// Elements are whole variants and may be arrays themselves, which is how the rows below build
// nested results.
OleVariant VariantArray(LONG low, std::initializer_list<OleVariant> values) {
  OleVariant a = OleVariant::CreateArray(low, low + static_cast<LONG>(values.size()) - 1, VT_VARIANT);
  LONG i = low;
  for (const OleVariant& v : values) a.PutElement(i++, v);
  return a;
}

OleVariant TwoByThree() {
  SAFEARRAYBOUND bounds[2] = {{2, 1}, {3, 0}};  // dimension 1: 1..2, dimension 2: 0..2
  SAFEARRAY* psa = SafeArrayCreate(VT_I4, 2, bounds);
  for (LONG i = 1; i <= 2; ++i)
    for (LONG j = 0; j <= 2; ++j) {
      LONG index[2] = {i, j};
      // The value spells out its own index, so swapped dimensions would show in the output: (1,2)
      // holds 12 and (2,0) holds 20.
      int32_t value = i * 10 + j;
      SafeArrayPutElement(psa, index, &value);
    }
  // The variant takes over psa, so the array is not destroyed here.
  return Raw(VT_ARRAY | VT_I4, [&](VARIANT& v) { v.parray = psa; });
}

// A row holds a function instead of a variant, so each test builds its own value and nothing is
// shared between them.
struct PrintRow {
  const char* name;
  std::function<OleVariant()> make;
  // Both texts are compared character by character, so key order and the absence of blanks matter.
  std::string plain;
  std::string typed;
  bool hasArgumentForm = true;  // objects, references and several dimensions have none
};

// Has static storage because the by-reference row only stores its address, which is read after the
// lambda has returned.
int32_t g_referenced = 41;

// The split in "\x9F" "e" is needed: a hex escape takes as many hex digits as follow, and the e
// would become part of it. The smallest I4 is written as -2147483647 - 1 because 2147483648
// doesn't fit an int before the minus is applied. Rows with a lower bound other than 0 show that
// the plain form drops it and the typed form keeps it.
const PrintRow kPrintRows[] = {
    {"Empty", [] { return OleVariant(); }, "null", R"({"vt":"EMPTY"})"},
    {"Null", [] { return OleVariant::Null(); }, "null", R"({"vt":"NULL"})"},
    {"I4", [] { return OleVariant(3); }, "3", R"({"vt":"I4","value":3})"},
    {"NegativeI4", [] { return OleVariant(-2147483647 - 1); }, "-2147483648", R"({"vt":"I4","value":-2147483648})"},
    {"R8", [] { return OleVariant(2.5); }, "2.5", R"({"vt":"R8","value":2.5})"},
    {"WholeR8StaysReal", [] { return OleVariant(2.0); }, "2.0", R"({"vt":"R8","value":2.0})"},
    {"BoolTrue", [] { return OleVariant(true); }, "true", R"({"vt":"BOOL","value":true})"},
    {"BoolFalse", [] { return OleVariant(false); }, "false", R"({"vt":"BOOL","value":false})"},
    {"AnyNonZeroBoolIsTrue", [] { return Raw(VT_BOOL, [](VARIANT& v) { v.boolVal = 1; }); }, "true",
     R"({"vt":"BOOL","value":true})"},
    {"Bstr", [] { return OleVariant(u"Widget"); }, R"("Widget")", R"({"vt":"BSTR","value":"Widget"})"},
    {"BstrIsUtf8", [] { return OleVariant(u"Gr\u00FC\u00DFe \u20AC"); }, "\"Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC\"",
     "{\"vt\":\"BSTR\",\"value\":\"Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC\"}"},
    {"BstrEscapes", [] { return OleVariant(u"a\"b\n"); }, R"("a\"b\n")", R"({"vt":"BSTR","value":"a\"b\n"})"},
    {"NullBstrIsEmptyText", [] { return Raw(VT_BSTR, [](VARIANT& v) { v.bstrVal = nullptr; }); }, R"("")",
     R"({"vt":"BSTR","value":""})"},
    {"UI1", [] { return Raw(VT_UI1, [](VARIANT& v) { v.bVal = 255; }); }, "255", R"({"vt":"UI1","value":255})"},
    {"I2", [] { return Raw(VT_I2, [](VARIANT& v) { v.iVal = -5; }); }, "-5", R"({"vt":"I2","value":-5})"},
    {"I8", [] { return Raw(VT_I8, [](VARIANT& v) { v.llVal = INT64_MIN; }); }, "-9223372036854775808",
     R"({"vt":"I8","value":-9223372036854775808})"},
    {"UI8", [] { return Raw(VT_UI8, [](VARIANT& v) { v.ullVal = UINT64_MAX; }); }, "18446744073709551615",
     R"({"vt":"UI8","value":18446744073709551615})"},
    {"Currency", [] { return Raw(VT_CY, [](VARIANT& v) { v.cyVal.int64 = 12345; }); }, "1.2345",
     R"({"vt":"CY","value":1.2345})"},
    {"ErrorCode", [] { return Raw(VT_ERROR, [](VARIANT& v) { v.scode = DISP_E_PARAMNOTFOUND; }); }, "-2147352572",
     R"({"vt":"ERROR","value":-2147352572})"},
    {"NullDispatch", [] { return Raw(VT_DISPATCH, [](VARIANT& v) { v.pdispVal = nullptr; }); },
     R"({"vt":"DISPATCH","value":null})", R"({"vt":"DISPATCH","value":null})", false},
    {"ByReferenceI4", [] { return Raw(VT_BYREF | VT_I4, [](VARIANT& v) { v.plVal = &g_referenced; }); }, "41",
     R"({"vt":"I4","value":41})", false},
    {"I4ArrayLbound1", [] { return I4Array(1, {0, 1, 2}); }, "[0,1,2]", R"({"vt":"I4[]","lbound":1,"value":[0,1,2]})"},
    {"EmptyVariantArray", [] { return OleVariant::CreateArray(0, -1, VT_VARIANT); }, "[]",
     R"({"vt":"VARIANT[]","lbound":0,"value":[]})"},
    {"EmptyI4ArrayKeepsLbound", [] { return OleVariant::CreateArray(5, 4, VT_I4); }, "[]",
     R"({"vt":"I4[]","lbound":5,"value":[]})"},
    {"RowArray",
     [] {
       // One outer element holding a row of five cells of mixed types. In the typed form each cell
       // names its type, because the elements of a VARIANT array can differ.
       return VariantArray(0, {VariantArray(0, {OleVariant(u"X1"), OleVariant(u"Widget"), OleVariant(2.5),
                                                OleVariant(5), OleVariant(1)})});
     },
     R"([["X1","Widget",2.5,5,1]])",
     R"({"vt":"VARIANT[]","lbound":0,"value":[{"vt":"VARIANT[]","lbound":0,"value":[{"vt":"BSTR","value":"X1"},)"
     R"({"vt":"BSTR","value":"Widget"},{"vt":"R8","value":2.5},{"vt":"I4","value":5},{"vt":"I4","value":1}]}]})"},
    {"NestedWithBoundsAndEmpty", [] { return VariantArray(1, {I4Array(3, {7}), OleVariant()}); }, "[[7],null]",
     R"({"vt":"VARIANT[]","lbound":1,"value":[{"vt":"I4[]","lbound":3,"value":[7]},{"vt":"EMPTY"}]})"},
    {"BstrArray",
     [] {
       // The array's type already covers its elements, so the typed form prints these strings
       // bare, unlike the cells of a VARIANT array.
       OleVariant a = OleVariant::CreateArray(0, 1, VT_BSTR);
       a.PutElement(0, OleVariant(u"a"));
       a.PutElement(1, OleVariant(u"b"));
       return a;
     },
     R"(["a","b"])", R"({"vt":"BSTR[]","lbound":0,"value":["a","b"]})"},
    {"TwoDimensions", TwoByThree, "[[10,11,12],[20,21,22]]",
     R"({"vt":"I4[]","lbound":[1,0],"value":[[10,11,12],[20,21,22]]})", false},
};

class PrintTable : public ::testing::TestWithParam<PrintRow> {};

TEST_P(PrintTable, PrintsPlainAndTyped) {
  const PrintRow& row = GetParam();
  OleVariant value = row.make();
  Result<nlohmann::ordered_json> plain = VariantToJson(value.Raw(), ValueForm::kPlain);
  Result<nlohmann::ordered_json> typed = VariantToJson(value.Raw(), ValueForm::kTyped);
  // Stops the test here on failure, since the lines below read the values of both results.
  ASSERT_TRUE(plain.ok() && typed.ok()) << "input: " << DescribeVariant(value.Raw());
  EXPECT_EQ(JsonLine(plain.value()), row.plain) << "input: " << DescribeVariant(value.Raw());
  EXPECT_EQ(JsonLine(typed.value()), row.typed) << "input: " << DescribeVariant(value.Raw());
}

// Names come from the rows, so a failing case can be picked out by name; they must be unique
// within the table.
INSTANTIATE_TEST_SUITE_P(Rows, PrintTable, ::testing::ValuesIn(kPrintRows),
                         [](const auto& info) { return std::string(info.param.name); });

// Drops the null object, the by-reference value and the two-dimensional array. The by-reference
// row, for instance, prints as a plain I4, so parsing could not restore the reference.
std::vector<PrintRow> RowsWithArgumentForm() {
  std::vector<PrintRow> rows;
  for (const PrintRow& row : kPrintRows)
    if (row.hasArgumentForm) rows.push_back(row);
  return rows;
}

// What --typed prints is an argument that stands for the same variant, so results can be passed
// back unchanged.
class RoundTripTable : public ::testing::TestWithParam<PrintRow> {};

TEST_P(RoundTripTable, TypedFormParsesBackToTheSameVariant) {
  const PrintRow& row = GetParam();
  OleVariant value = row.make();
  Result<nlohmann::ordered_json> typed = VariantToJson(value.Raw(), ValueForm::kTyped);
  ASSERT_TRUE(typed.ok());
  // Parses the printed line itself rather than the JSON value, so the escaping and number format
  // written by JsonLine are covered too.
  Result<OleVariant> back = ParseArgument(JsonLine(typed.value()));
  ASSERT_TRUE(back.ok()) << JsonLine(typed.value()) << ": " << back.error().message;
  // Compared through a description, because strings and arrays are held by pointer and two equal
  // variants have different addresses.
  EXPECT_EQ(DescribeVariant(back.value().Raw()), DescribeVariant(value.Raw())) << JsonLine(typed.value());
}

// The prefix "Rows" can be used again because the suite name keeps these tests apart from those of
// PrintTable.
INSTANTIATE_TEST_SUITE_P(Rows, RoundTripTable, ::testing::ValuesIn(RowsWithArgumentForm()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ResultPrinter, RefusesResultsNestedTooDeep) {
  OleVariant value(1);
  // The <= makes this 257 wraps around the number, one more than the limit of 256. The outermost
  // array has depth 0 and the innermost depth 256, which is the first depth refused.
  for (int i = 0; i <= kMaxResultNesting; ++i) value = VariantArray(0, {value});
  Result<nlohmann::ordered_json> json = VariantToJson(value.Raw(), ValueForm::kPlain);
  ASSERT_FALSE(json.ok());
  // Looks for part of the message, so that a failure for another reason, such as a damaged array,
  // doesn't pass.
  EXPECT_NE(json.error().message.find("nested deeper"), std::string::npos) << json.error().message;
}

}  // namespace
