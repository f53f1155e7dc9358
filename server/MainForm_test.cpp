// The part server's window over a real store: its design, and the grid following what the server
// object and the user do to the open table.
#include "server/MainForm.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QScrollBar>
#include <QPushButton>
#include <QTableView>
#include <QTest>
#include <cstdlib>
#include <memory>

#include "platform/automation/type_lib.h"
#include "platform/db/testing/db_test_support.h"
#include "platform/frame/com_object_factory.h"
#include "platform/frame/com_server_count.h"
#include "platform/gui/testing/gui_test_support.h"
#include "server/store/DataModule.h"
#include "server/PartServerImpl.h"
#include "server/store/testing/store_test_support.h"

namespace {

using storetest::AllFields;
using storetest::FieldArray;
using storetest::VariantArray;

// A client's event sink that only counts the events it receives.
class CountingSink final : public IDispatch {
 public:
  // One pointer answers for all three ids: the events interface is called through
  // IDispatch::Invoke, so the sink needs no separate table for it. An unknown id gets a null
  // pointer and E_NOINTERFACE, without a reference being added.
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_IDispatch || riid == DIID_IPartServerEvents) {
      *ppv = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // The count only records what callers hold and never frees the sink. It starts at 1 for the
  // test's own variable, so a value back at 1 shows that every reference taken by the server was
  // given back.
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }  // lives on the test's stack
  HRESULT GetTypeInfoCount(UINT* n) override {
    *n = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo** p) override {
    *p = nullptr;
    return E_NOTIMPL;
  }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  // The dispatch id is ignored, so an add, a modify and a delete each raise the count by one. A
  // test can therefore prove that no event of whatever kind arrived.
  HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    ++events;
    return S_OK;
  }

  ULONG refs = 1;
  int events = 0;
};

// One part in plain C++ types. Values() turns it into the variant array that the store and the
// server object take, in this same member order.
struct Row {
  const char* partNumber;
  const char* description;
  double unitPrice;
  int32_t onHand;
  int32_t reorder;
};

// No row starts at or below its reorder level (10 over 5, 25 over 1, 3 over 0), so a test that
// wants a marked row must make one. The price 0.0001 checks that the grid shows a small value
// without rounding it away.
const Row kRows[] = {
    {"1313", "Regulator", 250.0, 10, 5},
    {"1314", "Second Stage", 12.5, 25, 1},
    {"1316", "Fins", 0.0001, 3, 0},
};

// Each test gets a new store in its own directory, a server object made through the class factory,
// and the real window bound to the same table. What a test does through server_ or PartDM can then
// be read back from grid_ and view_.
class ServerFormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      // The inner block ends the life of this database and table before TPartDM is given the same
      // directory, so the empty table is complete by then.
      TDatabase db;
      db.SetDatabaseName("PartDB");
      db.SetParam("PATH", dir_.path());
      db.Open();
      TTable table;
      table.SetDatabase(&db);
      table.SetTableName("Parts.dbf");
      table.CreateTable(TPartDM::TableDefinition());
    }
    // The global must be set before the form is created, because TForm1's constructor binds its
    // data source to whatever PartDM holds at that moment.
    PartDM = new TPartDM(dir_.path());
    for (const Row& row : kRows) PartDM->AddPart(AllFields(), Values(row));

    // The type library is read from the build directory, which the environment must name. A failed
    // assertion here leaves SetUp early, yet TearDown still runs, with the factory, server and
    // form all null.
    const char* build = std::getenv("VANTORO_BUILD_DIR");
    ASSERT_NE(build, nullptr);
    ASSERT_EQ(LoadTypeLibFromPath(std::string(build) + "/contract/Vantoro.tlb", typeLib_.put()), S_OK);
    factory_ = CreatePartServerFactory(typeLib_.get());
    ASSERT_EQ(factory_->CreateInstance(nullptr, IPartServer::iid, server_.put_void()), S_OK);

    form_ = TForm::Create<TForm1>();
    grid_ = form_->DBGrid1;
    view_ = static_cast<QTableView*>(grid_->Widget());
  }

  // The window goes first, while its table still exists, then the server object and its factory,
  // and the store last. The object count is read at the very end because a reference still held
  // before that would be counted. The factory needs its null check for a SetUp that stopped early.
  void TearDown() override {
    form_.reset();
    server_ = nullptr;
    if (factory_) factory_->Release();
    delete PartDM;
    PartDM = nullptr;
    EXPECT_EQ(ComServerObjectCount(), 0) << "an object or lock was left behind";
  }

  static OleVariant Values(const Row& row) {
    return VariantArray({OleVariant(row.partNumber), OleVariant(row.description), OleVariant(row.unitPrice),
                         OleVariant(row.onHand), OleVariant(row.reorder)});
  }

  // The grid's row as text, cells joined by '|'.
  std::string GridRow(int row) const {
    std::string text;
    for (int c = 0; c < grid_->ColumnCount(); ++c) text += (c ? "|" : "") + grid_->CellText(c, row);
    return text;
  }

  dbtest::TempDir dir_;
  ComPtr<ITypeLib> typeLib_;
  TAutoObjectFactory* factory_ = nullptr;
  ComPtr<IPartServer> server_;
  std::unique_ptr<TForm1> form_;
  TDBGrid* grid_ = nullptr;
  QTableView* view_ = nullptr;
};

