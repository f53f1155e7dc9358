/*
 * Drives a TDBGrid inside a form over a small table and checks both sides of the binding: what the
 * grid reports and what the table then holds. The fixture fills the table before the data source
 * and the form exist, then connects the grid to the source. Tests either change the table and read
 * the grid, or send mouse and key events to the view and read the table. Teardown order matters,
 * because the grid refers to a source it does not own.
 */
#include "platform/gui/db_grid.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QHeaderView>
#include <QMessageBox>
#include <QPushButton>
#include <QTableView>
#include <QTest>

#include "platform/db/data_source.h"
#include "platform/db/database.h"
#include "platform/db/table.h"
#include "platform/gui/testing/gui_test_support.h"
#include "platform/gui/testing/test_forms.h"
#include "platform/db/testing/db_test_support.h"

namespace {

// The server's window over a parts table in a temporary directory.
class DBGridTest : public ::testing::Test {
 protected:
  // Builds from the bottom up: database, table, rows, data source, form. Parts 1313, 1314 and 1316
  // become rows 0, 1 and 2, and the tests count on that order.
  void SetUp() override {
    // Replaces (third argument 1) an LC_ALL inherited from the shell, so that code reading the
    // environment from here on finds the same locale on every machine.
    setenv("LC_ALL", "C", 1);
    db.SetDatabaseName("PartDB");
    db.SetDriverName("STANDARD");
    db.SetParam("PATH", dir.path());
    table = std::make_unique<TTable>();
    table->SetDatabase(&db);
    table->SetTableName("Parts.dbf");
    table->CreateTable(dbtest::PartsDefs());
    table->Open();
    AddRow("1313", "Regulator", 250.0, 10, 5);
    AddRow("1314", "Second Stage", 12.5, 25, 1);
    AddRow("1316", "Fins", 0.0001, 3, 0);
    source = std::make_unique<TDataSource>(table.get());
    form = TForm::Create<TLayoutForm>();
    grid = form->DBGrid1;
    grid->SetDataSource(source.get());
    // static_cast makes no check; it holds because a TDBGrid is constructed over a QTableView.
    view = static_cast<QTableView*>(grid->Widget());
  }

  // Undoes SetUp in reverse. It runs even when SetUp stopped early, hence the test of form before
  // grid is used. In tests that already freed the table or the source, the reset here does
  // nothing.
  void TearDown() override {
    // The grid lets go of its source before the source goes.
    if (form) grid->SetDataSource(nullptr);
    form.reset();
    source.reset();
    table.reset();
  }

  // Stores one complete record. A grid connected by then shows the new row without being told by
  // the test.
  void AddRow(const std::string& partNo, const std::string& desc, double price, int onHand, int reorder) {
    table->Append();
    table->FieldByName("PARTNO").SetAsString(partNo);
    table->FieldByName("DESC").SetAsString(desc);
    table->FieldByName("UNITPRICE").SetAsFloat(price);
    table->FieldByName("ONHAND").SetAsInteger(onHand);
    table->FieldByName("REORDER").SetAsInteger(reorder);
    table->Post();
  }

  // visualRect answers in viewport coordinates, so the click goes to the viewport and not to the
  // view. Callers show the form first so that the cells are laid out.
  void ClickRow(int row) {
    const QRect cell = view->visualRect(view->model()->index(row, 1));
    QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
  }

