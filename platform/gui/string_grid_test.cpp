/*
 * Drives a string grid through its own functions and through simulated mouse and keyboard input,
 * then compares what the grid reports with what the Qt table shows. Each test gets a fresh form
 * from the fixture, which takes the grid and its table widget from it. Tests that need known texts
 * fill the grid first, and those that click show the form before they do, because a click is aimed
 * at the place where the table has laid out a cell.
 */
#include "platform/gui/string_grid.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QHeaderView>
#include <QLineEdit>
#include <QTableWidget>
#include <QTest>

#include "platform/gui/testing/gui_test_support.h"
#include "platform/gui/testing/test_forms.h"

namespace {

class StringGridTest : public ::testing::Test {
 protected:
  void SetUp() override {
    form = TForm::Create<TMainTest>();
    grid = form->StringGrid1;
    // The cast is unchecked and relies on the grid having been constructed on a QTableWidget. The
    // form owns both, so the two pointers are good only as long as form is.
    table = static_cast<QTableWidget*>(grid->Widget());
  }

  // Fills a grid of cols x rows with "c,r" texts.
  void Fill(int cols, int rows) {
    // The counts come first, since a text for a cell outside the grid raises. Fill(3, 4) ends with
    // "2,3" in column 2 of row 3.
    grid->SetColCount(cols);
    grid->SetRowCount(rows);
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < cols; ++c) grid->SetCells(c, r, std::to_string(c) + "," + std::to_string(r));
  }

  void ClickCell(int col, int row, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    const QRect cell = table->visualRect(table->model()->index(row, col));
    QTest::mouseClick(table->viewport(), Qt::LeftButton, mods, cell.center());
  }

  std::unique_ptr<TMainTest> form;
  TStringGrid* grid = nullptr;
  QTableWidget* table = nullptr;
};

TEST_F(StringGridTest, StartsAsOneEmptyCellWithoutHeadings) {
  EXPECT_EQ(grid->ColCount(), 1);
  EXPECT_EQ(grid->RowCount(), 1);
  EXPECT_EQ(grid->Cells(0, 0), "");
  EXPECT_EQ(grid->Row(), 0);
  EXPECT_TRUE(table->horizontalHeader()->isHidden());
  EXPECT_TRUE(table->verticalHeader()->isHidden());
  EXPECT_EQ(grid->DefaultColWidth(), 80);
  EXPECT_EQ(grid->DefaultRowHeight(), 18);
  EXPECT_EQ(table->columnWidth(0), 80);
  EXPECT_EQ(table->rowHeight(0), 18);
  EXPECT_TRUE(table->showGrid());
}

TEST_F(StringGridTest, CellsKeepTheirTextsWhenTheGridIsResized) {
  Fill(3, 4);
  EXPECT_EQ(grid->Cells(2, 3), "2,3");
  // Cutting to 2 rows drops rows 2 and 3, and widening to 5 columns adds the empty columns 3 and
  // 4.
  grid->SetRowCount(2);
  grid->SetColCount(5);
  EXPECT_EQ(grid->RowCount(), 2);
  EXPECT_EQ(grid->ColCount(), 5);
  EXPECT_EQ(grid->Cells(1, 1), "1,1");
  EXPECT_EQ(grid->Cells(4, 1), "");
  grid->SetRowCount(4);
  EXPECT_EQ(grid->Cells(0, 3), "") << "rows that went away come back empty";
  EXPECT_EQ(table->rowHeight(3), 18);
  EXPECT_EQ(table->columnWidth(4), 80);
}

TEST_F(StringGridTest, CellsOutsideTheGridAreRefused) {
  Fill(2, 2);
  // Valid indexes are 0 and 1, and each pair breaks just one of the four bounds.
  for (auto [c, r] : {std::pair{2, 0}, {0, 2}, {-1, 0}, {0, -1}}) {
    try {
      grid->SetCells(c, r, "x");
      ADD_FAILURE() << "cell " << c << "," << r << " was accepted";
    } catch (const EInvalidGridOperation& e) {
      EXPECT_EQ(e.Message(), "Grid index out of range");
    }
    EXPECT_THROW(grid->Cells(c, r), EInvalidGridOperation) << c << "," << r;
  }
  grid->SetRowCount(0);
  EXPECT_EQ(grid->RowCount(), 1) << "a grid keeps at least one row";
}

TEST_F(StringGridTest, ClickingRowZeroSelectsThatWholeRow) {
  Fill(4, 5);
  form->Show();
  // Row 0 is current from the start, so another row is clicked first; otherwise the check after
  // the click on row 0 would prove nothing.
  ClickCell(2, 3);
  EXPECT_EQ(grid->Row(), 3);
  ClickCell(2, 0);
  EXPECT_EQ(grid->Row(), 0);
  EXPECT_EQ(grid->Selection(), (TGridRect{0, 0, 3, 0}));
  EXPECT_EQ(grid->Cells(0, grid->Row()), "0,0");
  form->Hide();
}

TEST_F(StringGridTest, ShiftClickSelectsARangeOfWholeRows) {
  Fill(3, 6);
  form->Show();
  ClickCell(1, 1);
  // The plain click on row 1 anchors the range and the Shift click extends it to row 4, which also
  // becomes the current row.
  ClickCell(0, 4, Qt::ShiftModifier);
  EXPECT_EQ(grid->Selection(), (TGridRect{0, 1, 2, 4}));
  EXPECT_EQ(grid->Row(), 4);
  form->Hide();
}

TEST_F(StringGridTest, SettingRowMovesTheSelectionAndShrinkingKeepsACurrentRow) {
  Fill(2, 5);
  grid->SetRow(4);
  EXPECT_EQ(grid->Row(), 4);
  EXPECT_EQ(grid->Selection(), (TGridRect{0, 4, 1, 4}));
  // Current row 4 no longer exists, so the last row left, 2, takes over.
  grid->SetRowCount(3);
  EXPECT_EQ(grid->Row(), 2);
  EXPECT_THROW(grid->SetRow(3), EInvalidGridOperation);
}

TEST_F(StringGridTest, CellsCannotBeEditedAndTabLeavesTheGrid) {
  Fill(2, 2);
  form->Show();
  ASSERT_TRUE(WaitActive(form->Window()));
  const QRect cell = table->visualRect(table->model()->index(1, 1));
  // A double click, F2 and typing are the usual ways to open an editor in a Qt item view.
  QTest::mouseDClick(table->viewport(), Qt::LeftButton, Qt::NoModifier, cell.center());
  QTest::keyClick(table, Qt::Key_F2);
  QTest::keyClicks(table, "zz");
  EXPECT_EQ(grid->Cells(1, 1), "1,1");
  EXPECT_EQ(table->findChild<QLineEdit*>(), nullptr) << "an editor was opened";
  grid->SetFocus();
  QTest::keyClick(table, Qt::Key_Tab);
  EXPECT_FALSE(grid->Focused()) << "Tab stays in the grid";
  form->Hide();
}

}  // namespace