TEST_F(ServerFormTest, TheWindowHasItsDesignedSettings) {
  EXPECT_EQ(form_->Caption(), "Part Server");
  EXPECT_EQ(form_->BorderStyle(), TFormBorderStyle::bsSingle) << "single fixed border";
  EXPECT_EQ(form_->BorderIcons(), biSystemMenu) << "no minimise or maximise button";
  EXPECT_EQ(form_->Position(), TPosition::poScreenCenter);
  EXPECT_EQ(form_->ClientWidth(), 454);
  EXPECT_EQ(form_->ClientHeight(), 290);
  EXPECT_EQ(form_->Window()->font().family().toStdString(), "MS Sans Serif");

  struct Placement {
    const char* name;
    QRect geometry;
  };
  // The two panels stack to fill the client area: heights 242 and 48 make 290. The grid leaves 6
  // pixels on each side of its panel, so 454 - 12 gives 442 and 242 - 12 gives 230.
  const Placement placements[] = {
      {"pnlClient", QRect(0, 0, 454, 242)},
      {"DBGrid1", QRect(6, 6, 442, 230)},
      {"pnlBottom", QRect(0, 242, 454, 48)},
      {"btnClose", QRect(368, 12, 75, 25)},
  };
  for (const Placement& p : placements) {
    auto* control = dynamic_cast<TControl*>(form_->FindComponent(p.name));
    ASSERT_NE(control, nullptr) << p.name;
    EXPECT_EQ(control->Widget()->geometry(), p.geometry) << p.name;
  }
  EXPECT_EQ(form_->pnlClient->BevelInner(), TBevelCut::bvLowered);
  EXPECT_EQ(form_->pnlClient->BorderWidth(), 4);
  EXPECT_EQ(view_->frameShape(), QFrame::NoFrame) << "the grid has no border of its own";
  EXPECT_EQ(form_->btnClose->Caption(), "Close");
  EXPECT_TRUE(form_->btnClose->Default());
  EXPECT_TRUE(form_->btnClose->Cancel());
  // These two checks follow the whole link from grid to data source to table. It was made in the
  // constructor, since PartDM existed before the form.
  EXPECT_EQ(form_->DBGrid1->DataSource(), &form_->DataSource1);
  EXPECT_EQ(form_->DataSource1.DataSet(), &PartDM->tblParts);
}

TEST_F(ServerFormTest, TheGridShowsFiveTitledColumnsReadOnlyWithWholeRowSelection) {
  struct ColumnRow {
    const char* field;
    const char* title;
    TAlignment alignment;
  };
  const ColumnRow columns[] = {
      {"PARTNO", "Part #", TAlignment::taLeftJustify},
      {"DESC", "Description", TAlignment::taLeftJustify},
      {"UNITPRICE", "Unit Price", TAlignment::taRightJustify},
      {"ONHAND", "On Hand", TAlignment::taRightJustify},
      {"REORDER", "Reorder", TAlignment::taRightJustify},
  };
  ASSERT_EQ(grid_->ColumnCount(), 5);
  for (int c = 0; c < 5; ++c) {
    EXPECT_EQ(grid_->Column(c).FieldName, columns[c].field) << "column " << c;
    EXPECT_EQ(grid_->Column(c).Title, columns[c].title) << "column " << c;
    // The alignments are compared as integers so that a failure prints a readable number, which
    // the message explains.
    EXPECT_EQ(static_cast<int>(grid_->Column(c).TitleAlignment), static_cast<int>(columns[c].alignment))
        << "column " << c << " (0 left, 1 right, 2 centre)";
  }
  // The option set is compared as a whole, so an extra option fails the test just as a lacking one
  // does.
  const TDBGridOptions expected = dgTitles | dgColumnResize | dgColLines | dgRowLines | dgTabs | dgRowSelect |
                                  dgAlwaysShowSelection | dgConfirmDelete | dgCancelOnExit;
  EXPECT_EQ(grid_->Options(), expected) << "no editing and no indicator column";
  EXPECT_EQ(view_->editTriggers(), QAbstractItemView::NoEditTriggers);
  EXPECT_EQ(view_->selectionBehavior(), QAbstractItemView::SelectRows);

  ASSERT_EQ(grid_->RowCount(), 3);
  EXPECT_EQ(GridRow(0), "1313|Regulator|250|10|5");
  EXPECT_EQ(GridRow(2), "1316|Fins|0.0001|3|0");
}