  // Declared first and so destroyed last: the database that uses this directory goes before the
  // directory does.
  dbtest::TempDir dir;
  TDatabase db;
  std::unique_ptr<TTable> table;
  std::unique_ptr<TDataSource> source;
  std::unique_ptr<TLayoutForm> form;
  TDBGrid* grid = nullptr;
  QTableView* view = nullptr;
};

TEST_F(DBGridTest, ShowsTheColumnsOfItsDesignWithTitlesAndTitleAlignment) {
  ASSERT_EQ(grid->ColumnCount(), 5);
  const char* titles[] = {"Part #", "Description", "Unit Price", "On Hand", "Reorder"};
  const Qt::Alignment horizontal[] = {Qt::AlignLeft, Qt::AlignLeft, Qt::AlignRight, Qt::AlignRight, Qt::AlignRight};
  for (int c = 0; c < 5; ++c) {
    EXPECT_EQ(view->model()->headerData(c, Qt::Horizontal).toString().toStdString(), titles[c]);
    const auto alignment = view->model()->headerData(c, Qt::Horizontal, Qt::TextAlignmentRole).value<Qt::Alignment>();
    // The mask drops vertical flags, so only left against right is compared.
    EXPECT_EQ(alignment & Qt::AlignHorizontal_Mask, horizontal[c]) << "column " << c;
  }
  EXPECT_EQ(grid->Column(2).FieldName, "UNITPRICE");
  EXPECT_FALSE(view->horizontalHeader()->isHidden()) << "titles are shown";
  EXPECT_TRUE(view->verticalHeader()->isHidden()) << "no indicator column";
}

TEST_F(DBGridTest, NumberCellsAreRightAlignedWithUpToFifteenDigits) {
  ASSERT_EQ(grid->RowCount(), 3);
  EXPECT_EQ(grid->CellText(0, 0), "1313");
  EXPECT_EQ(grid->CellText(1, 1), "Second Stage");
  EXPECT_EQ(grid->CellText(2, 0), "250");
  EXPECT_EQ(grid->CellText(2, 1), "12.5");
  EXPECT_EQ(grid->CellText(2, 2), "0.0001");
  EXPECT_EQ(grid->CellText(3, 1), "25");
  // The model's index takes row before column, while CellText takes column before row: index(1, 3)
  // is the cell that CellText(3, 1) reads.
  const auto numberAlignment = view->model()->index(1, 3).data(Qt::TextAlignmentRole).value<Qt::Alignment>();
  const auto textAlignment = view->model()->index(1, 1).data(Qt::TextAlignmentRole).value<Qt::Alignment>();
  EXPECT_EQ(numberAlignment & Qt::AlignHorizontal_Mask, Qt::AlignRight);
  EXPECT_EQ(textAlignment & Qt::AlignHorizontal_Mask, Qt::AlignLeft);
}

TEST_F(DBGridTest, FollowsAppendsEditsAndDeletesOfTheTableAtOnce) {
  AddRow("1320", "Mask", 99.95, 7, 2);
  ASSERT_EQ(grid->RowCount(), 4);
  EXPECT_EQ(grid->CellText(0, 3), "1320");
  EXPECT_EQ(grid->SelectedRow(), table->CurrentRow());

  ASSERT_TRUE(table->Locate("PARTNO", "1314"));
  table->Edit();
  table->FieldByName("UNITPRICE").SetAsFloat(13.75);
  table->Post();
  EXPECT_EQ(grid->CellText(2, 1), "13.75");

  // Locate left 1314 (row 1) current, so that row goes. 1316 moves up from row 2 to row 1, and
  // 1320 keeps the count at three.
  table->Delete();
  ASSERT_EQ(grid->RowCount(), 3);
  EXPECT_EQ(grid->CellText(0, 1), "1316");
}

// Locate moves the table and the grid follows; then a click on row 2 and the Up key move the
// selection and the table follows to row 1.
TEST_F(DBGridTest, TheSelectionIsTheTablesCurrentRowBothWays) {
  ASSERT_TRUE(table->Locate("PARTNO", "1313"));
  EXPECT_EQ(grid->SelectedRow(), 0);
  form->Show();
  ClickRow(2);
  EXPECT_EQ(table->CurrentRow(), 2);
  EXPECT_EQ(table->FieldByName("PARTNO").AsString(), "1316");
  QTest::keyClick(view, Qt::Key_Up);
  EXPECT_EQ(table->CurrentRow(), 1);
  form->Hide();
}

TEST_F(DBGridTest, CtrlDeleteAsksAndDeletesOnlyOnOk) {
  form->Show();
  ClickRow(1);
  QString title, text;
  // Must be set up before the key is sent: keyClick returns only once the modal box has been
  // answered.
  WhenModalOf<QMessageBox>([&](QMessageBox* box) {
    title = box->windowTitle();
    text = box->text();
    box->button(QMessageBox::Cancel)->click();
  });
  QTest::keyClick(view, Qt::Key_Delete, Qt::ControlModifier);
  EXPECT_EQ(title.toStdString(), "Confirm");
  EXPECT_EQ(text.toStdString(), "Delete record?");
  EXPECT_EQ(table->RecordCount(), 3);

  WhenModalOf<QMessageBox>([&](QMessageBox* box) { box->button(QMessageBox::Ok)->click(); });
  QTest::keyClick(view, Qt::Key_Delete, Qt::ControlModifier);
  // Cancel has to leave row 1 current as well, since the second Ctrl+Delete removes 1314 without
  // another click and 1316 takes its place.
  ASSERT_EQ(table->RecordCount(), 2);
  EXPECT_EQ(grid->CellText(0, 1), "1316");
  form->Hide();
}

TEST_F(DBGridTest, EnterAndEscapeInTheGridReachTheWindowAndTabLeavesIt) {
  form->Show();
  // Only a widget of the active window can hold the keyboard focus, so the focus check at the end
  // depends on this wait.
  ASSERT_TRUE(WaitActive(form->Window()));
  grid->SetFocus();
  QTest::keyClick(view, Qt::Key_Return);
  QTest::keyClick(view, Qt::Key_Escape);
  EXPECT_EQ(form->closeClicks, 2) << "the Close button is default and cancel button";
  QTest::keyClick(view, Qt::Key_Tab);
  EXPECT_TRUE(form->btnClose->Focused());
  form->Hide();
}

// Tries the usual ways to open an item view's editor: F2, typing and a double click. dsBrowse at
// the end shows that none of them put the table into editing.
TEST_F(DBGridTest, CellsCannotBeEdited) {
  form->Show();
  ClickRow(0);
  QTest::keyClick(view, Qt::Key_F2);
  QTest::keyClicks(view, "zz");
  const QRect cell = view->visualRect(view->model()->index(0, 1));
  QTest::mouseDClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
  EXPECT_EQ(table->State(), TDataSetState::dsBrowse);
  EXPECT_EQ(grid->CellText(1, 0), "Regulator");
  form->Hide();
}

TEST_F(DBGridTest, AClosedOrDestroyedTableLeavesAnEmptyGrid) {
  table->Close();
  EXPECT_EQ(grid->RowCount(), 0);
  table->Open();
  EXPECT_EQ(grid->RowCount(), 3);
  table.reset();
  EXPECT_EQ(grid->RowCount(), 0);
  // Row 0 no longer exists; asking for it gives an empty text.
  EXPECT_EQ(grid->CellText(0, 0), "");
}

// Frees the source while the grid is still set to it, unlike TearDown. At the end the table holds
// four rows and the grid still counts none.
TEST_F(DBGridTest, ASourceFreedBeforeItsGridLeavesAnEmptyGrid) {
  source.reset();
  EXPECT_EQ(grid->DataSource(), nullptr);
  EXPECT_EQ(grid->RowCount(), 0);
  AddRow("1317", "Mask", 30.0, 4, 1);  // the table goes on changing; the grid no longer listens
  EXPECT_EQ(grid->RowCount(), 0);
}

}  // namespace
