// The stock window over real part server objects in this process: Use Part... sends what the
// user chose, the server's refusals reach the user with their exact texts, and the grid changes
// only through the server's events. A second component attached to the same server object
// records the events; a wrapper between the window's component and the object counts GetAll.
#include "clients/stock/MainForm.h"

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPushButton>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "clients/common/client_test_support.h"
#include "platform/gui/form.h"
#include "clients/common/testing/window_test_support.h"

namespace {

using clienttest::CountingPartServer;
using clienttest::Describe;
using clienttest::GridText;
using Quorvel::TfrmMain;
using windowtest::ModalRecorder;
using windowtest::PressKey;
using windowtest::WhenDialog;

constexpr const char* kHeadings = "Part # | Description | Unit Price | On Hand\n";

// A component of its own on the same server object, writing down every event it receives.
class EventLog {
 public:
  // The handlers are set before ConnectTo, so the log has no gap between connecting and listening.
  explicit EventLog(IPartServer* server) : component_(nullptr) {
    component_.OnAdd = [this](TObject*, const OleVariant& f, const OleVariant& v) {
      lines_.push_back("OnAdd " + Describe(f) + " " + Describe(v));
    };
    component_.OnDelete = [this](TObject*, OleVariant& n) { lines_.push_back("OnDelete " + Describe(n)); };
    component_.OnModify = [this](TObject*, OleVariant& n, const OleVariant& f, const OleVariant& v) {
      lines_.push_back("OnModify " + Describe(n) + " " + Describe(f) + " " + Describe(v));
    };
    component_.ConnectTo(server);
  }
  std::string Text() const {
    std::string out;
    for (const std::string& line : lines_) out += line + "\n";
    return out;
  }

 private:
  Vantoro_TLB::TPartServer component_;
  std::vector<std::string> lines_;
};

class StockWindowTest : public clienttest::PartServerFixture {
 protected:
  // Builds from the server outwards: the object, its counting wrapper, two parts, the event log,
  // then the window. The parts go in before the log connects, so their OnAdd events are not in it
  // and a test can expect an empty log until its own command succeeds. Parts and log use server_
  // directly; only the window goes through counting_.
  void SetUp() override {
    PartServerFixture::SetUp();
    if (HasFatalFailure()) return;
    server_ = NewServer();
    counting_ = std::make_unique<CountingPartServer>(server_);
    AddPart(server_.get(), "A-1", "Nut", 0.25, 7, 100);
    AddPart(server_.get(), "B-2", "Bolt", 12.5, 25, 5);
    events_ = std::make_unique<EventLog>(server_.get());
    form_ = TForm::Create<TfrmMain>();
    // Set before anything connects, so the window's first connection already finds the wrapper as
    // the running object.
    form_->PartServer1->SetActivation(counting_->AsRunningObject());
    form_->Show();
  }

  // Takes things down in the reverse order. The window must go first, because its component holds
  // references to the wrapper, which its own count never frees. The wrapper starts at one
  // reference, so one left after the window is gone means that everything the window took was
  // given back. counting_ is tested for null because TearDown also runs when SetUp stopped early.
  void TearDown() override {
    EXPECT_EQ(windowtest::CancelDialogActions(), 0) << "a dialog action was still waiting";
    form_.reset();
    events_.reset();
    if (counting_) {
      EXPECT_EQ(counting_->refs, 1u) << "the window kept a reference to the server object";
    }
    counting_.reset();
    server_ = nullptr;
    PartServerFixture::TearDown();
  }

  // Chooses Use Part... and answers the prompt by answer (which gets the prompt's window); the
  // texts of the prompt are recorded.
  void UsePart(const std::function<void(QWidget* prompt)>& answer) {
    // Armed before the click, because Click returns only after the prompt has closed; the answer
    // has to come from inside the prompt's modal loop.
    WhenDialog([this, answer](QWidget* prompt) {
      promptTitle_ = prompt->windowTitle().toStdString();
      if (auto* label = prompt->findChild<QWidget*>("lblPrompt")) promptText_ = label->property("text").toString().toStdString();
      answer(prompt);
    });
    form_->UsrPart1->Click();
  }
  // Returns an answer for UsePart that replaces the whole text of the prompt's edit and accepts it
  // with Return. setText puts blanks and letters in exactly as given, so the conversion in the
  // window sees the same string as the table row.
  static std::function<void(QWidget*)> Typing(const std::string& quantity) {
    return [quantity](QWidget* prompt) {
      auto* edit = prompt->findChild<QLineEdit*>("ecValue");
      ASSERT_NE(edit, nullptr);
      edit->setText(QString::fromStdString(quantity));
      PressKey(edit, Qt::Key_Return);
    };
  }