TEST_F(ServerFormTest, TheGridFollowsEveryChangeTheServerObjectMakes) {
  struct Step {
    const char* name;
    std::function<HRESULT(IPartServer*)> call;
    std::vector<std::string> rows;
  };
  // These strings must outlive the loop below, as the step lambdas capture them by reference and
  // run only there.
  BStr regulator = BStr::FromAnsi("1313");
  BStr fins = BStr::FromAnsi("1316");
  const Row added{"2000", "Mask", 49.95, 7, 2};
  // The steps build on each other: each expected list is the table after that step and all earlier
  // ones. Part 1316, for example, goes from 3 to 1 when two are used, and still shows 1 after the
  // deletion.
  const Step steps[] = {
      {"AddPart appends a row at the end",
       [&](IPartServer* s) { return s->AddPart(AllFields().Raw(), Values(added).Raw()); },
       {"1313|Regulator|250|10|5", "1314|Second Stage|12.5|25|1", "1316|Fins|0.0001|3|0", "2000|Mask|49.95|7|2"}},
      {"ModifyPart rewrites the values it names",
       [&](IPartServer* s) {
         // Fields 1 and 2 are the description and the unit price; the values follow in the same
         // order, and the quantities stay as they were.
         return s->ModifyPart(regulator.get(), FieldArray({1, 2}).Raw(),
                              VariantArray({OleVariant("Regulator II"), OleVariant(275.5)}).Raw());
       },
       {"1313|Regulator II|275.5|10|5", "1314|Second Stage|12.5|25|1", "1316|Fins|0.0001|3|0", "2000|Mask|49.95|7|2"}},
      {"UsePart lowers the quantity on hand",
       [&](IPartServer* s) { return s->UsePart(fins.get(), 2); },
       {"1313|Regulator II|275.5|10|5", "1314|Second Stage|12.5|25|1", "1316|Fins|0.0001|1|0", "2000|Mask|49.95|7|2"}},
      {"DeletePart takes the row away",
       [&](IPartServer* s) { return s->DeletePart(regulator.get()); },
       {"1314|Second Stage|12.5|25|1", "1316|Fins|0.0001|1|0", "2000|Mask|49.95|7|2"}},
  };
  for (const Step& step : steps) {
    // A failed step ends the test, since the later expectations assume its effect. The rows are
    // read straight after the call, with no event processing between, so the grid must already be
    // up to date when the call returns.
    ASSERT_EQ(step.call(server_.get()), S_OK) << step.name;
    std::vector<std::string> shown;
    for (int r = 0; r < grid_->RowCount(); ++r) shown.push_back(GridRow(r));
    EXPECT_EQ(shown, step.rows) << step.name;
  }
}

TEST_F(ServerFormTest, TheSelectedRowIsTheTablesCurrentRowAfterALookupAndAfterGetAll) {
  form_->Show();
  OleVariant found;
  BStr number = BStr::FromAnsi("1314");
  ASSERT_EQ(server_->GetPart(number.get(), AllFields().Raw(), found.Put()), S_OK);
  // Rows count from 0, so part 1314 is row 1. The table's own position is checked first, then the
  // grid's selection that follows it.
  EXPECT_EQ(PartDM->tblParts.CurrentRow(), 1);
  EXPECT_EQ(grid_->SelectedRow(), 1) << "a lookup selects the found part";

  OleVariant rows;
  ASSERT_EQ(server_->GetAll(AllFields().Raw(), rows.Put()), S_OK);
  EXPECT_EQ(grid_->SelectedRow(), 2) << "GetAll leaves the selection on the last row";

  OleVariant none;
  BStr unknown = BStr::FromAnsi("9999");
  // An unknown number is not an error to the caller: the call still returns S_OK, and the row
  // reached by GetAll stays selected.
  ASSERT_EQ(server_->GetPart(unknown.get(), AllFields().Raw(), none.Put()), S_OK);
  EXPECT_EQ(grid_->SelectedRow(), 2) << "a lookup that finds nothing leaves the selection where it was";
  form_->Hide();
}

