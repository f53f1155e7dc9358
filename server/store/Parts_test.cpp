/*
 * Checks the two array conversions of TPart with tables of rows. Each row gives the input arrays
 * and one expected text, and the test turns the outcome, a result or a raised Exception, into such
 * a text before comparing. Success and failure therefore share one test body, and a new case needs
 * only a new row.
 */
#include "server/store/Parts.h"

#include <gtest/gtest.h>

#include "server/store/testing/store_test_support.h"

namespace {

using storetest::Describe;
using storetest::FieldArray;
using storetest::VariantArray;

// All five values differ, so an answer taken from the wrong field shows up in the text.
TPart Sample() {
  TPart p;
  p.PartNumber = "P-1";
  p.Description = "Hex bolt";
  p.UnitPrice = 0.25;
  p.OnHand = 40;
  p.Reorder = 10;
  return p;
}

struct GetValuesRow {
  const char* name;
  OleVariant fields;
  std::string expected;
};

class PartGetValues : public testing::TestWithParam<GetValuesRow> {};

TEST_P(PartGetValues, AnswersTheFieldArray) {
  const auto& row = GetParam();
  std::string actual;
  try {
    actual = Describe(Sample().GetValues(row.fields));
  } catch (const Exception& e) {
    // The prefix keeps a raised message apart from a described array, which begins with a bracket.
    actual = "error: " + e.Message();
  }
  EXPECT_EQ(actual, row.expected) << "fields " << Describe(row.fields);
}

// The rows pin down that the answer has the shape of the question. In bounds_kept, the numbers 3,
// 0, 4 at indexes 1..3 give 40, 'P-1' and 10 at those same indexes. An unknown number still takes
// up its place, as EMPTY, so the values after it do not shift. With no elements the bounds are
// 0..-1.
INSTANTIATE_TEST_SUITE_P(
    Rows, PartGetValues,
    testing::Values(GetValuesRow{"all_five", FieldArray({0, 1, 2, 3, 4}),
                                 "[0..4: BSTR 'P-1', BSTR 'Hex bolt', R8 0.25, I4 40, I4 10]"},
                    GetValuesRow{"unknown_number_stays_empty", FieldArray({7, 2}), "[0..1: EMPTY, R8 0.25]"},
                    GetValuesRow{"negative_number_stays_empty", FieldArray({-1}), "[0..0: EMPTY]"},
                    GetValuesRow{"bounds_kept", FieldArray({3, 0, 4}, 1), "[1..3: I4 40, BSTR 'P-1', I4 10]"},
                    GetValuesRow{"variant_elements", VariantArray({OleVariant(3), OleVariant("1")}),
                                 "[0..1: I4 40, BSTR 'Hex bolt']"},
                    GetValuesRow{"repeated_number", FieldArray({3, 3}), "[0..1: I4 40, I4 40]"},
                    GetValuesRow{"no_elements", FieldArray({}), "[0..-1]"},
                    GetValuesRow{"not_an_array", OleVariant(3), "error: Variant is not an array"},
                    GetValuesRow{"number_that_does_not_convert", VariantArray({OleVariant("two")}),
                                 "error: Invalid variant type conversion"}),
    [](const auto& info) { return std::string(info.param.name); });

struct LoadRow {
  const char* name;
  OleVariant fields, values;
  std::string expected;  // the part afterwards, or the error
};

std::string DescribePart(const TPart& p) {
  char price[32];
  // 15 significant digits print 2.5 as "2.5" and 0 as "0", without trailing zeros.
  std::snprintf(price, sizeof price, "%.15g", p.UnitPrice);
  return "'" + p.PartNumber + "' '" + p.Description + "' " + price + " " + std::to_string(p.OnHand) + " " +
         std::to_string(p.Reorder);
}

class PartLoadFromVariants : public testing::TestWithParam<LoadRow> {};

TEST_P(PartLoadFromVariants, SetsTheNamedFields) {
  const auto& row = GetParam();
  // A new part for each row: a field the row does not name stays at '' or 0 in the expected text.
  TPart part;
  std::string actual;
  try {
    part.LoadFromVariants(row.fields, row.values);
    // Reached only when nothing was raised. In values_shorter the part number is already set when
    // index 1 fails, but only the error is compared.
    actual = DescribePart(part);
  } catch (const Exception& e) {
    actual = "error: " + e.Message();
  }
  EXPECT_EQ(actual, row.expected) << "fields " << Describe(row.fields) << " values " << Describe(row.values);
}

// In all_converted, 2.5 becomes 2 and 3.5 becomes 4: halves round to the even integer. In
// empty_field_array, values is the plain number 5 and still no error comes, because its elements
// are read only for a known field number. In later_element_wins the values 1 and 2 both go to
// field 3, and 2 remains.
INSTANTIATE_TEST_SUITE_P(
    Rows, PartLoadFromVariants,
    testing::Values(
        LoadRow{"part_number_only", FieldArray({0}), VariantArray({OleVariant("X1")}), "'X1' '' 0 0 0"},
        LoadRow{"all_converted", FieldArray({0, 1, 2, 3, 4}),
                VariantArray({OleVariant(12), OleVariant("d"), OleVariant("2.5"), OleVariant(2.5), OleVariant(3.5)}),
                "'12' 'd' 2.5 2 4"},
        LoadRow{"later_element_wins", FieldArray({3, 3}), VariantArray({OleVariant(1), OleVariant(2)}), "'' '' 0 2 0"},
        LoadRow{"unknown_number_is_not_read", FieldArray({9, 0}), VariantArray({OleVariant(), OleVariant("A")}, 0),
                "'A' '' 0 0 0"},
        LoadRow{"empty_field_array", FieldArray({}), OleVariant(5), "'' '' 0 0 0"},
        LoadRow{"values_shorter", FieldArray({0, 3}), VariantArray({OleVariant("A")}),
                "error: Variant array index out of bounds"},
        LoadRow{"values_not_array", FieldArray({0}), OleVariant("A"), "error: Variant is not an array"},
        LoadRow{"value_does_not_convert", FieldArray({3}), VariantArray({OleVariant("abc")}),
                "error: Invalid variant type conversion"},
        LoadRow{"fields_not_array", OleVariant(0), VariantArray({OleVariant("A")}), "error: Variant is not an array"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
