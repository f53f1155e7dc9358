/*
 * Runs the parts store against real Parts.dbf files and compares what comes back as text. A row of
 * kEdgeCases or kRefusals pairs seed rows and an action with the text expected; the parameterised
 * tests build a fresh table from the seeds, open a TPartDM on it and run the action through
 * Attempt. kLockedWrites instead runs one write twice, first under a held lock and then without
 * it. After the actions the tests check that the table is back in browse mode. A second TPartDM on
 * the same directory plays the other program, or shows what the file itself holds.
 */
#include "server/store/DataModule.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "platform/db/database_error.h"
#include "platform/db/file_lock.h"
#include "platform/db/testing/db_test_support.h"
#include "server/store/testing/store_test_support.h"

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

// The numbers are text because they go into the record as given: an empty string leaves the column
// blank, and an on-hand value of 2.5 can be seeded although the store reads that column as an
// integer.
struct Seed {
  std::string partNo, desc, price, onHand, reorder;
};

// A parts table in a temporary directory, written as another program would, then opened by a
// store.
struct Store {
  // Members are destroyed in reverse order, so dm goes, with its open table, before the directory
  // object does.
  TempDir dir;
  std::unique_ptr<TPartDM> dm;
  // With onHandDecimals at 1 the ONHAND column has room for a seed such as 2.5.
  explicit Store(const std::vector<Seed>& seeds, int onHandDecimals = 0) {
    RawTable raw;
    raw.columns = PartsColumns(onHandDecimals);
    for (const auto& s : seeds) raw.records.push_back(PartsRecord(s.partNo, s.desc, s.price, s.onHand, s.reorder));
    // The file has to be complete before the next line, because constructing a TPartDM already
    // opens the table and checks its columns.
    WriteBytes(dir.File("Parts.dbf"), raw.Bytes());
    dm = std::make_unique<TPartDM>(dir.path());
  }
};

// Turns either outcome into one string, so a case can expect a result or a failure in the same
// way. The prefix keeps a message apart from a returned text. An exception that is no Exception
// passes through and fails the test.
std::string Attempt(const std::function<std::string()>& fn) {
  try {
    return fn();
  } catch (const Exception& e) {
    return "error: " + e.Message();
  }
}

// A snapshot of the five columns of every row, used to compare the table before and after a
// change, or two stores with each other.
std::string All(TPartDM& dm) { return Describe(dm.GetAll(AllFields())); }

// The rows are filled by position, so the order of the members matters. onHandDecimals stands last
// with a default, which lets a row leave it out.
struct EdgeCase {
  const char* name;
  std::vector<Seed> seeds;
  std::function<std::string(TPartDM&)> act;
  std::string expected;
  int onHandDecimals = 0;
};

// Has to stand above kEdgeCases: globals of one source file are initialised from top to bottom,
// and the rows copy this vector. The cases count from its stock of 3, as in 3 - 3 = 0 and 3 - (-5)
// = 8.
const std::vector<Seed> kP1 = {{"P1", "Bolt", "2.5000", "3", "1"}};

