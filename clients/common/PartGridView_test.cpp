// The grid view over a real part server object: what a reload shows, how each event changes the
// grid, and which events cost a GetAll (counted by a wrapper between the component and the
// object).
#include "clients/common/PartGridView.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTableWidget>
#include <memory>

#include "clients/common/client_test_support.h"
#include "platform/automation/testing/locale_test_support.h"
#include "platform/gui/application.h"
#include "server/store/DataModule.h"

namespace {

using clienttest::AllFields;
using clienttest::CountingPartServer;
using clienttest::Describe;
using clienttest::FieldArray;
using clienttest::GridText;
using clienttest::VariantArray;
using Vantoro_TLB::TPartServer;

// GridText gives one line for each grid row with " | " between cells, so these are the expected
// first lines of the admin and the stock grid.
constexpr const char* kAdminHeadings = "Part # | Description | Unit Price | On Hand | Reorder\n";
constexpr const char* kStockHeadings = "Part # | Description | Unit Price | On Hand\n";

// A change made through the component runs through the counting wrapper to the real server object,
// and its event comes back through the component to the view. A reload takes the same way to the
// server, which is why the wrapper can tell a row rewritten from an event from a whole reload.
class PartGridViewTest : public clienttest::PartServerFixture {
 protected:
  void SetUp() override {
    PartServerFixture::SetUp();
    // A fatal failure in the base SetUp returns only from that function; without this check a
    // server would be made on a fixture that isn't ready.
    if (HasFatalFailure()) return;
    server_ = NewServer();
    counting_ = std::make_unique<CountingPartServer>(server_);
  }

  // Goes from the view down to the server, each object before what it refers to. The component has
  // to be gone before the wrapper's count is read, and the base fixture ends last, after the last
  // reference to the server is dropped.
  void TearDown() override {
    view_.reset();
    component_.reset();
    grid_.reset();
    table_.reset();
    // The wrapper is null when SetUp returned early.
    if (counting_) {
      EXPECT_EQ(counting_->refs, 1u) << "the component kept a reference";
    }
    counting_.reset();
    server_ = nullptr;
    PartServerFixture::TearDown();
  }

  // The window's three pieces: a 1 x 1 grid, PartServer1 attached through the counting wrapper,
  // and the view bound to both.
  TPartGridView& MakeView(TShownFields shown) {
    // Every call makes the table, grid, component and view anew, so the second case of a loop
    // starts again from a 1 x 1 grid and a component that has made no call yet. The counter
    // belongs to the wrapper and goes on.
    table_ = std::make_unique<QTableWidget>(1, 1);
    table_->setObjectName("StringGrid1");
    grid_ = std::make_unique<TStringGrid>(nullptr, table_.get());
    component_ = std::make_unique<TPartServer>(nullptr);
    component_->SetActivation(counting_->AsRunningObject());
    view_ = std::make_unique<TPartGridView>(*grid_, *component_, shown);
    // Without this binding the component's events would reach no view, and changes to the server
    // would leave the grid as it was.
    view_->BindHandlers();
    return *view_;
  }

  // Changes the part on the server, not the grid: the grid changes only through the OnModify event
  // that the call sets off. Both lists must be in the same order, since values[i] belongs to
  // fields[i].
  void Modify(const std::string& number, const std::vector<int32_t>& fields, const std::vector<OleVariant>& values) {
    component_->ModifyPart(BStr::FromAnsi(number), FieldArray(fields), VariantArray(values));
  }

