// A reload of many rows: what the grid's widget is told, and that rows converted apart (on
// several threads) land in the grid and the table model exactly as one by one, a value without
// a text form included. The rows come from a stand-in server object that answers GetAll only.
#include <gtest/gtest.h>

#include <QAbstractItemModel>
#include <QTableWidget>
#include <memory>
#include <string>

#include "clients/common/PartGridView.h"
#include "clients/common/client_test_support.h"
#include "platform/automation/variant.h"

namespace {

using Vantoro_TLB::TPartServer;

// Answers GetAll with the rows it was given; every other call fails. No events.
class RowsServer final : public IPartServer {
 public:
  // The out pointer is cleared before the check, so a refused interface leaves the caller with
  // null. The three ids granted all lead to the same object.
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    *ppv = nullptr;
    if (riid != IID_IUnknown && riid != IID_IDispatch && riid != IID_IPartServer) return E_NOINTERFACE;
    *ppv = static_cast<IPartServer*>(this);
    // The caller owns this reference and gives it back with Release; TearDown relies on that
    // balance.
    AddRef();
    return S_OK;
  }
  // Counting only: the object is a member of the fixture, so reaching zero frees nothing. The
  // count starts at 1 for the fixture itself and must be back at 1 once the component is gone.
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }
  HRESULT GetTypeInfoCount(UINT* n) override {
    *n = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override { return E_NOTIMPL; }
  // The field array is ignored: the reply has all five fields whichever view asks. The caller gets
  // a copy, so a second reload finds rows unchanged.
  HRESULT GetAll(VARIANT, VARIANT* Value) override {
    ++getAllCalls;
    // VariantCopy clears its destination first, so the out value has to be a valid empty variant
    // before it.
    VariantInit(Value);
    return VariantCopy(Value, &rows.Raw());
  }
  HRESULT GetPart(BSTR, VARIANT, VARIANT*) override { return E_NOTIMPL; }
  HRESULT AddPart(VARIANT, VARIANT) override { return E_NOTIMPL; }
  HRESULT DeletePart(BSTR) override { return E_NOTIMPL; }
  HRESULT ModifyPart(BSTR, VARIANT, VARIANT) override { return E_NOTIMPL; }
  HRESULT UsePart(BSTR, LONG) override { return E_NOTIMPL; }

  // Replaces one step of the system's activation, the lookup of a running object, with this
  // server. The lambda keeps a plain pointer to it, so the server must outlive the component; each
  // lookup hands out one counted reference.
  TOleActivation AsRunningObject() {
    TOleActivation a = TOleActivation::System();
    a.GetActiveObject = [this](REFCLSID, void*, IUnknown** out) {
      *out = static_cast<IPartServer*>(this);
      AddRef();
      return S_OK;
    };
    return a;
  }

  ULONG refs = 1;
  int getAllCalls = 0;
  OleVariant rows;
};

// Part P<i>: a description of its own, prices and quantities that repeat and that do not.
OleVariant PartRow(int i) {
  // Index f of a row is field number f. Row 4 is P4, "Part number 4", 4.5, 4, 5; row 9 is P9,
  // "Part number 9", 0.25, 2, 9.
  OleVariant row = OleVariant::CreateArray(0, 4, VT_VARIANT);
  row.PutElement(0, OleVariant("P" + std::to_string(i)));
  row.PutElement(1, OleVariant("Part number " + std::to_string(i)));
  // Every third row shares the price 0.25 and the others have one of their own, so a reload meets
  // both numbers whose text it has kept and numbers it must convert.
  row.PutElement(2, OleVariant(i % 3 == 0 ? 0.25 : i + 0.5));
  row.PutElement(3, OleVariant(static_cast<int32_t>(i % 7)));
  row.PutElement(4, OleVariant(static_cast<int32_t>(i % 2 == 0 ? 5 : i)));
  return row;
}

// Element i is part i, which a reload puts into grid row i + 1 and model row i.
OleVariant Rows(int count) {
  OleVariant rows = OleVariant::CreateArray(0, count - 1, VT_VARIANT);
  for (int i = 0; i < count; ++i) rows.PutElement(i, PartRow(i));
  return rows;
}

class PartGridReloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    table_ = std::make_unique<QTableWidget>(1, 1);
    table_->setObjectName("StringGrid1");
    grid_ = std::make_unique<TStringGrid>(nullptr, table_.get());
    component_ = std::make_unique<TPartServer>(nullptr);
    component_->SetActivation(server_.AsRunningObject());
  }
  // The view goes first because it holds plain references to the grid and the component. The
  // component must be gone before the count is read, since it holds a reference while connected.
  void TearDown() override {
    view_.reset();
    component_.reset();
    grid_.reset();
    table_.reset();
    EXPECT_EQ(server_.refs, 1u) << "the component kept a reference";
  }

  // Binds no event handlers, as this server sends no events; the tests call RefreshGrid
  // themselves.
  TPartGridView& MakeView(TShownFields shown) {
    view_ = std::make_unique<TPartGridView>(*grid_, *component_, shown);
    return *view_;
  }

  RowsServer server_;
  std::unique_ptr<QTableWidget> table_;
  std::unique_ptr<TStringGrid> grid_;
  std::unique_ptr<TPartServer> component_;
  std::unique_ptr<TPartGridView> view_;
};