TEST_F(ServerFormTest, CtrlDeleteAsksAndDeletesStraightFromTheTableWithoutTellingClients) {
  CountingSink sink;
  ComPtr<IConnectionPointContainer> container;
  ASSERT_EQ(server_->QueryInterface(IConnectionPointContainer::iid, container.put_void()), S_OK);
  ComPtr<IConnectionPoint> point;
  ASSERT_EQ(container->FindConnectionPoint(DIID_IPartServerEvents, point.put()), S_OK);
  DWORD cookie = 0;
  // From here the server holds a reference to a sink on the stack, so the Unadvise at the end has
  // to come before the sink goes out of scope.
  ASSERT_EQ(point->Advise(&sink, &cookie), S_OK);

  form_->Show();
  PartDM->tblParts.MoveToRow(0);
  QString caption, text;
  bool hasOk = false, hasCancel = false;
  // The answer is arranged before the key press, because the message box holds keyClick until it
  // is closed. The first round cancels, to show that the row survives; the second accepts.
  WhenModalOf<QMessageBox>([&](QMessageBox* box) {
    caption = box->windowTitle();
    text = box->text();
    hasOk = box->button(QMessageBox::Ok) != nullptr;
    hasCancel = box->button(QMessageBox::Cancel) != nullptr;
    box->button(QMessageBox::Cancel)->click();
  });
  QTest::keyClick(view_, Qt::Key_Delete, Qt::ControlModifier);
  EXPECT_EQ(caption.toStdString(), "Confirm");
  EXPECT_EQ(text.toStdString(), "Delete record?");
  EXPECT_TRUE(hasOk && hasCancel);
  EXPECT_EQ(PartDM->tblParts.RecordCount(), 3) << "Cancel keeps the row";

  WhenModalOf<QMessageBox>([](QMessageBox* box) { box->button(QMessageBox::Ok)->click(); });
  QTest::keyClick(view_, Qt::Key_Delete, Qt::ControlModifier);
  EXPECT_EQ(PartDM->tblParts.RecordCount(), 2) << "OK deletes the row from the table";
  // With 1313 gone, the next part has moved up into row 0, so the grid followed a deletion made
  // through itself.
  EXPECT_EQ(grid_->CellText(0, 0), "1314");
  EXPECT_EQ(sink.events, 0) << "the deletion did not pass through the server object";
  form_->Hide();

  EXPECT_EQ(point->Unadvise(cookie), S_OK);
  point = nullptr;
  container = nullptr;
  EXPECT_EQ(sink.refs, 1u) << "the server kept a reference to the sink";
}

TEST_F(ServerFormTest, TheCloseButtonEnterAndEscapeCloseTheWindow) {
  struct Way {
    const char* name;
    std::function<void()> act;
  };
  const Way ways[] = {
      {"Close button", [&] { form_->btnClose->Click(); }},
      {"Enter in the grid", [&] { QTest::keyClick(view_, Qt::Key_Return); }},
      {"Esc in the grid", [&] { QTest::keyClick(view_, Qt::Key_Escape); }},
  };
  for (const Way& way : ways) {
    // The window is shown anew for each way, as the one before closed it. It must be active before
    // the grid takes the focus and the key is sent, and the events are drained before visibility
    // is checked.
    form_->Show();
    ASSERT_TRUE(WaitActive(form_->Window())) << way.name;
    grid_->SetFocus();
    way.act();
    DrainEvents();
    EXPECT_FALSE(form_->Visible()) << way.name;
  }
}

TEST_F(ServerFormTest, AStoreMadeAfterTheWindowIsBoundLaterAndOneFreedFirstLeavesAnEmptyGrid) {
  form_.reset();
  // The store is kept in a local and the global cleared, so the new window finds no store when it
  // is constructed. The cleared global also keeps TearDown from deleting the store a second time.
  TPartDM* store = PartDM;
  PartDM = nullptr;
  auto late = TForm::Create<TForm1>();
  EXPECT_EQ(late->DBGrid1->RowCount(), 0) << "no store yet";
  late->ConnectDataModule(store);
  EXPECT_EQ(late->DBGrid1->RowCount(), 3);
  // The application frees the store before the window.
  delete store;
  // The data source has dropped the destroyed table by itself, so the window can still be shown
  // and painted, with no rows.
  EXPECT_EQ(late->DataSource1.DataSet(), nullptr);
  EXPECT_EQ(late->DBGrid1->RowCount(), 0);
  late->Show();
  DrainEvents();
  late.reset();
  // The server object must not outlive the store it calls.
  server_ = nullptr;
}