// An expected text shows an array as its bounds and then its elements with type and value. GetPart
// gives one such array, GetAll an array of them, one for each row; [0..-1] is an array without
// elements, while EMPTY is no array at all.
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
       // Field 7 names no column. Its place is kept and holds EMPTY, so the price still stands at
       // the position where it was asked for.
       return Describe(dm.GetPart("P1", FieldArray({7, 2})));
     },
     "[0..1: EMPTY, R8 2.5]"},
    {"fields_with_bounds_1_to_3", kP1,
     [](TPartDM& dm) {
       // The second argument moves the lower bound to 1. Each row takes over the bounds of the
       // field array, 1 to 3 here, while the outer array still counts from 0.
       return Describe(dm.GetAll(FieldArray({0, 3, 4}, 1)));
     },
     "[0..0: [1..3: BSTR 'P1', I4 3, I4 1]]"},
    {"i4_and_variant_field_arrays_agree", kP1,
     [](TPartDM& dm) {
       // The comparison is made inside the case, so a mismatch shows only as 0 instead of 1,
       // without the two texts.
       return std::to_string(Describe(dm.GetAll(FieldArray({0, 2}))) ==
                             Describe(dm.GetAll(VariantArray({OleVariant(0), OleVariant(2)}))));
     },
     "1"},
    {"AddPart_part_number_only",
     {},
     [](TPartDM& dm) {
       // Only the number is given; the other columns of the new row have to read as an empty text
       // or 0.
       dm.AddPart(FieldArray({0}), VariantArray({OleVariant("X1")}));
       return All(dm);
     },
     "[0..0: [0..4: BSTR 'X1', BSTR '', R8 0, I4 0, I4 0]]"},
    {"AddPart_cuts_part_number_to_12",
     {},
     [](TPartDM& dm) {
       // 15 letters go in and the last three, MNO, are dropped without an error, as the column
       // holds 12.
       dm.AddPart(FieldArray({0}), VariantArray({OleVariant("ABCDEFGHIJKLMNO")}));
       return Describe(dm.GetAll(FieldArray({0})));
     },
     "[0..0: [0..0: BSTR 'ABCDEFGHIJKL']]"},
    {"lookup_is_case_sensitive",
     {{"AB", "upper", "1", "1", "1"}},
     [](TPartDM& dm) { return Describe(dm.GetPart("ab", FieldArray({1}))); },
     "EMPTY"},
    {"lookup_is_not_a_prefix_match",
     {{"AB1", "longer", "1", "1", "1"}},
     [](TPartDM& dm) { return Describe(dm.GetPart("AB", FieldArray({1}))); },
     "EMPTY"},
    {"ModifyPart_renames",
     {{"OLD", "x", "1", "1", "1"}},
     [](TPartDM& dm) {
       // The rename is a statement of its own because the operands of + may be evaluated in any
       // order, and both lookups must see the renamed row.
       bool ok = dm.ModifyPart("OLD", FieldArray({0}), VariantArray({OleVariant("NEW")}));
       return std::to_string(ok) + " " + Describe(dm.GetPart("OLD", FieldArray({0}))) + " " +
              Describe(dm.GetPart("NEW", FieldArray({1})));
     },
     "1 EMPTY [0..0: BSTR 'x']"},
    {"ModifyPart_keeps_unnamed_columns", kP1,
     [](TPartDM& dm) {
       // Only field 2 is named, so a ModifyPart that rewrote the whole row would show here as lost
       // text or stock.
       dm.ModifyPart("P1", FieldArray({2}), VariantArray({OleVariant(9.75)}));
       return All(dm);
     },
     "[0..0: [0..4: BSTR 'P1', BSTR 'Bolt', R8 9.75, I4 3, I4 1]]"},
    {"UsePart_all_of_the_stock_leaves_0", kP1, [](TPartDM& dm) { return std::to_string(dm.UsePart("P1", 3)); }, "0"},
    {"UsePart_too_many_keeps_both_blanks", kP1, [](TPartDM& dm) { return std::to_string(dm.UsePart("P1", 4)); },
     "error: You requested 4 of part P1.  That part currently has an onhand quantity of 3."},
    {"UsePart_negative_raises_the_stock", kP1,
     [](TPartDM& dm) {
       // UsePart runs before the lookup, so the 8 it returns is checked against the 8 that the row
       // then holds.
       std::string result = std::to_string(dm.UsePart("P1", -5));
       return result + " " + Describe(dm.GetPart("P1", FieldArray({3})));
     },
     "8 [0..0: I4 8]"},
    {"UsePart_zero_keeps_the_stock", kP1, [](TPartDM& dm) { return std::to_string(dm.UsePart("P1", 0)); }, "3"},
    {"UsePart_beyond_32_bits_fails_and_leaves_browse_mode",
     {{"BIG", "x", "1", "2147483647", "0"}},
     [](TPartDM& dm) {
       // 2147483647 - (-1) is one more than a 32-bit integer holds. The inner Attempt catches the
       // refusal, so the state can still be read afterwards; 1 is dsBrowse.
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
       // The inner Attempt lets the case go on after the failure and count the rows. If nothing
       // were raised, the word added would appear in the result.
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
       // Two fields but one value: the second field asks for index 1 of an array that ends at 0.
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
       // The text cannot become the integer that field 3 needs. No inner Attempt is needed, as the
       // test itself wraps the action in one.
       dm.AddPart(FieldArray({3}), VariantArray({OleVariant("many")}));
       return std::string("added");
     },
     "error: Invalid variant type conversion"},
    {"AddPart_failing_after_the_append_cancels_the_row",
     {},
     [](TPartDM& dm) {
       // 1e30 is a valid double, so it converts, but N(19,4) leaves 14 digits before the point and
       // the value needs 31. The failure therefore comes while the new row is pending, and 0 rows
       // show that the row was cancelled.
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
       // Both rows carry the number D; the first one goes and the row described as two stays.
       std::string result = std::to_string(dm.DeletePart("D"));
       return result + " " + Describe(dm.GetAll(FieldArray({1})));
     },
     "1 [0..0: [0..0: BSTR 'two']]"},
    {"GetAll_leaves_the_table_past_its_last_row",
     {{"A", "", "1", "1", "1"}, {"B", "", "1", "1", "1"}},
     [](TPartDM& dm) {
       // Reading all rows ends past the last one, yet CurrentRow stays at 1, the index of B
       // counted from 0. Code that uses the current row after GetAll has to locate its part first.
       dm.GetAll(FieldArray({0}));
       return std::to_string(dm.tblParts.Eof()) + " row " + std::to_string(dm.tblParts.CurrentRow());
     },
     "1 row 1"},
    {"lookup_moves_the_current_row",
     {{"A", "", "1", "1", "1"}, {"B", "", "1", "1", "1"}},
     [](TPartDM& dm) {
       // A lookup moves the cursor that all users of tblParts share, here to the second row.
       dm.GetPart("B", FieldArray({0}));
       return std::to_string(dm.tblParts.CurrentRow());
     },
     "1"},
    {"GetAll_sees_rows_another_process_appended", kP1,
     [](TPartDM& dm) {
       // dm is already open when the second store appends, so GetAll has to look at the file again
       // to find the row.
       TPartDM other(dm.dbParts.Directory());
       other.AddPart(FieldArray({0}), VariantArray({OleVariant("THEIRS")}));
       return Describe(dm.GetAll(FieldArray({0})));
     },
     "[0..1: [0..0: BSTR 'P1'], [0..0: BSTR 'THEIRS']]"},
    // Numbers that differ from every stored one, and writes of a row's own number, are no
    // conflict.
    {"AddPart_number_differing_in_case_or_length_is_added", kP1,
     [](TPartDM& dm) {
       // Case, length and a leading blank all make a number different, so none of the three is
       // refused as a duplicate of P1.
       dm.AddPart(FieldArray({0}), VariantArray({OleVariant("p1")}));
       dm.AddPart(FieldArray({0}), VariantArray({OleVariant("P")}));
       dm.AddPart(FieldArray({0}), VariantArray({OleVariant(" P1")}));
       return Describe(dm.GetAll(FieldArray({0})));
     },
     "[0..3: [0..0: BSTR 'P1'], [0..0: BSTR 'p1'], [0..0: BSTR 'P'], [0..0: BSTR ' P1']]"},
    {"ModifyPart_onto_its_own_number_is_no_rename", kP1,
     [](TPartDM& dm) {
       // Writing the row's own number back must not be mistaken for a clash with itself. The
       // second call adds trailing blanks, which do not count, so the number still reads P1.
       bool same = dm.ModifyPart("P1", FieldArray({0, 1}), VariantArray({OleVariant("P1"), OleVariant("Same")}));
       bool blank = dm.ModifyPart("P1", FieldArray({0, 1}), VariantArray({OleVariant("P1  "), OleVariant("Blank")}));
       return std::to_string(same) + std::to_string(blank) + " " + All(dm);
     },
     "11 [0..0: [0..4: BSTR 'P1', BSTR 'Blank', R8 2.5, I4 3, I4 1]]"},
    {"ModifyPart_renames_away_and_back", {{"A", "", "1", "1", "1"}, {"B", "", "1", "1", "1"}},
     [](TPartDM& dm) {
       // The second rename works only if C is found under its new number and A counts as free
       // again.
       bool away = dm.ModifyPart("A", FieldArray({0}), VariantArray({OleVariant("C")}));
       bool back = dm.ModifyPart("C", FieldArray({0}), VariantArray({OleVariant("A")}));
       return std::to_string(away) + std::to_string(back) + " " + Describe(dm.GetAll(FieldArray({0})));
     },
     "11 [0..1: [0..0: BSTR 'A'], [0..0: BSTR 'B']]"},
    {"duplicates_of_another_program_still_read_and_change",
     {{"D", "one", "1", "1", "1"}, {"D", "two", "1", "1", "1"}},
     [](TPartDM& dm) {
       // Two rows already share the number D. The change writes D back to the first of them, which
       // is no rename, so the second row does not cause a refusal.
       bool ok = dm.ModifyPart("D", FieldArray({0, 1}), VariantArray({OleVariant("D"), OleVariant("uno")}));
       return std::to_string(ok) + " " + Describe(dm.GetAll(FieldArray({0, 1})));
     },
     "1 [0..1: [0..1: BSTR 'D', BSTR 'uno'], [0..1: BSTR 'D', BSTR 'two']]"},
};