  ComPtr<IPartServer> server_;
  std::unique_ptr<CountingPartServer> counting_;
  std::unique_ptr<QTableWidget> table_;
  std::unique_ptr<TStringGrid> grid_;
  std::unique_ptr<TPartServer> component_;
  std::unique_ptr<TPartGridView> view_;
};

// The bounds and the element type are tested as well as the numbers, because the admin client
// sends this very array to the server.
TEST_F(PartGridViewTest, FieldNumbersAreAnIntegerArrayOfTheShownFieldsInOrder) {
  struct Row {
    const char* name;
    TShownFields shown;
    const char* expect;
  } rows[] = {
      {"admin", TShownFields::sfAllFields, "[0..4: I4 0, I4 1, I4 2, I4 3, I4 4]"},
      {"stock", TShownFields::sfStockFields, "[0..3: I4 0, I4 1, I4 2, I4 3]"},
  };
  for (const Row& row : rows) {
    TPartGridView& view = MakeView(row.shown);
    EXPECT_EQ(view.FieldNumbers().Type(), VT_ARRAY | VT_I4) << row.name << ": " << VarTypeName(view.FieldNumbers().Type());
    EXPECT_EQ(Describe(view.FieldNumbers()), row.expect) << row.name;
    // Building the view leaves the grid alone; headings and columns come with the first
    // RefreshGrid.
    EXPECT_EQ(GridText(*grid_), "\n") << row.name << ": the grid is one empty cell until the first reload";
  }
}

// A reply without rows has a high bound one below its low bound, so the row count comes to 0 + 1
// and the reload still writes the headings.
TEST_F(PartGridViewTest, AnEmptyTableShowsOnlyTheHeadings) {
  struct Row {
    const char* name;
    TShownFields shown;
    const char* expect;
  } rows[] = {
      {"admin", TShownFields::sfAllFields, kAdminHeadings},
      {"stock", TShownFields::sfStockFields, kStockHeadings},
  };
  for (const Row& row : rows) {
    MakeView(row.shown).RefreshGrid();
    EXPECT_EQ(grid_->RowCount(), 1) << row.name;
    EXPECT_EQ(GridText(*grid_), row.expect) << row.name;
  }
}

TEST_F(PartGridViewTest, AReloadShowsEveryPartInTableOrderWithTheValuesAsText) {
  // B-2 is added first and expected first: the grid keeps the server's order and doesn't sort. The
  // blank after "Bolt" is expected to be gone, though ValueText itself keeps blanks.
  AddPart(server_.get(), "B-2", "Bolt ", 12.5, 25, 5);
  AddPart(server_.get(), "A-1", "Nut", 0.25, 0, 100);
  MakeView(TShownFields::sfAllFields).RefreshGrid();
  EXPECT_EQ(GridText(*grid_), std::string(kAdminHeadings) +
                                  "B-2 | Bolt | 12.5 | 25 | 5\n"
                                  "A-1 | Nut | 0.25 | 0 | 100\n");
  EXPECT_EQ(counting_->getAllCalls, 1);
  // A second reload over a grid that had more rows: the heading row is rewritten, nothing else is
  // cleared but every shown cell is.
  BStr gone(u"B-2");
  // The grid has to shrink from three rows to two, and A-1 moves up from row 2 to row 1 with all
  // its cells rewritten.
  ASSERT_EQ(server_->DeletePart(gone.get()), S_OK);
  view_->RefreshGrid();
  EXPECT_EQ(GridText(*grid_), std::string(kAdminHeadings) + "A-1 | Nut | 0.25 | 0 | 100\n");
}

TEST_F(PartGridViewTest, ValuesBecomeTextByTheAutomationConversion) {
  struct Row {
    const char* name;
    OleVariant value;
    const char* expect;
  } rows[] = {
      {"a string is shown as it is", OleVariant("  padded  "), "  padded  "},
      {"an integer", OleVariant(int32_t{25}), "25"},
      {"a negative integer", OleVariant(int32_t{-3}), "-3"},
      {"a real", OleVariant(12.5), "12.5"},
      {"a real without decimals", OleVariant(3.0), "3"},
      {"empty", OleVariant(), ""},
  };
  for (const Row& row : rows) EXPECT_EQ(TPartGridView::ValueText(row.value), row.expect) << row.name;
  try {
    // An array has no text form, so the conversion must raise an error rather than give an empty
    // text.
    TPartGridView::ValueText(AllFields());
    ADD_FAILURE() << "an array became text";
  } catch (const EVariantError& e) {
    EXPECT_EQ(e.Message(), "Invalid variant type conversion");
  }
}

TEST_F(PartGridViewTest, PricesAreWrittenWithTheUsersDecimalSeparator) {
  // The conversion takes the decimal separator from the user's locale, so it has to be in force
  // before the first reload. A machine without this locale skips the test instead of failing it.
  ScopedLocale german("de_DE.UTF-8");
  if (!german.ok()) GTEST_SKIP() << kLocaleMissing;
  AddPart(server_.get(), "A-1", "Nut", 12.5, 7, 100);
  MakeView(TShownFields::sfStockFields).RefreshGrid();
  EXPECT_EQ(GridText(*grid_), std::string(kStockHeadings) + "A-1 | Nut | 12,5 | 7\n");
  // The reload and the event write their texts by different paths, RefreshGrid and FillRow, and
  // both must use the same separator.
  Modify("A-1", {fnUnitPrice}, {OleVariant(0.75)});
  EXPECT_EQ(grid_->Cells(2, 1), "0,75");
}

TEST_F(PartGridViewTest, APriceChangeRewritesItsRowFromTheEventWithoutAGetAll) {
  AddPart(server_.get(), "A-1", "Nut", 0.25, 7, 100);
  AddPart(server_.get(), "B-2", "Bolt", 12.5, 25, 5);
  MakeView(TShownFields::sfAllFields).RefreshGrid();
  // The event names one field, so FillRow writes a single cell: row 2, column 2.
  Modify("B-2", {fnUnitPrice}, {OleVariant(13.75)});
  // The one call is the test's own first reload.
  EXPECT_EQ(counting_->getAllCalls, 1) << "the modification cost a GetAll";
  EXPECT_EQ(GridText(*grid_), std::string(kAdminHeadings) +
                                  "A-1 | Nut | 0.25 | 7 | 100\n"
                                  "B-2 | Bolt | 13.75 | 25 | 5\n");
}

TEST_F(PartGridViewTest, TheStockViewSkipsTheReorderValueOfAnEvent) {
  AddPart(server_.get(), "A-1", "Nut", 0.25, 7, 100);
  MakeView(TShownFields::sfStockFields).RefreshGrid();
  // Field 4, the reorder level, has no column among the stock view's 0 to 3, so FillRow passes
  // over it and goes on to the price. The value skipped comes first, to show that it doesn't end
  // the row.
  Modify("A-1", {fnReorder, fnUnitPrice}, {OleVariant(int32_t{50}), OleVariant(0.3)});
  EXPECT_EQ(counting_->getAllCalls, 1);
  EXPECT_EQ(GridText(*grid_), std::string(kStockHeadings) + "A-1 | Nut | 0.3 | 7\n");
}

TEST_F(PartGridViewTest, UsePartRewritesOnlyTheOnHandColumn) {
  AddPart(server_.get(), "A-1", "Nut", 0.25, 7, 100);
  MakeView(TShownFields::sfAllFields).RefreshGrid();
  grid_->SetCells(1, 1, "edited here");  // proves the other columns are not rewritten
  // Using 2 of 7 leaves 5. The server answers with a modification event that names the quantity
  // alone, so the view treats it like any other change.
  component_->UsePart(BStr(u"A-1"), 2);
  EXPECT_EQ(counting_->getAllCalls, 1);
  EXPECT_EQ(GridText(*grid_), std::string(kAdminHeadings) + "A-1 | edited here | 0.25 | 5 | 100\n");
}

TEST_F(PartGridViewTest, ARenamedPartKeepsItsRowAndPlace) {
  AddPart(server_.get(), "A-1", "Nut", 0.25, 7, 100);
  AddPart(server_.get(), "B-2", "Bolt", 12.5, 25, 5);
  AddPart(server_.get(), "C-3", "Pin", 1, 2, 3);
  MakeView(TShownFields::sfAllFields).RefreshGrid();
  // The event is matched by the number the part had before, B-2, which is still in the grid's
  // cell; only then does FillRow overwrite that cell with Z-9. Matching by the new number would
  // find no row and cost a reload.
  Modify("B-2", {fnPartNumber, fnDescription}, {OleVariant("Z-9"), OleVariant("Big bolt")});
  EXPECT_EQ(counting_->getAllCalls, 1);
  EXPECT_EQ(GridText(*grid_), std::string(kAdminHeadings) +
                                  "A-1 | Nut | 0.25 | 7 | 100\n"
                                  "Z-9 | Big bolt | 12.5 | 25 | 5\n"
                                  "C-3 | Pin | 1 | 2 | 3\n");
}

TEST_F(PartGridViewTest, AModificationMatchesOnlyTheExactPartNumber) {
  AddPart(server_.get(), "ab", "Nut", 0.25, 7, 100);
  TPartGridView& view = MakeView(TShownFields::sfAllFields);
  view.RefreshGrid();
  struct Row {
    const char* name;
    OleVariant number;
    // True when no row equals the number exactly, in which case the view falls back to a whole
    // reload.
    bool expectReload;
  } rows[] = {
      {"the same text", OleVariant("ab"), false},
      {"another letter case", OleVariant("AB"), true},
      {"a trailing blank", OleVariant("ab "), true},
      {"a prefix", OleVariant("a"), true},
      {"the heading of column 0", OleVariant("Part #"), true},
  };
  // Not const, because the handler takes the part number by non-const reference, as the event
  // does.
  for (Row& row : rows) {
    // The counter runs on over the cases, so each is judged by the difference.
    const int before = counting_->getAllCalls;
    // The handler is called directly, so the server's own quantity stays 7. The first case writes
    // 1 into the grid and the next one's reload brings the 7 back. The heading text finds no match
    // because the search starts at row 1.
    view.PartServer1Modify(component_.get(), row.number, FieldArray({fnOnHand}), VariantArray({OleVariant(int32_t{1})}));
    EXPECT_EQ(counting_->getAllCalls - before, row.expectReload ? 1 : 0) << row.name;
    EXPECT_EQ(grid_->Cells(0, 0), "Part #") << row.name << ": the heading row was written as a part";
  }
}

TEST_F(PartGridViewTest, OfTwoRowsWithTheSamePartNumberOnlyTheUpperOneIsUpdated) {
  AddPart(server_.get(), "D-1", "first", 1, 1, 1);
  // The server refuses a second D-1, so the duplicate is written as another program would.
  PartDM->tblParts.Append();
  PartDM->tblPartsPARTNO.SetAsString("D-1");
  PartDM->tblPartsDESC.SetAsString("second");
  PartDM->tblPartsUNITPRICE.SetAsFloat(2);
  PartDM->tblPartsONHAND.SetAsInteger(2);
  PartDM->tblPartsREORDER.SetAsInteger(2);
  // The fields are set between Append and Post; Post is what stores the second D-1, without going
  // through the server object and its check for duplicates.
  PartDM->tblParts.Post();
  TPartGridView& view = MakeView(TShownFields::sfAllFields);
  view.RefreshGrid();
  OleVariant number("D-1");
  // The handler returns at the first row that matches, so the quantity of row 1 goes from 1 to 99
  // and row 2 keeps its 2.
  view.PartServer1Modify(component_.get(), number, FieldArray({fnOnHand}), VariantArray({OleVariant(int32_t{99})}));
  EXPECT_EQ(GridText(*grid_), std::string(kAdminHeadings) +
                                  "D-1 | first | 1 | 99 | 1\n"
                                  "D-1 | second | 2 | 2 | 2\n");
}

TEST_F(PartGridViewTest, FillRowSkipsFieldsNotShownAndTheLaterOfTwoValuesWins) {
  TPartGridView& view = MakeView(TShownFields::sfStockFields);
  view.RefreshGrid();
  // The table is empty, so the reload left only the heading row; FillRow needs a row 1 to write
  // into.
  grid_->SetRowCount(2);
  // FillRow reads the fields at the indices of the values, so both arrays are made with the same
  // second argument. Field 4 isn't shown and 7 names no field, so both are skipped; the
  // description is written twice and the second text stays.
  view.FillRow(1, FieldArray({fnReorder, 7, fnDescription, fnDescription, fnPartNumber}, 2),
               VariantArray({OleVariant(int32_t{5}), OleVariant("ignored"), OleVariant("old"), OleVariant("new"),
                             OleVariant("K-1")},
                            2));
  EXPECT_EQ(GridText(*grid_), std::string(kStockHeadings) + "K-1 | new |  | \n");
  try {
    // Two values for one field: the first pair is written, then reading the field at index 1 is
    // out of bounds and raises the array's own error.
    view.FillRow(1, FieldArray({0}), VariantArray({OleVariant("a"), OleVariant("b")}));
    ADD_FAILURE() << "a value without a field was accepted";
  } catch (const EVariantError& e) {
    EXPECT_EQ(e.Message(), "Variant array index out of bounds");
  }
}

TEST_F(PartGridViewTest, AdditionsDeletionsAndUnknownPartsReloadTheWholeGrid) {
  AddPart(server_.get(), "A-1", "Nut", 0.25, 7, 100);
  MakeView(TShownFields::sfStockFields).RefreshGrid();
  // The reorder level 4 is sent although this view shows no such column; the row appears through
  // the reload that OnAdd sets off, which makes the second GetAll.
  component_->AddPart(AllFields(), VariantArray({OleVariant("B-2"), OleVariant("Bolt"), OleVariant(1.5),
                                                 OleVariant(int32_t{3}), OleVariant(int32_t{4})}));
  EXPECT_EQ(counting_->getAllCalls, 2);
  EXPECT_EQ(GridText(*grid_), std::string(kStockHeadings) + "A-1 | Nut | 0.25 | 7\nB-2 | Bolt | 1.5 | 3\n");
  component_->DeletePart(BStr(u"A-1"));
  EXPECT_EQ(counting_->getAllCalls, 3);
  EXPECT_EQ(GridText(*grid_), std::string(kStockHeadings) + "B-2 | Bolt | 1.5 | 3\n");
  // A part the grid does not show yet (added behind the client's back).
  AddPart(counting_.get(), "C-3", "Pin", 1, 2, 3);  // its OnAdd reloads
  // Taken after the reloads that adding C-3 caused, so only the modification's own call is
  // counted.
  const int before = counting_->getAllCalls;
  grid_->SetRowCount(2);                            // the grid loses the row again
  // C-3 is on the server but in no grid row, so the handler can't rewrite a row and reloads; the
  // new quantity 9 comes from the server's reply, not from the event.
  Modify("C-3", {fnOnHand}, {OleVariant(int32_t{9})});
  EXPECT_EQ(counting_->getAllCalls - before, 1);
  EXPECT_EQ(GridText(*grid_), std::string(kStockHeadings) + "B-2 | Bolt | 1.5 | 3\nC-3 | Pin | 1 | 9\n");
}

TEST_F(PartGridViewTest, AFailedReloadLeavesTheGridAsItWas) {
  AddPart(server_.get(), "A-1", "Nut", 0.25, 7, 100);
  TPartGridView& view = MakeView(TShownFields::sfAllFields);
  view.RefreshGrid();
  const std::string before = GridText(*grid_);
  // Added to the store behind the server object's back, so no event reloads the grid.
  PartDM->AddPart(AllFields(), VariantArray({OleVariant("B-2"), OleVariant("Bolt"), OleVariant(12.5),
                                              OleVariant(int32_t{25}), OleVariant(int32_t{5})}));
  // Set with a final period and expected below without it: the period is lost on the way from the
  // server's error to the exception's message.
  counting_->getAllFailure = "Server is tired.";
  try {
    view.RefreshGrid();
    ADD_FAILURE() << "RefreshGrid succeeded";
  } catch (const EOleException& e) {
    EXPECT_EQ(e.Message(), "Server is tired");
  }
  // GetAll raises before the grid's size or cells are touched, so not even the new part's row
  // count shows.
  EXPECT_EQ(GridText(*grid_), before);
}

TEST_F(PartGridViewTest, AFailingReloadInsideAnEventIsShownAfterTheChangeSucceeded) {
  std::vector<std::string> shown;
  // Collects what would be shown to the user. The handler refers to a local of this test, so it
  // must be taken away again before the test ends.
  Application.OnException = [&](TObject*, const std::exception& e) { shown.push_back(e.what()); };
  MakeView(TShownFields::sfAllFields).RefreshGrid();
  counting_->getAllFailure = "Server is tired.";
  // The part is stored and the call succeeds; the failure belongs to the reload in the event
  // handler and must not come back to the caller as a failed AddPart.
  EXPECT_NO_THROW(component_->AddPart(FieldArray({0}), VariantArray({OleVariant("N-1")})));
  EXPECT_EQ(counting_->getAllCalls, 2) << "the event's reload was not tried";
  EXPECT_TRUE(shown.empty()) << "shown while the server's broadcast was still waiting";
  EXPECT_EQ(GridText(*grid_), kAdminHeadings);
  // The message waits in the event queue until events are processed, after the broadcast is over.
  QCoreApplication::processEvents();
  EXPECT_EQ(shown, std::vector<std::string>{"Server is tired"});
  Application.OnException = nullptr;
  // Lets GetAll succeed again, so that the next reload proves N-1 was stored all along. Only its
  // number was sent; the description is empty and the numbers are 0.
  counting_->getAllFailure.clear();
  view_->RefreshGrid();
  EXPECT_EQ(GridText(*grid_), std::string(kAdminHeadings) + "N-1 |  | 0 | 0 | 0\n");
}

}  // namespace