TEST_F(PartGridReloadTest, TheGridsWidgetIsToldOnceOfAReloadNotOncePerCell) {
  server_.rows = Rows(50);
  TPartGridView& view = MakeView(TShownFields::sfAllFields);
  int changes = 0;
  // Connected before the reload, so every signal of it is counted.
  QObject::connect(table_->model(), &QAbstractItemModel::dataChanged, table_.get(), [&changes] { ++changes; });
  view.RefreshGrid();
  // The reload writes 5 headings and 250 cells; BeginUpdate and EndUpdate around them turn these
  // into one signal.
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(grid_->RowCount(), 51);
  EXPECT_EQ(table_->model()->rowCount(), 51) << "the widget shows the grid's rows";
  // Widget row 50 is the last one and holds part 49, because row 0 is the headings.
  EXPECT_EQ(table_->model()->index(50, 1).data().toString().toStdString(), "Part number 49");
}

// Enough rows for the reload to share them among threads.
constexpr int kManyRows = 20000;

// 20000 rows divided by 4096 give up to four workers with 5000 rows each, fewer where the machine
// has fewer hardware threads. The expected result is the same for any number of workers.
TEST_F(PartGridReloadTest, ManyRowsLandInOrderWithEachValueConvertedAsOnItsOwn) {
  server_.rows = Rows(kManyRows);
  struct Case {
    const char* name;
    TShownFields shown;
    int columns;
  };
  for (const Case& c : {Case{"admin", TShownFields::sfAllFields, 5}, Case{"stock", TShownFields::sfStockFields, 4}}) {
    // The old view ends before the next is built, but the grid stays, so the stock case also has
    // to shrink it from five columns to four.
    view_.reset();
    TPartGridView& view = MakeView(c.shown);
    view.RefreshGrid();
    ASSERT_EQ(grid_->RowCount(), kManyRows + 1) << c.name;
    ASSERT_EQ(grid_->ColCount(), c.columns) << c.name;
    ASSERT_EQ(view.Model().rowCount(), kManyRows) << c.name;
    int wrong = 0;
    // Stops soon after five mismatches, so that a general fault doesn't print a message for every
    // cell.
    for (int i = 0; i < kManyRows && wrong < 5; ++i) {
      const OleVariant row = PartRow(i);
      for (int f = 0; f < 5; ++f) {
        // Converted here from a freshly built row, one value at a time, so the expectation doesn't
        // pass through the reload's kept number texts.
        const std::string expected = row.GetElement(f).AsString();
        if (f < c.columns && grid_->Cells(f, i + 1) != expected) {
          ++wrong;
          ADD_FAILURE() << c.name << ": cell " << f << "," << i + 1 << " is '" << grid_->Cells(f, i + 1) << "', not '"
                        << expected << "'";
        }
        // Checked for all five fields in both cases: the stock grid has no reorder column, yet its
        // record must hold the reorder text.
        if (view.Model().Record(i).text[static_cast<size_t>(f)].toStdString() != expected) {
          ++wrong;
          ADD_FAILURE() << c.name << ": record " << i << " field " << f;
        }
      }
      // A part is low when its quantity is at or below its reorder level. Part 5 has 5 against 5
      // and is low; part 6 has 6 against 5 and isn't.
      const bool low = (i % 7) <= (i % 2 == 0 ? 5 : i);
      if (view.Model().Record(i).Low() != low) {
        ++wrong;
        ADD_FAILURE() << c.name << ": record " << i << " low";
      }
    }
  }
}

// With four workers, row 12345 falls into the third share and row 17000 into the fourth, so two
// threads fail on their own. RefreshGrid has to pick the failure with the lowest row, whichever
// thread met its own first.
TEST_F(PartGridReloadTest, AValueWithoutATextFormStopsTheReloadAtItsRowAsBefore) {
  server_.rows = Rows(kManyRows);
  TPartGridView& view = MakeView(TShownFields::sfAllFields);
  view.RefreshGrid();
  // Every row marked, then a reload whose row 12345 has an array for its price, and row 17000
  // another: the first stops it.
  for (int r = 1; r <= kManyRows; ++r)
    for (int c = 0; c < 5; ++c) grid_->SetCells(c, r, "old");
  const int bad = 12345;
  OleVariant rows = Rows(kManyRows);
  for (int at : {bad, 17000}) {
    OleVariant row = PartRow(at);
    row.PutElement(2, OleVariant::CreateArray(0, 0, VT_VARIANT));
    rows.PutElement(at, row);
  }
  server_.rows = rows;
  try {
    view.RefreshGrid();
    ADD_FAILURE() << "the reload went through";
  } catch (const Exception& e) {
    // The error may be raised on a worker thread; it is kept there and thrown again on the calling
    // thread, with its message intact.
    EXPECT_EQ(e.Message(), kInvalidVariantConversion);
  }
  // Grid row 12345 holds part 12344, the last good row before the failure, whose price is 12344.5.
  EXPECT_EQ(grid_->Cells(2, bad), PartRow(bad - 1).GetElement(2).AsString()) << "rows before it are written";
  EXPECT_EQ(grid_->Cells(0, bad + 1), "P12345") << "its cells before the value are written";
  EXPECT_EQ(grid_->Cells(1, bad + 1), "Part number 12345");
  // The row is converted in field order, so only fields 0 and 1 were marked as shown when field 2
  // raised the error.
  EXPECT_EQ(grid_->Cells(2, bad + 1), "old") << "the value itself is not";
  EXPECT_EQ(grid_->Cells(3, bad + 1), "old") << "nor the cells after it";
  // Later rows may already have been converted by other threads, but writing stops at the failed
  // row and their texts are dropped.
  EXPECT_EQ(grid_->Cells(0, bad + 2), "old") << "nor later rows";
  EXPECT_EQ(grid_->Cells(0, 17001), "old");
  EXPECT_EQ(grid_->Cells(0, kManyRows), "old");
  // The model is reset only after the loop that throws the error again, so it still has the
  // records of the first reload.
  EXPECT_EQ(view.Model().Record(0).text[0].toStdString(), "P0") << "the table model keeps the last reload";
}

}  // namespace
