// The table the windows show over the grid view: sorting (numbers as numbers, stable, kept over
// reloads and events), filtering by part number or description, and the marking of parts at or
// below their reorder level, in both clients' views, over a real part server object.
#include "clients/common/PartTableModel.h"

#include <gtest/gtest.h>

#include <QTableWidget>
#include <memory>
#include <string>
#include <vector>

#include "clients/common/PartGridView.h"
#include "clients/common/client_test_support.h"

namespace {

using clienttest::AllFields;
using clienttest::CountingPartServer;
using clienttest::FieldArray;
using clienttest::VariantArray;
using Vantoro_TLB::TPartServer;

class PartTableTest : public clienttest::PartServerFixture {
 protected:
  void SetUp() override {
    PartServerFixture::SetUp();
    if (HasFatalFailure()) return;
    server_ = NewServer();
    counting_ = std::make_unique<CountingPartServer>(server_);
    // Numbers whose texts sort differently ("100" < "25" < "3" < "7"), one price twice, a
    // description in lower case, and two parts low (N-3 exactly at its level).
    AddPart(server_.get(), "W-10", "Washer", 0.5, 7, 10);
    AddPart(server_.get(), "B-2", "bolt", 12.5, 25, 5);
    AddPart(server_.get(), "N-3", "Nut", 2, 100, 100);
    AddPart(server_.get(), "A-4", "Axle", 12.5, 3, 1);
  }

  void TearDown() override {
    proxy_.reset();
    view_.reset();
    component_.reset();
    grid_.reset();
    table_.reset();
    counting_.reset();
    server_ = nullptr;
    PartServerFixture::TearDown();
  }

  TPartTableProxy& MakeTable(TShownFields shown) {
    table_ = std::make_unique<QTableWidget>(1, 1);
    table_->setObjectName("StringGrid1");
    grid_ = std::make_unique<TStringGrid>(nullptr, table_.get());
    component_ = std::make_unique<TPartServer>(nullptr);
    component_->SetActivation(counting_->AsRunningObject());
    view_ = std::make_unique<TPartGridView>(*grid_, *component_, shown);
    view_->BindHandlers();
    proxy_ = std::make_unique<TPartTableProxy>();
    proxy_->setSourceModel(&view_->Model());
    view_->RefreshGrid();
    return *proxy_;
  }

  // The part numbers in the order the table shows them, joined by blanks.
  std::string Shown() const {
    std::string out;
    for (int r = 0; r < proxy_->rowCount(); ++r)
      out += (out.empty() ? "" : " ") + proxy_->index(r, 0).data().toString().toStdString();
    return out;
  }
  std::string LowShown() const {
    std::string out;
    for (int r = 0; r < proxy_->rowCount(); ++r)
      if (proxy_->index(r, 0).data(TPartTableModel::kLowRole).toBool())
        out += (out.empty() ? "" : " ") + proxy_->index(r, 0).data().toString().toStdString();
    return out;
  }

