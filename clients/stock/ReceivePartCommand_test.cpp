// Edit > Receive Part... of the stock window over a real part server object in this process: it
// sends what the user typed for the selected part, the grid follows the server's event, and
// refusals reach the user with their texts.
#include "clients/stock/ReceivePartCommand.h"

#include <gtest/gtest.h>

#include <QLineEdit>
#include <memory>
#include <string>

#include "clients/common/client_test_support.h"
#include "clients/common/testing/window_test_support.h"
#include "clients/stock/MainForm.h"
#include "platform/gui/form.h"

namespace {

using clienttest::GridText;
using Quorvel::TfrmMain;
using windowtest::ModalRecorder;
using windowtest::PressKey;
using windowtest::WhenDialog;

// Connects a shown stock window to an in-process part server holding two parts, so each test
// starts with a loaded grid.
class ReceivePartTest : public clienttest::PartServerFixture {
 protected:
  void SetUp() override {
    PartServerFixture::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so it has to be checked
    // here.
    if (HasFatalFailure()) return;
    server_ = NewServer();
    // The parts are added before Connect is clicked, because that click loads the grid.
    AddPart(server_.get(), "A-1", "Nut", 0.25, 7, 100);
    AddPart(server_.get(), "B-2", "Bolt", 12.5, 25, 5);
    form_ = TForm::Create<TfrmMain>();
    form_->PartServer1->ConnectTo(server_.get());
    form_->Show();
    form_->btnConnect->Click();
  }
  void TearDown() override {
    // An action still queued means that a prompt the test expected did not open.
    EXPECT_EQ(windowtest::CancelDialogActions(), 0) << "a dialog action was still waiting";
    // The form goes before the server reference, so the window lets go of the server while the
    // fixture still holds it.
    form_.reset();
    server_ = nullptr;
    PartServerFixture::TearDown();
  }

  // Null when the form has no such component or it is no TMenuItem.
  TMenuItem* Command() { return dynamic_cast<TMenuItem*>(form_->FindComponent("ReceivePart1")); }

  // Chooses the command and types quantity into its prompt.
  void Receive(const std::string& quantity) {
    // Queued before the click, because Click does not return until the prompt has been answered.
    WhenDialog([this, quantity](QWidget* prompt) {
      title_ = prompt->windowTitle().toStdString();
      auto* edit = prompt->findChild<QLineEdit*>("ecValue");
      ASSERT_NE(edit, nullptr);
      edit->setText(QString::fromStdString(quantity));
      PressKey(edit, Qt::Key_Return);
    });
    Command()->Click();
  }

  ComPtr<IPartServer> server_;
  std::unique_ptr<TfrmMain> form_;
  std::string title_;
};

TEST_F(ReceivePartTest, TheEditMenuEndsWithReceivePart) {
  ASSERT_NE(Command(), nullptr);
  EXPECT_EQ(Command()->Caption(), "&Receive Part...");
  EXPECT_EQ(form_->Edit1->Items(form_->Edit1->Count() - 1), Command());
}

TEST_F(ReceivePartTest, AddsTheTypedQuantityToTheSelectedPartThroughTheServersEvent) {
  // Row 0 holds the headings, so row 2 is B-2.
  form_->StringGrid1->SetRow(2);
  ModalRecorder boxes;
  Receive("40");
  EXPECT_EQ(title_, "Receive Part");
  EXPECT_EQ(boxes.BoxTexts(), "");
  // 25 + 40 = 65, and A-1 is untouched.
  EXPECT_EQ(GridText(*form_->StringGrid1),
            "Part # | Description | Unit Price | On Hand\nA-1 | Nut | 0.25 | 7\nB-2 | Bolt | 12.5 | 65\n");
}

TEST_F(ReceivePartTest, RefusalsAreShownAndChangeNothing) {
  struct Row {
    const char* name;
    const char* typed;
    const char* shown;
  };
  // Two places refuse: the server turns down 0, while "many" fails in StrToInt before the server
  // is asked.
  for (const Row& row : {Row{"zero", "0", "Cannot receive 0 of part A-1: the quantity received must be greater than 0."},
                         Row{"letters", "many", "'many' is not a valid integer value."}}) {
    SCOPED_TRACE(row.name);
    form_->StringGrid1->SetRow(1);
    // Taken afresh for each row, so the comparison below covers this refusal alone.
    const std::string grid = GridText(*form_->StringGrid1);
    ModalRecorder boxes;
    Receive(row.typed);
    // Fatal, because the next line reads the first box.
    ASSERT_EQ(boxes.Boxes().size(), 1u) << boxes.BoxTexts();
    EXPECT_EQ(boxes.Boxes()[0].text, row.shown);
    EXPECT_EQ(GridText(*form_->StringGrid1), grid);
  }
}

}  // namespace