// GoogleTest finds this overload through the namespace of EdgeCase and prints the name; without it
// a failure would show the bytes of the struct.
void PrintTo(const EdgeCase& row, std::ostream* os) { *os << row.name; }

class StoreEdgeCase : public testing::TestWithParam<EdgeCase> {};

TEST_P(StoreEdgeCase, BehavesAsDocumented) {
  const EdgeCase& row = GetParam();
  Store store(row.seeds, row.onHandDecimals);
  // Failures expected by a row arrive here as text, so most actions can simply let them escape.
  std::string actual = Attempt([&] { return row.act(*store.dm); });
  EXPECT_EQ(actual, row.expected) << row.name;
  // Checked after every row, whether it succeeded or failed, because an edit left open would
  // affect the next change.
  EXPECT_EQ(store.dm->tblParts.State(), TDataSetState::dsBrowse) << row.name << ": the table is back in browse mode";
}

// The row names become part of the test names, so they must be unique and consist of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Rows, StoreEdgeCase, testing::ValuesIn(kEdgeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Changes the store refuses: each raises its message and leaves the table exactly as it was, in
// browse mode, ready for the next change.
struct Refusal {
  const char* name;
  std::vector<Seed> seeds;
  std::function<void(TPartDM&)> act;
  // Without the prefix that Attempt adds; the test puts it in front.
  std::string message;
};