TEST_F(ServerFormTest, PartsAtOrBelowTheirReorderLevelAreMarkedWithTintAndIcon) {
  // On hand equals the reorder level here, 5 and 5, which pins that the mark includes equality.
  // The new part is appended as row 3, the only one expected to be marked.
  PartDM->AddPart(AllFields(), Values({"1400", "Hose", 40.0, 5, 5}));
  ASSERT_EQ(grid_->RowCount(), 4);
  for (int row = 0; row < 4; ++row) {
    const bool low = row == 3;
    EXPECT_EQ(grid_->RowMarked(row), low) << GridRow(row);
    // The icon is looked for in the first column and the tint in the third, as the model hands
    // them out through separate roles. Unmarked rows must return neither.
    EXPECT_EQ(view_->model()->index(row, 0).data(Qt::DecorationRole).isValid(), low) << GridRow(row);
    EXPECT_EQ(view_->model()->index(row, 2).data(Qt::BackgroundRole).isValid(), low) << GridRow(row);
  }
  // A use through the server object brings another part down to its level.
  ASSERT_EQ(server_->UsePart(BStr(u"1313").get(), 5), S_OK);
  // Using 5 of the 10 on hand leaves 5, equal to the reorder level of 1313, so its row becomes
  // marked.
  EXPECT_TRUE(grid_->RowMarked(0));
}

TEST_F(ServerFormTest, WithManyRowsEveryColumnStaysInSightWithoutAHorizontalScrollBar) {
  // Twelve more parts, 2010 to 2021, make 15 rows, enough to bring up the vertical scroll bar. The
  // long description and wide numbers press on the column widths, while 100000 over 99999 keeps
  // these rows unmarked.
  for (int i = 0; i < 12; ++i) {
    const std::string number = "20" + std::to_string(10 + i);
    PartDM->AddPart(AllFields(), VariantArray({OleVariant(number.c_str()), OleVariant("Hex bolt M8 x 40 zinc plated"),
                                                OleVariant(1234.5), OleVariant(int32_t{100000}), OleVariant(int32_t{99999})}));
  }
  form_->Show();
  QApplication::processEvents();
  ASSERT_GE(grid_->RowCount(), 13);
  // This confirms the premise of the test: only with the vertical bar taking its share of the
  // width do the checks below mean anything.
  EXPECT_TRUE(view_->verticalScrollBar()->isVisible()) << "the rows do not fill the window";
  EXPECT_FALSE(view_->horizontalScrollBar()->isVisible());
  const int last = grid_->ColumnCount() - 1;
  QHeaderView* header = view_->horizontalHeader();
  // The left edge of the last column plus its width is its right edge, which must not pass the
  // visible width.
  EXPECT_LE(header->sectionViewportPosition(last) + header->sectionSize(last), view_->viewport()->width())
      << "the Reorder column is cut";
}

TEST_F(ServerFormTest, TheWindowHasTheProgramsIcon) {
  EXPECT_FALSE(form_->Window()->windowIcon().isNull());
  EXPECT_FALSE(form_->Window()->windowIcon().pixmap(32, 32).isNull());
}

TEST_F(ServerFormTest, TheCountLeftOfCloseFollowsTheTableAndItsLowRows) {
  auto* count = form_->Window()->findChild<QLabel*>("lblCount");
  ASSERT_NE(count, nullptr);
  // No events need processing here: the constructor sets this text directly when it binds the
  // store.
  EXPECT_EQ(count->text().toStdString(), "3 parts");
  ASSERT_EQ(server_->UsePart(BStr(u"1313").get(), 5), S_OK);
  PartDM->AddPart(AllFields(), Values({"1400", "Hose", 40.0, 5, 5}));
  // Changes only queue a recount on a zero timer, so the label is stale until events are
  // processed. Part 1313 falls to 5 of 5 and 1400 starts at 5 of 5, which makes two low parts
  // among four.
  QApplication::processEvents();
  EXPECT_EQ(count->text().toStdString(), "4 parts, 2 low on stock");
  EXPECT_EQ(form_->CountText(), "4 parts, 2 low on stock");
}

}  // namespace