  // Reads the stock from the server itself rather than from the grid, so a test can tell a wrong
  // store from a wrong display. Only fnOnHand is asked for, which makes element 0 of the answer
  // the quantity.
  int32_t StoredOnHand(const char16_t* number) {
    BStr key(number);
    OleVariant value;
    OleVariant fields = clienttest::FieldArray({fnOnHand});
    EXPECT_EQ(server_->GetPart(key.get(), fields.Raw(), value.Put()), S_OK);
    return value.GetElement(0).AsInteger();
  }

  ComPtr<IPartServer> server_;
  std::unique_ptr<CountingPartServer> counting_;
  std::unique_ptr<EventLog> events_;
  std::unique_ptr<TfrmMain> form_;
  std::string promptTitle_, promptText_;
};

TEST_F(StockWindowTest, TheWindowHasItsDesignSettings) {
  TfrmMain& f = *form_;
  EXPECT_EQ(f.Name(), "frmMain");
  EXPECT_EQ(f.Caption(), "Part Stock Client");
  EXPECT_EQ(f.BorderStyle(), TFormBorderStyle::bsSingle);
  EXPECT_EQ(f.BorderIcons(), biSystemMenu);
  EXPECT_EQ(f.Position(), TPosition::poScreenCenter);
  EXPECT_EQ(f.ClientWidth(), 401);
  EXPECT_EQ(f.ClientHeight(), 372);
  EXPECT_EQ(f.pnlClient->BevelInner(), TBevelCut::bvLowered);
  EXPECT_EQ(f.pnlClient->BorderWidth(), 4);
  EXPECT_EQ(f.pnlBottom->Height(), 48);
  EXPECT_EQ(f.StringGrid1->DefaultColWidth(), 80);
  EXPECT_EQ(f.StringGrid1->DefaultRowHeight(), 18);
  EXPECT_EQ(f.StringGrid1->Options(),
            goFixedVertLine | goFixedHorzLine | goVertLine | goHorzLine | goRangeSelect | goRowSelect);
  // One empty line: the grid has a single blank row until the first Connect fills it.
  EXPECT_EQ(GridText(*f.StringGrid1), "\n");
  EXPECT_EQ(f.Label1->Caption(), "&Server:");
  EXPECT_EQ(f.Label1->FocusControl(), f.ecServer);
  EXPECT_EQ(f.ecServer->Text(), "");
  EXPECT_EQ(f.btnConnect->Caption(), "&Connect");
  EXPECT_FALSE(f.PartServer1->AutoConnect());
  EXPECT_EQ(f.PartServer1->ConnectKind(), ckRunningOrNew);
  EXPECT_EQ(f.PartServer1->RemoteMachineName(), "");
  EXPECT_FALSE(f.PartServer1->Connected());
  // Four field numbers, 0 to 3, match the four headings; the reorder field is left out.
  EXPECT_EQ(Describe(f.FFieldNumbers()), "[0..3: I4 0, I4 1, I4 2, I4 3]");
  EXPECT_EQ(f.File1->Caption(), "&File");
  EXPECT_EQ(f.Exit1->Caption(), "E&xit");
  EXPECT_EQ(f.Edit1->Caption(), "&Edit");
  EXPECT_EQ(f.UsrPart1->Caption(), "&Use Part...");
  EXPECT_TRUE(f.Edit1->Enabled()) << "the design leaves the Edit menu enabled";
  // The design's item, then Receive Part... (ReceivePartCommand.h).
  ASSERT_EQ(f.Edit1->Count(), 2);
  EXPECT_EQ(f.Edit1->Items(0), f.UsrPart1);
  EXPECT_EQ(f.Edit1->Items(1)->Name(), "ReceivePart1");
}

TEST_F(StockWindowTest, ConnectLoadsFourColumnsAndEnablesTheEditMenu) {
  // The design leaves the menu enabled, so it is disabled first; otherwise the check after Connect
  // would pass even if Connect did nothing to it.
  form_->Edit1->SetEnabled(false);
  form_->btnConnect->Click();
  EXPECT_EQ(GridText(*form_->StringGrid1), std::string(kHeadings) +
                                               "A-1 | Nut | 0.25 | 7\n"
                                               "B-2 | Bolt | 12.5 | 25\n");
  EXPECT_TRUE(form_->Edit1->Enabled());
  form_->btnConnect->Click();
  EXPECT_EQ(counting_->getAllCalls, 2) << "a second Connect reloads";
}

// A quantity the server accepts: the selected part's stock changes, and only its On Hand cell
// is rewritten, from the event and without a reload.
struct UseRow {
  const char* name;
  const char* typed;
  // The stock of A-1 afterwards, starting from the 7 that SetUp stores.
  int32_t onHand;
};

// gtest finds this overload by the argument's type and prints the row's name in place of its raw
// bytes.
void PrintTo(const UseRow& row, std::ostream* os) { *os << row.name; }

class StockUsePart : public StockWindowTest, public ::testing::WithParamInterface<UseRow> {};

TEST_P(StockUsePart, RewritesOnlyTheOnHandCellOfTheSelectedPart) {
  const UseRow& row = GetParam();
  form_->btnConnect->Click();
  // Row 0 holds the headings, so row 1 is A-1.
  form_->StringGrid1->SetRow(1);
  form_->StringGrid1->SetCells(1, 1, "marked");  // a reload would rewrite it
  // Must live before the command starts, since a box would appear while UsePart is still running.
  // It leaves forms alone by default, so it does not cancel the prompt that WhenDialog is about to
  // answer.
  ModalRecorder boxes;
  UsePart(Typing(row.typed));
  EXPECT_EQ(promptTitle_, "Use Part");
  EXPECT_EQ(promptText_, "How many would you like to relieve from stock?");
  EXPECT_EQ(boxes.BoxTexts(), "") << "typed '" << row.typed << "'";
  EXPECT_EQ(StoredOnHand(u"A-1"), row.onHand) << "typed '" << row.typed << "'";
  // The first array names the changed field, 3 for On Hand, and the second carries its new value:
  // typing 2 gives 7 - 2 = 5, logged as [0..0: I4 5]. The Zero row expects an event too, with the
  // unchanged 7.
  EXPECT_EQ(events_->Text(), "OnModify BSTR 'A-1' [0..0: I4 3] [0..0: I4 " + std::to_string(row.onHand) + "]\n");
  EXPECT_EQ(GridText(*form_->StringGrid1), std::string(kHeadings) + "A-1 | marked | 0.25 | " +
                                               std::to_string(row.onHand) + "\nB-2 | Bolt | 12.5 | 25\n");
  // The one call is Connect's; the command itself must not reload the grid.
  EXPECT_EQ(counting_->getAllCalls, 1);
}

// The rows mark the edges of what is accepted. Using all 7 leaves 0, a leading "$" makes the
// number hexadecimal (7 - 3 = 4), and a negative quantity adds to the stock (7 + 3 = 10).
INSTANTIATE_TEST_SUITE_P(Rows, StockUsePart,
                         ::testing::Values(UseRow{"Two", "2", 5}, UseRow{"LeadingBlanks", "   2", 5},
                                           UseRow{"AllOfIt", "7", 0}, UseRow{"Hexadecimal", "$3", 4},
                                           UseRow{"Zero", "0", 7}, UseRow{"Negative", "-3", 10}),
                         [](const auto& info) { return std::string(info.param.name); });

// A command that ends in a refusal: the box's exact text, nothing changed, the grid as it was.
struct RefusalRow {
  const char* name;
  // The grid row selected before the command; 0 is the heading row.
  int row;
  const char* typed;
  const char* shown;
};

void PrintTo(const RefusalRow& row, std::ostream* os) { *os << row.name; }

class StockRefusals : public StockWindowTest, public ::testing::WithParamInterface<RefusalRow> {};

TEST_P(StockRefusals, AreShownWithTheirExactTextAndChangeNothing) {
  const RefusalRow& row = GetParam();
  form_->btnConnect->Click();
  form_->StringGrid1->SetRow(row.row);
  const std::string grid = GridText(*form_->StringGrid1);
  ModalRecorder boxes;
  UsePart(Typing(row.typed));
  // An ASSERT, because the next line indexes the first box.
  ASSERT_EQ(boxes.Boxes().size(), 1u) << boxes.BoxTexts();
  EXPECT_EQ(boxes.Boxes()[0].text, row.shown) << "row " << row.row << ", typed '" << row.typed << "'";
  EXPECT_EQ(events_->Text(), "");
  EXPECT_EQ(StoredOnHand(u"A-1"), 7);
  EXPECT_EQ(GridText(*form_->StringGrid1), grid);
}

// The first two rows are refused by the server. In the other four StrToInt fails while the
// arguments are being evaluated, so no UsePart call is made. Blanks are accepted in front of a
// number but not behind it. 4294967296 is 2 to the power 32: cut to 32 bits it would become 0, a
// quantity the server accepts, so the row shows that it is refused instead of wrapped.
INSTANTIATE_TEST_SUITE_P(
    Rows, StockRefusals,
    ::testing::Values(
        // The heading "Part #" is sent as a part number; the proxy drops the server's full stop
        // and the display adds none after "#".
        RefusalRow{"HeadingRow", 0, "1", "Unknown part number Part #"},
        RefusalRow{"MoreThanOnHand", 1, "8",
                   "You requested 8 of part A-1.  That part currently has an onhand quantity of 7."},
        RefusalRow{"Letters", 1, "abc", "'abc' is not a valid integer value."},
        RefusalRow{"TrailingBlank", 1, "2 ", "'2 ' is not a valid integer value."},
        RefusalRow{"Empty", 1, "", "'' is not a valid integer value."},
        RefusalRow{"OutOfRange", 1, "4294967296", "'4294967296' is not a valid integer value."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StockWindowTest, CancellingThePromptSendsNothing) {
  form_->btnConnect->Click();
  form_->StringGrid1->SetRow(1);
  struct Row {
    const char* name;
    std::function<void(QWidget*)> cancel;
  } rows[] = {
      {"Cancel",
       [](QWidget* prompt) {
         // A valid quantity is typed first, so that a cancel taken for an acceptance would show up
         // as stock 5 and an event.
         prompt->findChild<QLineEdit*>("ecValue")->setText("2");
         prompt->findChild<QPushButton*>("btnCancel")->click();
       }},
      {"Esc",
       [](QWidget* prompt) {
         prompt->findChild<QLineEdit*>("ecValue")->setText("2");
         PressKey(prompt->findChild<QLineEdit*>("ecValue"), Qt::Key_Escape);
       }},
      {"close box", [](QWidget* prompt) { prompt->close(); }},
  };
  // The rounds share one window, log and store, so a command sent by mistake in one round also
  // fails the rounds after it.
  for (const Row& row : rows) {
    ModalRecorder boxes;
    UsePart(row.cancel);
    EXPECT_EQ(boxes.BoxTexts(), "") << row.name;
    EXPECT_EQ(events_->Text(), "") << row.name;
    EXPECT_EQ(StoredOnHand(u"A-1"), 7) << row.name;
  }
}

// With nothing loaded, the selected cell is empty and an empty part number is sent. The UsePart
// call itself makes the component connect; no Connect click is needed.
TEST_F(StockWindowTest, UseBeforeAnyConnectConnectsAndSendsTheEmptyCell) {
  ModalRecorder boxes;
  UsePart(Typing("1"));
  EXPECT_TRUE(form_->PartServer1->Connected());
  // "Unknown part number ." without its full stop and trailing blank, and the display's own.
  EXPECT_EQ(boxes.BoxTexts(), "Unknown part number.\n");
  // Connecting this way does not load the parts, so the grid keeps its single blank row.
  EXPECT_EQ(GridText(*form_->StringGrid1), "\n");
}

TEST_F(StockWindowTest, ThePartNumberIsTakenFromTheRowSelectedWhenThePromptCloses) {
  form_->btnConnect->Click();
  form_->StringGrid1->SetRow(1);
  ModalRecorder boxes;
  // Row 1 is selected when the prompt opens and row 2 when it closes. The event must therefore
  // name B-2 with 25 - 5 = 20; a part number read too early would give A-1 with 7 - 5 = 2.
  UsePart([this](QWidget* prompt) {
    form_->StringGrid1->SetRow(2);
    Typing("5")(prompt);
  });
  EXPECT_EQ(events_->Text(), "OnModify BSTR 'B-2' [0..0: I4 3] [0..0: I4 20]\n");
  EXPECT_EQ(boxes.BoxTexts(), "");
}

TEST_F(StockWindowTest, ExitClosesTheWindow) {
  // Checked first, since a window that was never shown would also pass the check after Exit.
  ASSERT_TRUE(form_->Visible());
  form_->Exit1->Click();
  EXPECT_FALSE(form_->Visible());
}

}  // namespace