// Like kP1, both seed lists have to stand above the table whose rows copy them.
const std::vector<Seed> kP1P2 = {{"P1", "Bolt", "2.5000", "3", "1"}, {"P2", "Nut", "0.5000", "9", "2"}};
// The first number fills all 12 characters, so a longer one that begins with it becomes the same
// number once it is cut.
const std::vector<Seed> kFullWidth = {{"ABCDEFGHIJKL", "Wide", "1", "1", "1"}, {"X", "", "1", "1", "1"}};

// The boolean result is dropped: an unknown part number would raise nothing and show up in the
// test as no failure.
void Modify(TPartDM& dm, const char* partNo, const std::vector<int32_t>& fields, const std::vector<OleVariant>& values) {
  dm.ModifyPart(partNo, FieldArray(fields), VariantArray(values));
}
// The description is the text that RaisesAndChangesNothing searches for, so no seed may contain
// it.
void Add(TPartDM& dm, const char* partNo) { dm.AddPart(FieldArray({0, 1}), VariantArray({OleVariant(partNo), OleVariant("new")})); }

const Refusal kRefusals[] = {
    {"ModifyPart_price_as_text", kP1P2, [](TPartDM& dm) { Modify(dm, "P1", {2}, {OleVariant("abc")}); },
     "Invalid variant type conversion"},
    {"ModifyPart_price_too_large_for_the_column", kP1P2, [](TPartDM& dm) { Modify(dm, "P1", {2}, {OleVariant(1e30)}); },
     "Value 1e+30 does not fit field 'UNITPRICE' (N(19,4))"},
    {"ModifyPart_stock_beyond_32_bits", kP1P2,
     [](TPartDM& dm) { Modify(dm, "P1", {3}, {OleVariant(3000000000.0)}); }, "Invalid variant type conversion"},
    {"ModifyPart_earlier_columns_are_not_kept", kP1P2,
     [](TPartDM& dm) { Modify(dm, "P1", {1, 0, 3}, {OleVariant("Changed"), OleVariant("P9"), OleVariant("abc")}); },
     "Invalid variant type conversion"},
    {"ModifyPart_fields_not_an_array", kP1P2,
     [](TPartDM& dm) { dm.ModifyPart("P1", OleVariant(3), VariantArray({OleVariant(1)})); }, "Variant is not an array"},
    {"ModifyPart_values_shorter", kP1P2,
     [](TPartDM& dm) { dm.ModifyPart("P1", FieldArray({1, 2}), VariantArray({OleVariant("x")})); },
     "Variant array index out of bounds"},
    {"ModifyPart_rename_onto_a_later_row", kP1P2, [](TPartDM& dm) { Modify(dm, "P1", {0}, {OleVariant("P2")}); },
     "Part number P2 is already in use."},
    {"ModifyPart_rename_onto_an_earlier_row", kP1P2, [](TPartDM& dm) { Modify(dm, "P2", {0}, {OleVariant("P1")}); },
     "Part number P1 is already in use."},
    {"ModifyPart_rename_with_trailing_blanks", kP1P2,
     [](TPartDM& dm) { Modify(dm, "P2", {0}, {OleVariant("P1   ")}); }, "Part number P1 is already in use."},
    {"ModifyPart_rename_cut_to_the_width", kFullWidth,
     [](TPartDM& dm) { Modify(dm, "X", {0}, {OleVariant("ABCDEFGHIJKLMNO")}); },
     "Part number ABCDEFGHIJKL is already in use."},
    {"AddPart_number_in_use", kP1P2, [](TPartDM& dm) { Add(dm, "P2"); }, "Part number P2 is already in use."},
    {"AddPart_number_with_trailing_blanks", kP1P2, [](TPartDM& dm) { Add(dm, "P1 "); },
     "Part number P1 is already in use."},
    {"AddPart_number_cut_to_the_width", kFullWidth, [](TPartDM& dm) { Add(dm, "ABCDEFGHIJKLXYZ"); },
     "Part number ABCDEFGHIJKL is already in use."},
    {"AddPart_number_another_process_added", kP1P2,
     [](TPartDM& dm) {
       // This read comes before the other store's append, so dm has seen the table without the new
       // number.
       dm.GetAll(FieldArray({0}));
       {
         TPartDM other(dm.dbParts.Directory());
         other.AddPart(FieldArray({0}), VariantArray({OleVariant("THEIRS")}));
       }
       // dm has not read the table since, so AddPart itself has to notice the number in the file.
       Add(dm, "THEIRS");
     },
     "Part number THEIRS is already in use."},
};

