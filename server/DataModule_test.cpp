/*
 * Tests the parts store TPartDM on table files written as raw bytes into temporary directories.
 * The bulk is a table of cases driven by one parameterised test: the seeds of a row become the
 * records of Parts.dbf, its function works on the opened store, and the outcome, whether a value
 * or an error message, is reduced to one string and compared. Variants are written out with their
 * bounds and types, so a right number of the wrong type still fails. After every row the table
 * must be in browse mode again. Two further tests cover opening failures and values read back
 * after a reopen.
 */
#include "server/DataModule.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/db/database_error.h"
#include "platform/db/db_test_support.h"
#include "server/store_test_support.h"

namespace {

using dbtest::PartsColumns;
using dbtest::PartsRecord;
using dbtest::RawTable;
using dbtest::TempDir;
using dbtest::WriteBytes;
using storetest::AllFields;
using storetest::Describe;
using storetest::FieldArray;
using storetest::VariantArray;

// One record as the texts of its columns, in the order of the store's field numbers 0 to 4. An
// empty text makes a blank column, which is how a value that was never entered is tested.
struct Seed {
  std::string partNo, desc, price, onHand, reorder;
};

// A parts table in a temporary directory, written as another program would, then opened by a
// store.
struct Store {
  // Declared before dm so that it is destroyed after it: the store closes its table before the
  // directory is removed.
  TempDir dir;
  std::unique_ptr<TPartDM> dm;
  explicit Store(const std::vector<Seed>& seeds, int onHandDecimals = 0) {
    RawTable raw;
    raw.columns = PartsColumns(onHandDecimals);
    for (const auto& s : seeds) raw.records.push_back(PartsRecord(s.partNo, s.desc, s.price, s.onHand, s.reorder));
    WriteBytes(dir.File("Parts.dbf"), raw.Bytes());
    // Opened last, because opening needs the finished file.
    dm = std::make_unique<TPartDM>(dir.path());
  }
};

// Turns an Exception into text, so a case can expect a failure in the same way as a value.
// Exceptions of other types pass through and fail the test.
std::string Attempt(const std::function<std::string()>& fn) {
  try {
    return fn();
  } catch (const Exception& e) {
    return "error: " + e.Message();
  }
}

std::string All(TPartDM& dm) { return Describe(dm.GetAll(AllFields())); }

// One row of the table. The name also becomes part of the test's name, so it must be unique and
// hold only letters, digits and underscores.
struct EdgeCase {
  const char* name;
  std::vector<Seed> seeds;
  std::function<std::string(TPartDM&)> act;
  std::string expected;
  // Decimals of the on-hand column in the written file. The default of 0 lets rows omit it; the
  // case with stored halves sets 1, and there 2.5 reads as 2 and 3.5 as 4.
  int onHandDecimals = 0;
};

// Stands above the table because its rows copy it during static initialisation, which follows the
// order of definition.
const std::vector<Seed> kP1 = {{"P1", "Bolt", "2.5000", "3", "1"}};

// Results are written as [low..high: elements], each element with its type, so "[0..-1]" is an
// array without elements and EMPTY a variant without a value. GetAll gives an array of rows that
// are arrays themselves. Boolean results appear as "1" and "0".
const EdgeCase kEdgeCases[] = {
    {"empty_GetAll_ignores_the_field_array",
     {},
     [](TPartDM& dm) { return Describe(dm.GetAll(OleVariant(7))); },
     "[0..-1]"},
    {"empty_GetPart_is_empty", {}, [](TPartDM& dm) { return Describe(dm.GetPart("P1", AllFields())); }, "EMPTY"},
    {"empty_DeletePart_is_false", {}, [](TPartDM& dm) { return std::to_string(dm.DeletePart("P1")); }, "0"},
    {"empty_ModifyPart_is_false",
     {},
     [](TPartDM& dm) { return std::to_string(dm.ModifyPart("P1", FieldArray({3}), VariantArray({OleVariant(1)}))); },
     "0"},
    {"empty_UsePart_names_the_part",
     {},
     [](TPartDM& dm) { return std::to_string(dm.UsePart("P1", 1)); },
     "error: Unknown part number P1."},
    {"fields_7_and_2", kP1,
     [](TPartDM& dm) {
       // The answer follows the order of the request, not that of the columns. Number 7 has no
       // column and yields EMPTY in its place; it does not shift the price or fail the call.
       return Describe(dm.GetPart("P1", FieldArray({7, 2})));
     },
     "[0..1: EMPTY, R8 2.5]"},
    {"fields_with_bounds_1_to_3", kP1,
     [](TPartDM& dm) {
       // The second argument is the lower bound of the field array. Each row takes over these
       // bounds, here 1..3, while the outer array still starts at 0.
       return Describe(dm.GetAll(FieldArray({0, 3, 4}, 1)));
     },
     "[0..0: [1..3: BSTR 'P1', I4 3, I4 1]]"},
    {"i4_and_variant_field_arrays_agree", kP1,
     [](TPartDM& dm) {
       // Compares two spellings of the same request, an array of integers and an array of
       // variants, so clients that can build only one kind get the same rows.
       return std::to_string(Describe(dm.GetAll(FieldArray({0, 2}))) ==
                             Describe(dm.GetAll(VariantArray({OleVariant(0), OleVariant(2)}))));
     },
     "1"},
    {"AddPart_part_number_only",
     {},
     [](TPartDM& dm) {
       dm.AddPart(FieldArray({0}), VariantArray({OleVariant("X1")}));
       return All(dm);
     },
     "[0..0: [0..4: BSTR 'X1', BSTR '', R8 0, I4 0, I4 0]]"},
    {"AddPart_cuts_part_number_to_12",
     {},
     [](TPartDM& dm) {
       // The 15 letters are cut to the first 12 without an error, so what is stored can differ
       // from what was passed.
       dm.AddPart(FieldArray({0}), VariantArray({OleVariant("ABCDEFGHIJKLMNO")}));
       return Describe(dm.GetAll(FieldArray({0})));
     },
     "[0..0: [0..0: BSTR 'ABCDEFGHIJKL']]"},
    {"AddPart_duplicate_adds_and_lookup_finds_the_first", kP1,
     [](TPartDM& dm) {
       // Part numbers are not kept unique: the count rises to 2, and a lookup still returns the
       // earlier row, "Bolt".
       dm.AddPart(FieldArray({0, 1}), VariantArray({OleVariant("P1"), OleVariant("Second")}));
       return Describe(dm.GetPart("P1", FieldArray({1}))) + " of " + std::to_string(dm.tblParts.RecordCount());
     },
     "[0..0: BSTR 'Bolt'] of 2"},
    {"lookup_is_case_sensitive",
     {{"AB", "upper", "1", "1", "1"}},
     [](TPartDM& dm) { return Describe(dm.GetPart("ab", FieldArray({1}))); },
     "EMPTY"},
    {"lookup_is_not_a_prefix_match",
     {{"AB1", "longer", "1", "1", "1"}},
     [](TPartDM& dm) { return Describe(dm.GetPart("AB", FieldArray({1}))); },
     "EMPTY"},
    {"ModifyPart_with_text_for_OnHand_is_false_and_keeps_the_row", kP1,
     [](TPartDM& dm) {
       // The description alone would be acceptable, but the text for the quantity does not
       // convert. The change is all or nothing, so "Bolt" must remain although its new value comes
       // first.
       bool ok = dm.ModifyPart("P1", FieldArray({1, 3}), VariantArray({OleVariant("Changed"), OleVariant("abc")}));
       return std::to_string(ok) + " " + Describe(dm.GetPart("P1", FieldArray({1, 3})));
     },
     "0 [0..1: BSTR 'Bolt', I4 3]"},
    {"ModifyPart_renames",
     {{"OLD", "x", "1", "1", "1"}},
     [](TPartDM& dm) {
       // The part number is a column like the others and may be changed. Afterwards the old number
       // finds nothing and the new one leads to the same row, with its description "x".
       bool ok = dm.ModifyPart("OLD", FieldArray({0}), VariantArray({OleVariant("NEW")}));
       return std::to_string(ok) + " " + Describe(dm.GetPart("OLD", FieldArray({0}))) + " " +
              Describe(dm.GetPart("NEW", FieldArray({1})));
     },
     "1 EMPTY [0..0: BSTR 'x']"},
    {"ModifyPart_keeps_unnamed_columns", kP1,
     [](TPartDM& dm) {
       dm.ModifyPart("P1", FieldArray({2}), VariantArray({OleVariant(9.75)}));
       return All(dm);
     },
     "[0..0: [0..4: BSTR 'P1', BSTR 'Bolt', R8 9.75, I4 3, I4 1]]"},
    {"ModifyPart_with_fields_not_an_array_is_false", kP1,
     [](TPartDM& dm) { return std::to_string(dm.ModifyPart("P1", OleVariant(3), VariantArray({OleVariant(1)}))); },
     "0"},
    {"ModifyPart_with_a_price_too_large_is_false", kP1,
     [](TPartDM& dm) {
       // The number converts to a double but does not fit the column. ModifyPart reports this as
       // false, whereas AddPart with the same price raises an error.
       bool ok = dm.ModifyPart("P1", FieldArray({2}), VariantArray({OleVariant(1e30)}));
       return std::to_string(ok) + " " + Describe(dm.GetPart("P1", FieldArray({2})));
     },
     "0 [0..0: R8 2.5]"},
    {"UsePart_all_of_the_stock_leaves_0", kP1, [](TPartDM& dm) { return std::to_string(dm.UsePart("P1", 3)); }, "0"},
    {"UsePart_too_many_keeps_both_blanks", kP1, [](TPartDM& dm) { return std::to_string(dm.UsePart("P1", 4)); },
     "error: You requested 4 of part P1.  That part currently has an onhand quantity of 3."},
    {"UsePart_negative_raises_the_stock", kP1,
     [](TPartDM& dm) {
       // A negative quantity returns stock: 3 - (-5) = 8. The part is read again to show that the
       // result was stored as well as returned.
       std::string result = std::to_string(dm.UsePart("P1", -5));
       return result + " " + Describe(dm.GetPart("P1", FieldArray({3})));
     },
     "8 [0..0: I4 8]"},
    {"UsePart_zero_keeps_the_stock", kP1, [](TPartDM& dm) { return std::to_string(dm.UsePart("P1", 0)); }, "3"},
    {"UsePart_beyond_32_bits_fails_and_leaves_browse_mode",
     {{"BIG", "x", "1", "2147483647", "0"}},
     [](TPartDM& dm) {
       // Taking -1 from 2147483647 would give 2147483648, one more than 32 bits hold. The inner
       // Attempt catches the error so that the table's state can be read afterwards; state 1 is
       // dsBrowse.
       std::string r = Attempt([&] { return std::to_string(dm.UsePart("BIG", -1)); });
       return r + " | state " + std::to_string(static_cast<int>(dm.tblParts.State()));
     },
     "error: The quantity on hand of part BIG would leave the range of a 32-bit integer. | state 1"},
    {"OnHand_halves_of_another_program_read_to_even",
     {{"H2", "", "1", "2.5", "0"}, {"H3", "", "1", "3.5", "0"}},
     [](TPartDM& dm) { return Describe(dm.GetAll(FieldArray({3}))); },
     "[0..1: [0..0: I4 2], [0..0: I4 4]]",
     1},
    {"blank_columns_read_as_empty_and_0",
     {{"NULLS", "", "", "", ""}},
     [](TPartDM& dm) { return All(dm); },
     "[0..0: [0..4: BSTR 'NULLS', BSTR '', R8 0, I4 0, I4 0]]"},
    {"GetAll_fields_not_an_array_fails_at_the_first_row", kP1,
     [](TPartDM& dm) { return Describe(dm.GetAll(OleVariant(3))); }, "error: Variant is not an array"},
    {"GetPart_fields_not_an_array_fails_for_a_found_row", kP1,
     [](TPartDM& dm) { return Describe(dm.GetPart("P1", OleVariant(3))); }, "error: Variant is not an array"},
    {"GetPart_fields_not_an_array_is_no_error_for_an_unknown_part", kP1,
     [](TPartDM& dm) { return Describe(dm.GetPart("NOPE", OleVariant(3))); }, "EMPTY"},
    {"AddPart_fields_not_an_array_changes_nothing", kP1,
     [](TPartDM& dm) {
       // The arguments are refused without leaving a row behind, so the count stays at 1.
       std::string r = Attempt([&] {
         dm.AddPart(OleVariant(0), VariantArray({OleVariant("X")}));
         return std::string("added");
       });
       return r + " | rows " + std::to_string(dm.tblParts.RecordCount());
     },
     "error: Variant is not an array | rows 1"},
    {"AddPart_values_shorter_changes_nothing",
     {},
     [](TPartDM& dm) {
       // Two fields but one value: the second field looks for a value at index 1, past the end. No
       // half-filled row may remain, hence 0 rows.
       std::string r = Attempt([&] {
         dm.AddPart(FieldArray({0, 3}), VariantArray({OleVariant("X")}));
         return std::string("added");
       });
       return r + " | rows " + std::to_string(dm.tblParts.RecordCount());
     },
     "error: Variant array index out of bounds | rows 0"},
    {"AddPart_value_that_does_not_convert",
     {},
     [](TPartDM& dm) {
       // The error leaves through this function, so "added" is not returned; the Attempt around
       // the whole case supplies the expected text.
       dm.AddPart(FieldArray({3}), VariantArray({OleVariant("many")}));
       return std::string("added");
     },
     "error: Invalid variant type conversion"},
    {"AddPart_failing_after_the_append_cancels_the_row",
     {},
     [](TPartDM& dm) {
       // The price converts and fails only when it is put into the column, after the append has
       // begun. The new row must then be cancelled: browse mode again and 0 rows, with the valid
       // part number "HUGE" dropped too.
       std::string r = Attempt([&] {
         dm.AddPart(FieldArray({0, 2}), VariantArray({OleVariant("HUGE"), OleVariant(1e30)}));
         return std::string("added");
       });
       return r + " | state " + std::to_string(static_cast<int>(dm.tblParts.State())) + " rows " +
              std::to_string(dm.tblParts.RecordCount());
     },
     "error: Value 1e+30 does not fit field 'UNITPRICE' (N(19,4)) | state 1 rows 0"},
    {"DeletePart_removes_the_first_match",
     {{"D", "one", "1", "1", "1"}, {"D", "two", "1", "1", "1"}},
     [](TPartDM& dm) {
       // With two rows of the same number, one call removes one row, the earlier, and "two" stays.
       std::string result = std::to_string(dm.DeletePart("D"));
       return result + " " + Describe(dm.GetAll(FieldArray({1})));
     },
     "1 [0..0: [0..0: BSTR 'two']]"},
    {"GetAll_leaves_the_table_past_its_last_row",
     {{"A", "", "1", "1", "1"}, {"B", "", "1", "1", "1"}},
     [](TPartDM& dm) {
       // Reading everything sets Eof, while the current row remains the last one, index 1 of two
       // rows counted from 0.
       dm.GetAll(FieldArray({0}));
       return std::to_string(dm.tblParts.Eof()) + " row " + std::to_string(dm.tblParts.CurrentRow());
     },
     "1 row 1"},
    {"lookup_moves_the_current_row",
     {{"A", "", "1", "1", "1"}, {"B", "", "1", "1", "1"}},
     [](TPartDM& dm) {
       // A lookup is not free of side effects: it leaves the table on the row it found, here index
       // 1.
       dm.GetPart("B", FieldArray({0}));
       return std::to_string(dm.tblParts.CurrentRow());
     },
     "1"},
    {"GetAll_sees_rows_another_process_appended", kP1,
     [](TPartDM& dm) {
       // A second store on the same directory takes the part of the other process. It writes while
       // dm is open, so GetAll must look at the file again and not rely on the row count it knew.
       TPartDM other(dm.dbParts.Directory());
       other.AddPart(FieldArray({0}), VariantArray({OleVariant("THEIRS")}));
       return Describe(dm.GetAll(FieldArray({0})));
     },
     "[0..1: [0..0: BSTR 'P1'], [0..0: BSTR 'THEIRS']]"},
};

// Found by GoogleTest through the type's namespace; without it, failure messages would show the
// bytes of the row.
void PrintTo(const EdgeCase& row, std::ostream* os) { *os << row.name; }

class StoreEdgeCase : public testing::TestWithParam<EdgeCase> {};

// Each row works on a fresh file. The state is checked after failures too, so an operation that
// throws and leaves an edit or an append open is caught here.
TEST_P(StoreEdgeCase, BehavesAsDocumented) {
  const EdgeCase& row = GetParam();
  Store store(row.seeds, row.onHandDecimals);
  std::string actual = Attempt([&] { return row.act(*store.dm); });
  EXPECT_EQ(actual, row.expected) << row.name;
  EXPECT_EQ(store.dm->tblParts.State(), TDataSetState::dsBrowse) << row.name << ": the table is back in browse mode";
}

INSTANTIATE_TEST_SUITE_P(Rows, StoreEdgeCase, testing::ValuesIn(kEdgeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Store, OpeningFailsForATableWithoutTheExpectedColumns) {
  TempDir dir;
  RawTable raw;
  raw.columns = PartsColumns();
  // Only this column differs from a valid table, so the mismatch reported must come from its type.
  raw.columns[2] = {"UNITPRICE", 'C', 19, 0, 0};
  WriteBytes(dir.File("Parts.dbf"), raw.Bytes());
  try {
    TPartDM dm(dir.path());
    // Reached only when the constructor did not throw. FAIL returns from the test, so the second
    // half is not run then.
    FAIL() << "opened";
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(e.Message(), "Type mismatch for field 'UNITPRICE', expecting: Float actual: String");
  }
  try {
    // Fails earlier than the case above: without the directory there is no connection and no table
    // to compare columns with.
    TPartDM dm(dir.File("missing"));
    FAIL() << "connected";
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(e.Message(),
              "Cannot connect to database 'PartDB': directory '" + dir.File("missing") + "' does not exist");
  }
}

TEST(Store, WrittenValuesSurviveAReopen) {
  Store store({});
  // Uses all four decimals of the price and both ends of the 32-bit range. The smallest value is
  // written as a subtraction because 2147483648 does not fit an int before the minus sign is
  // applied.
  store.dm->AddPart(AllFields(), VariantArray({OleVariant("R-1"), OleVariant("Round trip"), OleVariant(1234.5678),
                                               OleVariant(2147483647), OleVariant(-2147483647 - 1)}));
  const std::string dir = store.dir.path();
  // Closes the first store, so the values below come from the file and not from its memory. The
  // temporary directory belongs to the Store object and outlives this step.
  store.dm.reset();
  TPartDM again(dir);
  EXPECT_EQ(Describe(again.GetAll(AllFields())),
            "[0..0: [0..4: BSTR 'R-1', BSTR 'Round trip', R8 1234.5678, I4 2147483647, I4 -2147483648]]");
  dbtest::ExpectSoundFile(dir + "/Parts.dbf", 1, 5);
}

}  // namespace
