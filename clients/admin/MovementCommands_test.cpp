// History..., Import... and Export... of the admin window over a real part server object in this
// process: the history of the selected part with Undo, and a CSV round trip through the server.
#include "clients/admin/MovementCommands.h"

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "clients/admin/MainForm.h"
#include "clients/common/client_test_support.h"
#include "clients/common/testing/window_test_support.h"
#include "platform/gui/form.h"

namespace {

using clienttest::GridText;
using Keldrin::TfrmMain;
using windowtest::ModalRecorder;
using windowtest::PressKey;
using windowtest::WhenDialog;

// Each test starts with a connected, visible admin window whose server holds the single part A-1.
class AdminMovementsTest : public clienttest::PartServerFixture {
 protected:
  void SetUp() override {
    PartServerFixture::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it has to be tested
    // here before the server is used.
    if (HasFatalFailure()) return;
    server_ = NewServer();
    // Added before the form connects, so the window gets this part by loading it and not through
    // an event. Its five values also account for the five "Add" movements in the history test.
    AddPart(server_.get(), "A-1", "Nut", 0.25, 7, 100);
    form_ = TForm::Create<TfrmMain>();
    form_->PartServer1->ConnectTo(server_.get());
    form_->Show();
    form_->btnConnect->Click();
  }
  void TearDown() override {
    EXPECT_EQ(windowtest::CancelDialogActions(), 0) << "a dialog action was still waiting";
    // The form goes before the server reference and the base fixture, the reverse of the order in
    // SetUp.
    form_.reset();
    server_ = nullptr;
    PartServerFixture::TearDown();
  }

  // Gives null when no component has that name or it is not a menu item.
  TMenuItem* Item(const char* name) { return dynamic_cast<TMenuItem*>(form_->FindComponent(name)); }

  // Chooses item and types text into its prompt.
  void Answer(const char* item, const std::string& text) {
    // Queued before the click, because Click does not return until the modal prompt has been
    // closed.
    WhenDialog([text](QWidget* prompt) {
      auto* edit = prompt->findChild<QLineEdit*>("ecValue");
      ASSERT_NE(edit, nullptr);
      edit->setText(QString::fromStdString(text));
      PressKey(edit, Qt::Key_Return);
    });
    Item(item)->Click();
  }

  // Joins one column from the top row down, with a semicolon after each cell, as in "Use;Add;".
  static std::string Column(QTableWidget* grid, int column) {
    std::string out;
    for (int r = 0; r < grid->rowCount(); ++r) out += grid->item(r, column)->text().toStdString() + ";";
    return out;
  }

  ComPtr<IPartServer> server_;
  std::unique_ptr<TfrmMain> form_;
};

TEST_F(AdminMovementsTest, TheMenusHoldTheNewCommands) {
  EXPECT_EQ(form_->Edit1->Items(form_->Edit1->Count() - 1), Item("History1"));
  EXPECT_EQ(Item("History1")->Caption(), "&History...");
  ASSERT_GE(form_->File1->Count(), 3);
  EXPECT_EQ(form_->File1->Items(0), Item("Import1"));
  EXPECT_EQ(form_->File1->Items(1), Item("Export1"));
  EXPECT_EQ(form_->File1->Items(2), form_->Exit1);
  // Alt+F, X must still reach Exit: no new command takes a letter a menu already uses.
  for (TMenuItem* menu : {form_->File1, form_->Edit1}) {
    std::set<QChar> letters;
    for (int i = 0; i < menu->Count(); ++i) {
      const QString caption = QString::fromStdString(menu->Items(i)->Caption());
      const qsizetype at = caption.indexOf('&');
      if (at < 0 || at + 1 >= caption.size()) continue;
      // insert reports false for a letter already in the set, which is how a clash within one menu
      // shows up.
      EXPECT_TRUE(letters.insert(caption[at + 1].toLower()).second)
          << "two commands of " << menu->Caption() << " answer to '" << caption.toStdString() << "'";
    }
  }
}

// The history of the selected part, newest first; Undo takes back the selected movement, the
// window shows the undo at once and the main grid follows the server's event.
TEST_F(AdminMovementsTest, HistoryShowsTheSelectedPartsMovementsAndUndoesTheSelectedOne) {
  BStr number(u"A-1");
  // Takes 3 of the 7 in stock, so the newest movement has 4 as its new value.
  ASSERT_EQ(server_->UsePart(number.get(), 3), S_OK);
  form_->StringGrid1->SetRow(1);
  std::string title, kinds, before, after;
  ModalRecorder boxes;
  WhenDialog([&](QWidget* window) {
    title = window->windowTitle().toStdString();
    auto* grid = window->findChild<QTableWidget*>("grdMoves");
    ASSERT_NE(grid, nullptr);
    kinds = Column(grid, 3);
    before = Column(grid, 6);
    grid->selectRow(0);
    window->findChild<QPushButton*>("btnUndo")->click();
    // Can be read straight after the click, since the slot undoes and reloads before click
    // returns.
    after = Column(grid, 3);
    window->findChild<QPushButton*>("btnClose")->click();
  });
  Item("History1")->Click();
  EXPECT_EQ(boxes.BoxTexts(), "");
  EXPECT_EQ(title, "Part History - A-1");
  EXPECT_EQ(kinds, "Use;Add;Add;Add;Add;Add;");
  EXPECT_EQ(before.substr(0, 2), "4;");
  EXPECT_EQ(after, "Undo;Use;Add;Add;Add;Add;Add;");
  // The stock is back from 4 to 7 in the main grid, which the history window itself never writes.
  EXPECT_NE(GridText(*form_->StringGrid1).find("A-1 | Nut | 0.25 | 7 | 100"), std::string::npos)
      << GridText(*form_->StringGrid1);
}

TEST_F(AdminMovementsTest, ExportThenImportGoesThroughTheServer) {
  const std::filesystem::path file = dir_ / "parts.csv";
  ModalRecorder boxes;
  Answer("Export1", file.string());
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  // Pins the exact bytes: CRLF line ends, and the price with four decimals.
  EXPECT_EQ(text.str(), "PARTNO,DESC,UNITPRICE,ONHAND,REORDER\r\nA-1,Nut,0.2500,7,100\r\n");

  // The temporary stream closes at the end of the statement, so the file is complete before the
  // import opens it. Price and reorder level are left out, and A-1 must keep its 0.25 and 100.
  std::ofstream(dir_ / "in.csv") << "PARTNO,ONHAND\r\nA-1,9\r\nN-1,4\r\n";
  Answer("Import1", (dir_ / "in.csv").string());
  EXPECT_NE(GridText(*form_->StringGrid1).find("A-1 | Nut | 0.25 | 9 | 100"), std::string::npos)
      << GridText(*form_->StringGrid1);
  EXPECT_NE(GridText(*form_->StringGrid1).find("N-1"), std::string::npos) << "the added part came as an event";

  std::ofstream(dir_ / "bad.csv") << "PARTNO,ONHAND\r\nA-1,many\r\n";
  Answer("Import1", (dir_ / "bad.csv").string());
  EXPECT_NE(boxes.BoxTexts().find("bad.csv: line 2, column 2: 'many' is no whole number of 32 bits"), std::string::npos)
      << boxes.BoxTexts();
}

}  // namespace