void PrintTo(const Refusal& row, std::ostream* os) { *os << row.name; }

class StoreRefusal : public testing::TestWithParam<Refusal> {};

TEST_P(StoreRefusal, RaisesAndChangesNothing) {
  const Refusal& row = GetParam();
  Store store(row.seeds);
  TPartDM& dm = *store.dm;
  std::string actual = Attempt([&] {
    row.act(dm);
    return std::string("no failure");
  });
  EXPECT_EQ(actual, "error: " + row.message);
  EXPECT_EQ(dm.tblParts.State(), TDataSetState::dsBrowse) << "the edit is not left open";
  // The price is left out because its two forms differ: the seed says 2.5000 and Describe prints
  // 2.5. The other three columns can be compared with the seed text as it stands.
  for (const Seed& seed : row.seeds)
    EXPECT_EQ(Describe(dm.GetPart(seed.partNo, FieldArray({0, 1, 3}))),
              "[0..2: BSTR '" + seed.partNo + "', BSTR '" + seed.desc + "', I4 " + seed.onHand + "]")
        << seed.partNo << " is unchanged and still found";
  // A store opened now reads from the file, so a change kept only in memory, or only on disk,
  // makes the two texts differ.
  TPartDM file(store.dir.path());
  EXPECT_EQ(All(dm), All(file)) << "what the store shows is what the file holds";
  EXPECT_EQ(Describe(file.GetAll(FieldArray({1}))).find("new"), std::string::npos) << "no row was added";
  // The next change goes through.
  EXPECT_TRUE(dm.ModifyPart(row.seeds[0].partNo, FieldArray({1}), VariantArray({OleVariant("next")})));
  // Reading through the second store shows that the later change reached the file.
  EXPECT_EQ(Describe(file.GetPart(row.seeds[0].partNo, FieldArray({1}))), "[0..0: BSTR 'next']");
}