  ComPtr<IPartServer> server_;
  std::unique_ptr<CountingPartServer> counting_;
  std::unique_ptr<QTableWidget> table_;
  std::unique_ptr<TStringGrid> grid_;
  std::unique_ptr<TPartServer> component_;
  std::unique_ptr<TPartGridView> view_;
  std::unique_ptr<TPartTableProxy> proxy_;
};

TEST_F(PartTableTest, UnsortedTheTableShowsTheServersOrderUnderTheGridsHeadings) {
  TPartTableProxy& proxy = MakeTable(TShownFields::sfAllFields);
  EXPECT_EQ(Shown(), "W-10 B-2 N-3 A-4");
  ASSERT_EQ(proxy.columnCount(), 5);
  for (int c = 0; c < 5; ++c)
    EXPECT_EQ(proxy.headerData(c, Qt::Horizontal, Qt::DisplayRole).toString().toStdString(), grid_->Cells(c, 0));
  EXPECT_EQ(proxy.index(1, 2).data().toString().toStdString(), grid_->Cells(2, 2)) << "the grid's own text";
}

TEST_F(PartTableTest, SortingComparesNumbersAsNumbersTextsWithoutCaseAndKeepsTiesInServerOrder) {
  struct Row {
    const char* name;
    int column;
    Qt::SortOrder order;
    const char* shown;
  } rows[] = {
      {"on hand up", 3, Qt::AscendingOrder, "A-4 W-10 B-2 N-3"},
      {"on hand down", 3, Qt::DescendingOrder, "N-3 B-2 W-10 A-4"},
      {"price up, equal prices in server order", 2, Qt::AscendingOrder, "W-10 N-3 B-2 A-4"},
      {"reorder up", 4, Qt::AscendingOrder, "A-4 B-2 W-10 N-3"},
      {"description without case", 1, Qt::AscendingOrder, "A-4 B-2 N-3 W-10"},
      {"part number", 0, Qt::AscendingOrder, "A-4 B-2 N-3 W-10"},
  };
  TPartTableProxy& proxy = MakeTable(TShownFields::sfAllFields);
  for (const Row& row : rows) {
    proxy.sort(-1);
    proxy.sort(row.column, row.order);
    EXPECT_EQ(Shown(), row.shown) << row.name;
  }
}

TEST_F(PartTableTest, TheSortIsKeptAcrossReloadsAndEvents) {
  TPartTableProxy& proxy = MakeTable(TShownFields::sfAllFields);
  proxy.sort(3, Qt::AscendingOrder);
  // OnAdd reloads the grid and the model.
  component_->AddPart(AllFields(), VariantArray({OleVariant("P-5"), OleVariant("Pin"), OleVariant(1.0),
                                                 OleVariant(int32_t{50}), OleVariant(int32_t{0})}));
  EXPECT_EQ(counting_->getAllCalls, 2);
  EXPECT_EQ(Shown(), "A-4 W-10 B-2 P-5 N-3");
  // OnModify rewrites one row without a reload, and the row moves to its place.
  component_->UsePart(BStr(u"N-3"), 99);
  EXPECT_EQ(counting_->getAllCalls, 2) << "the modification cost a GetAll";
  EXPECT_EQ(Shown(), "N-3 A-4 W-10 B-2 P-5");
  component_->DeletePart(BStr(u"W-10"));
  EXPECT_EQ(Shown(), "N-3 A-4 B-2 P-5");
}

TEST_F(PartTableTest, TheFilterMatchesPartNumberOrDescriptionIgnoringCase) {
  struct Row {
    const char* text;
    const char* shown;
  } rows[] = {
      {"", "W-10 B-2 N-3 A-4"}, {"b", "B-2"},          {"BOLT", "B-2"},     {"-1", "W-10"},
      {"a", "W-10 A-4"},        {"12.5", ""},           {"xyz", ""},
  };
  TPartTableProxy& proxy = MakeTable(TShownFields::sfAllFields);
  for (const Row& row : rows) {
    proxy.SetFilterText(QString::fromUtf8(row.text));
    EXPECT_EQ(Shown(), row.shown) << "filter \"" << row.text << "\"";
  }
  proxy.SetFilterText("a");
  component_->AddPart(FieldArray({0, 1}), VariantArray({OleVariant("Z-9"), OleVariant("Gasket")}));
  EXPECT_EQ(Shown(), "W-10 A-4 Z-9") << "a reload keeps the filter";
}

TEST_F(PartTableTest, PartsAtOrBelowTheirReorderLevelAreMarkedWithColourAndIconInBothClients) {
  for (TShownFields shown : {TShownFields::sfAllFields, TShownFields::sfStockFields}) {
    SCOPED_TRACE(shown == TShownFields::sfAllFields ? "admin" : "stock");
    TPartTableProxy& proxy = MakeTable(shown);
    EXPECT_EQ(proxy.columnCount(), shown == TShownFields::sfAllFields ? 5 : 4);
    EXPECT_EQ(LowShown(), "W-10 N-3");
    EXPECT_EQ(view_->Model().LowCount(), 2);
    for (int r = 0; r < proxy.rowCount(); ++r) {
      const bool low = proxy.index(r, 0).data(TPartTableModel::kLowRole).toBool();
      EXPECT_EQ(proxy.index(r, 0).data(Qt::DecorationRole).isValid(), low) << "row " << r << ": icon";
      EXPECT_FALSE(proxy.index(r, 1).data(Qt::DecorationRole).isValid()) << "one icon per row";
      EXPECT_EQ(proxy.index(r, 1).data(Qt::BackgroundRole).isValid(), low) << "row " << r << ": colour";
    }
    proxy.SetLowStockOnly(true);
    EXPECT_EQ(Shown(), "W-10 N-3");
    proxy.SetFilterText("n");
    EXPECT_EQ(Shown(), "N-3") << "both filters at once";
    proxy.SetFilterText("");
    // A new reorder level arrives as an event: the stock client has no column for it but takes
    // it for the mark, without a reload.
    const int calls = counting_->getAllCalls;
    component_->ModifyPart(BStr(u"B-2"), FieldArray({fnReorder}), VariantArray({OleVariant(int32_t{30})}));
    EXPECT_EQ(counting_->getAllCalls, calls);
    EXPECT_EQ(Shown(), "W-10 B-2 N-3");
    component_->ModifyPart(BStr(u"B-2"), FieldArray({fnReorder}), VariantArray({OleVariant(int32_t{5})}));
    EXPECT_EQ(Shown(), "W-10 N-3");
    proxy_.reset();
    view_.reset();
    component_.reset();
  }
}

TEST_F(PartTableTest, AReloadKeepsTheSelectedPartSelectedWhereverItMoved) {
  MakeTable(TShownFields::sfStockFields);
  grid_->SetRow(3);  // N-3
  // Deleting a part above it moves its row up; adding one keeps it where it is.
  component_->DeletePart(BStr(u"W-10"));
  EXPECT_EQ(grid_->Cells(0, grid_->Row()), "N-3");
  component_->AddPart(FieldArray({0}), VariantArray({OleVariant("C-1")}));
  EXPECT_EQ(grid_->Cells(0, grid_->Row()), "N-3");
  // The selected part itself deleted: the row stays within the grid.
  component_->DeletePart(BStr(u"N-3"));
  EXPECT_LT(grid_->Row(), grid_->RowCount());
}

}  // namespace
