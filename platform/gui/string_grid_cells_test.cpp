// The string grid's own cell store under its QTableWidget: what a design gave it is kept, the
// widget's signals still come, and many cells written in one update are announced once.
#include <gtest/gtest.h>

#include <QAbstractItemModel>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTest>
#include <memory>

#include "platform/gui/string_grid.h"

namespace {

TEST(StringGridCellsTest, TheWidgetsCountsAndTextsAtTheStartAreKept) {
  QTableWidget table(3, 2);
  // The item goes in before the grid is made, so its text has to survive the change of model. Qt
  // names the row first and the grid the column first: item (2, 1) is Cells(1, 2).
  table.setItem(2, 1, new QTableWidgetItem("given"));
  TStringGrid grid(nullptr, &table);
  EXPECT_EQ(grid.RowCount(), 3);
  EXPECT_EQ(grid.ColCount(), 2);
  EXPECT_EQ(grid.Cells(1, 2), "given");
  EXPECT_EQ(table.model()->index(2, 1).data().toString(), "given");
}

TEST(StringGridCellsTest, TheWidgetStillSignalsTheCurrentCellAndClicks) {
  QTableWidget table(1, 1);
  TStringGrid grid(nullptr, &table);
  grid.SetColCount(2);
  grid.SetRowCount(4);
  // Both spies start after the counts are set, so they miss what the resizing sends.
  QSignalSpy current(&table, &QTableWidget::currentCellChanged);
  QSignalSpy selection(&table, &QTableWidget::itemSelectionChanged);
  grid.SetRow(3);
  ASSERT_EQ(current.count(), 1);
  EXPECT_EQ(current.front().at(0).toInt(), 3);
  EXPECT_GE(selection.count(), 1);

  // The click needs a laid-out table. With cells of the default 80 by 18, cell (1, 1) spans about
  // x 80 to 160 and y 18 to 36, well inside this size.
  table.resize(200, 120);
  table.show();
  QSignalSpy clicked(&table, &QTableWidget::cellClicked);
  QTest::mouseClick(table.viewport(), Qt::LeftButton, Qt::NoModifier,
                    table.visualRect(table.model()->index(1, 1)).center());
  ASSERT_EQ(clicked.count(), 1);
  EXPECT_EQ(clicked.front().at(0).toInt(), 1);
  EXPECT_EQ(clicked.front().at(1).toInt(), 1);
  EXPECT_EQ(grid.Row(), 1);
}

TEST(StringGridCellsTest, CellsWrittenInOneUpdateAreAnnouncedOnceAtItsEnd) {
  QTableWidget table(1, 1);
  TStringGrid grid(nullptr, &table);
  grid.SetColCount(3);
  grid.SetRowCount(100);
  // The spy watches the model that the grid put under the widget, so it has to come after the
  // grid.
  QSignalSpy changed(table.model(), &QAbstractItemModel::dataChanged);
  grid.BeginUpdate();
  grid.BeginUpdate();
  for (int r = 0; r < 100; ++r)
    for (int c = 0; c < 3; ++c) grid.SetCells(c, r, std::to_string(c * 1000 + r));
  grid.EndUpdate();
  EXPECT_EQ(changed.count(), 0) << "an inner end is not the end";
  EXPECT_EQ(grid.Cells(2, 99), "2099") << "the texts are there at once";
  grid.EndUpdate();
  ASSERT_EQ(changed.count(), 1);
  EXPECT_EQ(changed.front().at(0).toModelIndex(), table.model()->index(0, 0));
  EXPECT_EQ(changed.front().at(1).toModelIndex(), table.model()->index(99, 2));
  // The surplus end must not drive the nesting count below zero: the next SetCells still has to
  // announce its cell at once, taking the signals from 1 to 2.
  grid.EndUpdate();  // one too many: nothing
  grid.SetCells(0, 0, "x");
  EXPECT_EQ(changed.count(), 2) << "outside an update each cell is announced";
}

}  // namespace