INSTANTIATE_TEST_SUITE_P(Rows, StoreRefusal, testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// Another program holding the table's header lock (as a reader does while it loads the file)
// makes every write fail. Whatever step failed, no edit or pending row is left open: the table is
// back in browse mode, the rows are as they were, and once the lock is gone the same change works.
struct LockedWrite {
  const char* name;
  std::function<void(TPartDM&)> act;
};

// Each action must be a valid change of kP1P2, as it runs a second time without the lock and has
// to succeed then: P3 is a free number, and one piece taken from P1 leaves 2.
const LockedWrite kLockedWrites[] = {
    {"ModifyPart", [](TPartDM& dm) { Modify(dm, "P1", {1, 3}, {OleVariant("Changed"), OleVariant(7)}); }},
    {"AddPart", [](TPartDM& dm) { Add(dm, "P3"); }},
    {"UsePart", [](TPartDM& dm) { dm.UsePart("P1", 1); }},
    {"DeletePart", [](TPartDM& dm) { dm.DeletePart("P1"); }},
};

// Holds a shared lock on the header byte through a descriptor of its own, from construction until
// Release or the end of its scope.
class HeldHeaderLock {
 public:
  // EXPECT rather than ASSERT, because the fatal form returns from the function and cannot be used
  // in a constructor.
  explicit HeldHeaderLock(const std::string& path) : fd_(::open(path.c_str(), O_RDWR)) {
    EXPECT_GE(fd_, 0) << path;
    auto locked = dbf::LockByte(fd_, dbf::HeaderLockOffset(), dbf::LockMode::kShared, std::chrono::milliseconds(1000),
                                "busy");
    EXPECT_TRUE(locked.ok()) << locked.error().message;
  }
  ~HeldHeaderLock() { Release(); }
  void Release() {
    // Covers a second call as well as a file that did not open.
    if (fd_ < 0) return;
    dbf::UnlockByte(fd_, dbf::HeaderLockOffset());
    ::close(fd_);
    // The destructor calls Release again; without this mark it would close a number that may by
    // then belong to another file.
    fd_ = -1;
  }

 private:
  int fd_;
};

TEST(Store, AWriteThatFailsUnderAnotherProgramsLockLeavesNoEditOpen) {
  // Every action gets a fresh store, so a change made for one row cannot influence the next.
  for (const LockedWrite& row : kLockedWrites) {
    SCOPED_TRACE(row.name);
    Store store(kP1P2);
    TPartDM& dm = *store.dm;
    const std::string before = All(dm);
    // The write is meant to give up, so the wait for the lock is cut to 20 milliseconds.
    dm.tblParts.SetLockTimeout(std::chrono::milliseconds(20));
    HeldHeaderLock lock(store.dir.File("Parts.dbf"));
    EXPECT_EQ(Attempt([&] {
                row.act(dm);
                return std::string("no failure");
              }),
              "error: Table locked by another user.");
    EXPECT_EQ(dm.tblParts.State(), TDataSetState::dsBrowse);
    EXPECT_EQ(All(dm), before);
    // The lock has to go before the same change is tried again below.
    lock.Release();
    TPartDM file(store.dir.path());
    EXPECT_EQ(All(file), before) << "nothing reached the file";
    EXPECT_EQ(Attempt([&] {
                row.act(dm);
                return std::string("done");
              }),
              "done");
    EXPECT_EQ(All(file), All(dm)) << "the change made afterwards is stored";
    // Without this line a change that did nothing would pass, as the file and the store would
    // still agree.
    EXPECT_NE(All(dm), before);
  }
}

TEST(Store, OpeningFailsForATableWithoutTheExpectedColumns) {
  TempDir dir;
  RawTable raw;
  raw.columns = PartsColumns();
  // Only the type and the decimals are wrong here; name and width stay, so the message has to come
  // from the type check.
  raw.columns[2] = {"UNITPRICE", 'C', 19, 0, 0};
  WriteBytes(dir.File("Parts.dbf"), raw.Bytes());
  // FAIL leaves the test if the constructor returns. Only EDatabaseError is caught, so an error of
  // another type also fails the test.
  try {
    TPartDM dm(dir.path());
    FAIL() << "opened";
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(e.Message(), "Type mismatch for field 'UNITPRICE', expecting: Float actual: String");
  }
  try {
    TPartDM dm(dir.File("missing"));
    FAIL() << "connected";
  } catch (const EDatabaseError& e) {
    EXPECT_EQ(e.Message(),
              "Cannot connect to database 'PartDB': directory '" + dir.File("missing") + "' does not exist");
  }
}

TEST(Store, WrittenValuesSurviveAReopen) {
  Store store({});
  // The values sit at the edges: a price that uses all four decimals and both ends of the 32-bit
  // range. The lowest integer is written as a subtraction because 2147483648 alone does not fit an
  // int.
  store.dm->AddPart(AllFields(), VariantArray({OleVariant("R-1"), OleVariant("Round trip"), OleVariant(1234.5678),
                                               OleVariant(2147483647), OleVariant(-2147483647 - 1)}));
  const std::string dir = store.dir.path();
  // Closes only the store. The directory belongs to the Store object and stays, so the next one
  // reads the values from the file.
  store.dm.reset();
  TPartDM again(dir);
  EXPECT_EQ(Describe(again.GetAll(AllFields())),
            "[0..0: [0..4: BSTR 'R-1', BSTR 'Round trip', R8 1234.5678, I4 2147483647, I4 -2147483648]]");
  dbtest::ExpectSoundFile(dir + "/Parts.dbf", 1, 5);
}

}  // namespace
