// The stock window's table over real part server objects in this process: low stock marked and
// counted from a reorder level the window shows no column for, Enter, double-click and the
// right-click menu using the selected part of a sorted table, and a server found gone.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QHeaderView>
#include <QLineEdit>
#include <QTableView>
#include <QTest>
#include <memory>
#include <string>
#include <vector>

#include "clients/common/PartTableModel.h"
#include "clients/common/client_test_support.h"
#include "clients/common/testing/table_window_fixture.h"
#include "clients/common/testing/window_test_support.h"
#include "clients/stock/MainForm.h"
#include "platform/com/hresult.h"

namespace {

using clienttest::CountingPartServer;
using clienttest::FieldArray;
using clienttest::VariantArray;
using Quorvel::TfrmMain;
using windowtest::ModalRecorder;
using windowtest::WhenDialog;

class StockTableTest : public clienttest::TableWindowFixture<TfrmMain> {
 protected:
  // A-1 has 7 on hand against a reorder level of 100, so it is low from the start. B-2 has 25
  // against 5 and is not.
  void AddParts() override {
    AddPart(server_.get(), "A-1", "Nut", 0.25, 7, 100);
    AddPart(server_.get(), "B-2", "Bolt", 12.5, 25, 5);
  }

  // Asks the server and not the window, so a test using it proves that the command reached the
  // stored part. Only fnOnHand is requested, which puts the quantity in element 0.
  int32_t StoredOnHand(const char16_t* number) {
    BStr key(number);
    OleVariant value;
    OleVariant fields = FieldArray({fnOnHand});
    EXPECT_EQ(server_->GetPart(key.get(), fields.Raw(), value.Put()), S_OK);
    return value.GetElement(0).AsInteger();
  }
  // Answers the Use Part prompt with quantity.
  static void Relieve(const std::string& quantity) {
    // Call this before the key or click that opens the prompt. The quantity is captured by value
    // because the lambda runs after this function has returned.
    WhenDialog([quantity](QWidget* prompt) {
      auto* edit = prompt->findChild<QLineEdit*>("ecValue");
      ASSERT_NE(edit, nullptr);
      edit->setText(QString::fromStdString(quantity));
      windowtest::PressKey(edit, Qt::Key_Return);
    });
  }
  // Makes the window active and focuses the table, so that the key sent next arrives as it would
  // from a user.
  void Activate() {
    QApplication::setActiveWindow(form_->Window());
    Table().setFocus();
  }

};

TEST_F(StockTableTest, LowStockIsMarkedAndCountedFromAReorderLevelWithoutAColumn) {
  form_->btnConnect->Click();
  EXPECT_EQ(Table().model()->columnCount(), 4);
  EXPECT_EQ(form_->CountText(), "2 parts, 1 low on stock");
  form_->LowStockOnlyBox()->setChecked(true);
  // 7 is below 100, so A-1 stays; 25 is above 5, so the check box hides B-2.
  EXPECT_EQ(Shown(), "A-1");
  // The admin client raises a reorder level: the event carries it, and the mark follows.
  other_->ModifyPart(BStr(u"B-2"), FieldArray({fnReorder}), VariantArray({OleVariant(int32_t{40})}));
  // 25 on hand is now below 40, so B-2 joins the filtered rows.
  EXPECT_EQ(Shown(), "A-1 B-2");
  // The one call is the load made by Connect.
  EXPECT_EQ(counting_->getAllCalls, 1) << "the reorder level cost a reload";
  EXPECT_EQ(clienttest::GridText(*form_->StringGrid1),
            "Part # | Description | Unit Price | On Hand\nA-1 | Nut | 0.25 | 7\nB-2 | Bolt | 12.5 | 25\n")
      << "the grid still has no reorder column";
}

TEST_F(StockTableTest, EnterDoubleClickAndTheRowMenuUseThePartSelectedInTheSortedTable) {
  form_->btnConnect->Click();
  // Column 3 is On Hand: 25 sorts before 7, the reverse of the order in which the parts were
  // added. A command that took the table's row number for the part's place in the unsorted list
  // would relieve the wrong part.
  Table().horizontalHeader()->setSortIndicator(3, Qt::DescendingOrder);
  ASSERT_EQ(Shown(), "B-2 A-1");
  Table().setCurrentIndex(Table().model()->index(0, 0));
  Relieve("5");
  Activate();
  QTest::keyClick(&Table(), Qt::Key_Return);
  // 25 - 5 = 20.
  EXPECT_EQ(StoredOnHand(u"B-2"), 20);

  Relieve("2");
  Activate();
  // B-2 still leads with 20 against 7, so row 1 is A-1. The selection is on B-2 until the click
  // moves it.
  const QPoint secondRow = Table().visualRect(Table().model()->index(1, 1)).center();
  QTest::mouseClick(Table().viewport(), Qt::LeftButton, {}, secondRow);
  QTest::mouseDClick(Table().viewport(), Qt::LeftButton, {}, secondRow);
  // 7 - 2 = 5.
  EXPECT_EQ(StoredOnHand(u"A-1"), 5);

  std::vector<QAction*> menu = form_->RowMenuActions();
  ASSERT_EQ(menu.size(), 2u);
  EXPECT_EQ(menu[0], form_->UsrPart1->Action());
  EXPECT_EQ(menu[1]->text().toStdString(), "&Reload");
}

TEST_F(StockTableTest, AServerFoundGoneByUsePartIsLetGoAndTheNextCommandReachesANewOne) {
  form_->btnConnect->Click();
  // Set after Connect has loaded the list, so the reload by F5 is the first call to fail.
  counting_->getAllFailure = "The RPC server is unavailable.";
  counting_->getAllFailureCode = RPC_S_SERVER_UNAVAILABLE_HR;
  {
    ModalRecorder boxes;
    Activate();
    QTest::keyClick(&Table(), Qt::Key_F5);
    EXPECT_EQ(boxes.BoxTexts(), "The RPC server is unavailable.\n");
  }
  EXPECT_FALSE(form_->PartServer1->Connected());
  EXPECT_EQ(form_->ConnectionText(), "Disconnected");
  counting_->getAllFailure.clear();
  // Use Part connects again as every command does.
  form_->StringGrid1->SetRow(1);
  Relieve("1");
  form_->UsrPart1->Click();
  // One activation came from Connect, the second from Use Part.
  EXPECT_EQ(activations_, 2);
  EXPECT_EQ(StoredOnHand(u"A-1"), 6);
  EXPECT_TRUE(form_->PartServer1->Connected());
}

}  // namespace
