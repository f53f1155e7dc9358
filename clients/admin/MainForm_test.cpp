// The admin window over real part server objects in this process: what each command sends, what
// the grid shows afterwards and why, and what the user is told when a command fails. A second
// component attached to the same server object records the events the commands cause, which
// are the arrays the window sent; a wrapper between the window's component and the object counts
// GetAll.
#include "clients/admin/MainForm.h"

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QMenu>
#include <memory>
#include <string>
#include <vector>

#include "clients/admin/PartForm.h"
#include "clients/common/client_test_support.h"
#include "platform/com/exception.h"
#include "platform/gui/error_display.h"
#include "server/store/DataModule.h"
#include "clients/common/testing/window_test_support.h"

namespace {

using clienttest::CountingPartServer;
using clienttest::Describe;
using clienttest::GridText;
using Keldrin::TfrmMain;
using Keldrin::TfrmPart;
using windowtest::ModalRecorder;
using windowtest::PressKey;
using windowtest::WhenDialog;

// The first row GridText gives once a reload has filled the grid. Cells are joined by " | " and
// each row ends in a newline, so a grid that was never loaded reads "\n" instead.
constexpr const char* kHeadings = "Part # | Description | Unit Price | On Hand | Reorder\n";
// Describe's text for a field array holding all five field numbers: the bounds first, then each
// element with its variant type. An insert sends this whole array, an edit only the entries that
// changed.
constexpr const char* kAllFields = "[0..4: I4 0, I4 1, I4 2, I4 3, I4 4]";

// A component of its own on the same server object, writing down every event it receives.
class EventLog {
 public:
  // The handlers are set before ConnectTo, so no event can arrive while one is still missing. They
  // capture this, so a log must stay at its address for as long as it is connected; the fixture
  // holds it by unique_ptr.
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
  // For tests that cause events while preparing, or that run several cases on one window, so that
  // the next comparison covers one case only.
  void Clear() { lines_.clear(); }
  // One line per event in order of arrival. An empty string therefore means that the server
  // announced nothing, which is how the tests prove that a command sent nothing.
  std::string Text() const {
    std::string out;
    for (const std::string& line : lines_) out += line + "\n";
    return out;
  }

 private:
  Vantoro_TLB::TPartServer component_;
  std::vector<std::string> lines_;
};

// The window reaches the server object through counting_, while the log and the tests use server_
// directly. Both lead to the same object, so a change made through server_ raises events in the
// window too, but a GetAll made by a test is not counted as one of the window's.
class AdminWindowTest : public clienttest::PartServerFixture {
 protected:
  void SetUp() override {
    PartServerFixture::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so it has to be asked
    // for here before anything is built on a server that may not exist.
    if (HasFatalFailure()) return;
    server_ = NewServer();
    counting_ = std::make_unique<CountingPartServer>(server_);
    // Both parts are stored before the log attaches, so each test starts with an empty log. They
    // become grid rows 1 and 2, below the headings in row 0.
    AddPart(server_.get(), "A-1", "Nut", 0.25, 7, 100);
    AddPart(server_.get(), "B-2", "Bolt", 12.5, 25, 5);
    events_ = std::make_unique<EventLog>(server_.get());
    form_ = TForm::Create<TfrmMain>();
    TOleActivation activation = counting_->AsRunningObject();
    // The capture copies the original function before the assignment replaces it. Calling
    // activation.GetActiveObject from inside the lambda by name would reach the lambda itself
    // instead. The count shows how often the window looked for a server, as opposed to reusing its
    // connection.
    activation.GetActiveObject = [this, inner = activation.GetActiveObject](REFCLSID clsid, void* r, IUnknown** out) {
      ++activations_;
      return inner(clsid, r, out);
    };
    // The replacement must be in place before anything connects, since the component would
    // otherwise look for a server by its ordinary means. The constructor connects nothing, so
    // setting it after Create is early enough.
    form_->PartServer1->SetActivation(activation);
    form_->Show();
  }

  void TearDown() override {
    // An action still waiting means that a dialog the test expected never opened, so the checks
    // inside that action never ran.
    EXPECT_EQ(windowtest::CancelDialogActions(), 0) << "a dialog action was still waiting";
    // The window goes before the reference count is read, because its component holds references
    // to the wrapper. After that only the fixture's own reference may be left, hence the 1.
    form_.reset();
    events_.reset();
    // TearDown also runs when SetUp gave up early, and then there is no wrapper to ask.
    if (counting_) {
      EXPECT_EQ(counting_->refs, 1u) << "the window kept a reference to the server object";
    }
    counting_.reset();
    server_ = nullptr;
    PartServerFixture::TearDown();
  }

  // The five edits of the dialog as the user leaves them, then OK.
  static void FillAndConfirm(TfrmPart& dialog, const std::vector<std::string>& texts) {
    // The order is that of the field numbers, so texts[2] is the unit price. A shorter list leaves
    // the remaining edits as they were: three texts do not touch the quantities. More than five
    // texts would run past the array.
    TEdit* const edits[] = {dialog.ecPartNumber, dialog.ecDescription, dialog.ecUnitPrice, dialog.ecOnHand,
                            dialog.ecReorder};
    for (size_t i = 0; i < texts.size(); ++i) edits[i]->SetText(texts[i]);
    PressKey(dialog.ecPartNumber->Widget(), Qt::Key_Return);
  }

  // The command that opened the dialog owns it and frees it when it returns, so the reference is
  // good only while the dialog is open.
  static TfrmPart& DialogOf(QWidget* window) {
    auto* dialog = dynamic_cast<TfrmPart*>(TForm::FormOf(window));
    EXPECT_NE(dialog, nullptr) << "the modal window is no Part Properties dialog";
    return *dialog;
  }

  // Reads the server object itself and not the grid, so it also shows a change that the window
  // failed to display, and it leaves getAllCalls as it was.
  std::string StoredParts() {
    OleVariant rows;
    OleVariant fields = clienttest::AllFields();
    EXPECT_EQ(server_->GetAll(fields.Raw(), rows.Put()), S_OK);
    return Describe(rows);
  }

  std::string StoredPart(const char16_t* number) {
    OleVariant values;
    OleVariant fields = clienttest::AllFields();
    BStr key(number);
    EXPECT_EQ(server_->GetPart(key.get(), fields.Raw(), values.Put()), S_OK);
    return Describe(values);
  }

  ComPtr<IPartServer> server_;
  std::unique_ptr<CountingPartServer> counting_;
  std::unique_ptr<EventLog> events_;
  std::unique_ptr<TfrmMain> form_;
  int activations_ = 0;
};

// Checked on a window that is shown but has never connected, so the values come from the design
// file and the constructor alone.
TEST_F(AdminWindowTest, TheWindowHasItsDesignSettings) {
  TfrmMain& f = *form_;
  EXPECT_EQ(f.Name(), "frmMain");
  EXPECT_EQ(f.Caption(), "Part Admin Client");
  EXPECT_EQ(f.BorderStyle(), TFormBorderStyle::bsSingle);
  EXPECT_EQ(f.BorderIcons(), biSystemMenu);
  EXPECT_EQ(f.Position(), TPosition::poScreenCenter);
  EXPECT_EQ(f.ClientWidth(), 401);
  EXPECT_EQ(f.ClientHeight(), 391);
  EXPECT_EQ(f.pnlClient->Align(), TAlign::alClient);
  EXPECT_EQ(f.pnlClient->BevelInner(), TBevelCut::bvLowered);
  EXPECT_EQ(f.pnlClient->BorderWidth(), 4);
  EXPECT_EQ(f.pnlBottom->Align(), TAlign::alBottom);
  EXPECT_EQ(f.pnlBottom->Height(), 48);
  EXPECT_EQ(f.StringGrid1->Align(), TAlign::alClient);
  EXPECT_EQ(f.StringGrid1->DefaultColWidth(), 80);
  EXPECT_EQ(f.StringGrid1->DefaultRowHeight(), 18);
  EXPECT_EQ(f.StringGrid1->Options(),
            goFixedVertLine | goFixedHorzLine | goVertLine | goHorzLine | goRangeSelect | goRowSelect);
  EXPECT_EQ(GridText(*f.StringGrid1), "\n") << "one empty cell until the first reload";
  EXPECT_EQ(f.Label1->Caption(), "&Server:");
  EXPECT_EQ(f.Label1->FocusControl(), f.ecServer);
  EXPECT_EQ(f.ecServer->Left(), 56);
  EXPECT_EQ(f.ecServer->Width(), 121);
  EXPECT_EQ(f.ecServer->Text(), "");
  EXPECT_EQ(f.ecServer->MaxLength(), 0);
  EXPECT_EQ(f.btnConnect->Caption(), "&Connect");
  EXPECT_EQ(f.btnConnect->Left(), 200);
  EXPECT_EQ(f.btnConnect->Width(), 75);

  EXPECT_FALSE(f.PartServer1->AutoConnect());
  EXPECT_EQ(f.PartServer1->ConnectKind(), ckRunningOrNew);
  EXPECT_EQ(f.PartServer1->RemoteMachineName(), "");
  EXPECT_FALSE(f.PartServer1->Connected());
  EXPECT_EQ(f.PartServer1->Owner(), &f);
  EXPECT_EQ(Describe(f.FFieldNumbers()), kAllFields);

  struct Item {
    TMenuItem* item;
    const char* caption;
  } items[] = {{f.File1, "&File"},          {f.Exit1, "E&xit"},           {f.Edit1, "&Edit"},
               {f.InsertPart1, "&Insert Part..."}, {f.EditPart1, "&Edit Part..."}, {f.DeletePart1, "&Delete Part"}};
  for (const Item& item : items) {
    EXPECT_EQ(item.item->Caption(), item.caption) << item.item->Name();
    EXPECT_TRUE(item.item->Enabled()) << item.item->Name() << ": the design leaves every item enabled";
  }
  ASSERT_EQ(f.MainMenu1->Count(), 2);
  EXPECT_EQ(f.MainMenu1->Items(0), f.File1);
  EXPECT_EQ(f.MainMenu1->Items(1), f.Edit1);
  // The design's items, then the commands of the movements (MovementCommands.h).
  ASSERT_EQ(f.Edit1->Count(), 4);
  EXPECT_EQ(f.Edit1->Items(0), f.InsertPart1);
  EXPECT_EQ(f.Edit1->Items(1), f.EditPart1);
  EXPECT_EQ(f.Edit1->Items(2), f.DeletePart1);
  EXPECT_EQ(f.Edit1->Items(3)->Name(), "History1");
  // Two items stand before Exit1, which has to stay last in the menu.
  ASSERT_EQ(f.File1->Count(), 3);
  EXPECT_EQ(f.File1->Items(2), f.Exit1);
  EXPECT_EQ(activations_, 0) << "the window connected by itself";
}

TEST_F(AdminWindowTest, ConnectLoadsTheGridAndEnablesTheEditMenu) {
  // The design leaves the menu enabled, so it is disabled by hand first. Otherwise the check below
  // would pass even if Connect did nothing to it.
  form_->Edit1->SetEnabled(false);
  form_->btnConnect->Click();
  EXPECT_TRUE(form_->PartServer1->Connected());
  EXPECT_EQ(GridText(*form_->StringGrid1), std::string(kHeadings) +
                                               "A-1 | Nut | 0.25 | 7 | 100\n"
                                               "B-2 | Bolt | 12.5 | 25 | 5\n");
  EXPECT_TRUE(form_->Edit1->Enabled());
  EXPECT_EQ(counting_->getAllCalls, 1);
}

TEST_F(AdminWindowTest, ASecondConnectOnlyReloadsAlsoWithANameTypedLater) {
  form_->btnConnect->Click();
  form_->ecServer->SetText("elsewhere");
  // The new object works on the same stored parts, so C-3 can reach the grid only through the
  // second GetAll. The row count of 4 is the headings and three parts.
  AddPart(NewServer().get(), "C-3", "Pin", 1, 2, 3);  // through another object: no event here
  form_->btnConnect->Click();
  EXPECT_EQ(activations_, 1);
  EXPECT_EQ(counting_->getAllCalls, 2);
  EXPECT_EQ(form_->PartServer1->RemoteMachineName(), "elsewhere") << "stored, for a later connect";
  EXPECT_EQ(form_->StringGrid1->RowCount(), 4) << GridText(*form_->StringGrid1);
}

TEST_F(AdminWindowTest, AFailedConnectIsShownAndAnEmptyEditTriesTheSameMachineAgain) {
  constexpr HRESULT kUnreachable = static_cast<HRESULT>(0x800706BA);
  std::vector<std::string> machines;
  TOleActivation activation = counting_->AsRunningObject();
  // Stands in for the connect to another machine: it notes which machine was asked for and always
  // fails. It captures a local by reference, so the clicks must happen while the test body is
  // still running.
  activation.CoCreateInstanceEx = [&](REFCLSID, IUnknown*, DWORD, COSERVERINFO* info, DWORD, MULTI_QI*) {
    machines.push_back(BStr(std::u16string_view(info->pwszName)).ansi());
    return kUnreachable;
  };
  // A fixed local name that differs from "elsewhere", so the outcome does not depend on the
  // computer the test runs on.
  activation.ComputerName = [](std::string* name) {
    *name = "this-machine";
    return true;
  };
  form_->PartServer1->SetActivation(activation);
  form_->Edit1->SetEnabled(false);

  ModalRecorder boxes;
  form_->ecServer->SetText("elsewhere");
  form_->btnConnect->Click();
  form_->ecServer->SetText("");
  form_->btnConnect->Click();

  // One entry for each click. The first name came from the edit, the second from
  // RemoteMachineName, which the empty edit did not clear.
  EXPECT_EQ(machines, (std::vector<std::string>{"elsewhere", "elsewhere"}));
  const std::string shown = ErrorDisplayText(OleErrorMessage(kUnreachable));
  EXPECT_EQ(boxes.BoxTexts(), shown + "\n" + shown + "\n");
  EXPECT_FALSE(form_->PartServer1->Connected());
  EXPECT_FALSE(form_->Edit1->Enabled()) << "a failed connect leaves the Edit menu alone";
  EXPECT_EQ(GridText(*form_->StringGrid1), "\n");
  EXPECT_EQ(counting_->getAllCalls, 0);
}

TEST_F(AdminWindowTest, InsertBeforeAnyConnectConnectsAndTheGridFollowsOnlyTheEvent) {
  ModalRecorder boxes;
  // The action has to be registered before the click, because the click does not return until the
  // modal dialog has closed. This holds for each WhenDialog in these tests.
  WhenDialog([&](QWidget* window) { FillAndConfirm(DialogOf(window), {"C-3", "Pin", "1.25", "7", "2"}); });
  form_->InsertPart1->Click();
  // Read directly after the click, without running the event loop: the server's event arrives
  // before AddPart returns to the command.
  EXPECT_EQ(events_->Text(), std::string("OnAdd ") + kAllFields +
                                 " [0..4: BSTR 'C-3', BSTR 'Pin', R8 1.25, I4 7, I4 2]\n");
  EXPECT_EQ(GridText(*form_->StringGrid1), std::string(kHeadings) +
                                               "A-1 | Nut | 0.25 | 7 | 100\n"
                                               "B-2 | Bolt | 12.5 | 25 | 5\n"
                                               "C-3 | Pin | 1.25 | 7 | 2\n");
  EXPECT_EQ(counting_->getAllCalls, 1) << "only the reload of the OnAdd event; the command reloads nothing itself";
  EXPECT_EQ(activations_, 1);
  EXPECT_EQ(boxes.BoxTexts(), "");
}

TEST_F(AdminWindowTest, ARefusedNumberKeepsTheDialogOpenAndNothingIsSentUntilItIsCorrected) {
  form_->btnConnect->Click();
  ModalRecorder boxes;
  // A value that the log never gives. If the inner action did not run, the "?" would remain and
  // the comparison with "" would fail.
  std::string sentWhileOpen = "?";
  // The inner action runs after this lambda has returned, so it takes the dialog as a copied
  // pointer. The dialog itself is still alive then, because the refused number kept it open.
  WhenDialog([&](QWidget* window) {
    TfrmPart& dialog = DialogOf(window);
    FillAndConfirm(dialog, {"C-3", "Pin", "1.25", "abc", "2"});
    // Back in the dialog's loop first, where a confirmed dialog would end and send.
    WhenDialog([&, d = &dialog](QWidget*) {
      sentWhileOpen = events_->Text();
      d->ecOnHand->SetText("7");
      PressKey(d->ecOnHand->Widget(), Qt::Key_Return);
    });
  });
  form_->InsertPart1->Click();
  EXPECT_EQ(boxes.BoxTexts(), "'abc' is not a valid integer value.\n");
  EXPECT_EQ(sentWhileOpen, "");
  EXPECT_EQ(events_->Text(), std::string("OnAdd ") + kAllFields +
                                 " [0..4: BSTR 'C-3', BSTR 'Pin', R8 1.25, I4 7, I4 2]\n");
}

TEST_F(AdminWindowTest, CancellingTheDialogSendsNothing) {
  form_->btnConnect->Click();
  // Edit needs a part row or it would return without a dialog, leaving the action waiting. Insert
  // ignores the selection.
  form_->StringGrid1->SetRow(1);
  const std::string before = StoredParts();
  struct Row {
    const char* name;
    TMenuItem* command;
    std::function<void(TfrmPart&)> cancel;
  } rows[] = {
      {"Insert, Cancel", form_->InsertPart1, [](TfrmPart& d) { d.btnCancel->Click(); }},
      {"Insert, Esc", form_->InsertPart1,
       [](TfrmPart& d) {
         d.ecPartNumber->SetText("C-3");
         PressKey(d.ecPartNumber->Widget(), Qt::Key_Escape);
       }},
      {"Edit, close box", form_->EditPart1,
       [](TfrmPart& d) {
         d.ecDescription->SetText("changed");
         d.Window()->close();
       }},
      {"Edit, Esc", form_->EditPart1, [](TfrmPart& d) { PressKey(d.ecReorder->Widget(), Qt::Key_Escape); }},
  };
  // The cases can share one window, one log and one snapshot because none of them may change
  // anything; the first that did would make the following ones fail as well.
  for (const Row& row : rows) {
    WhenDialog([&](QWidget* window) { row.cancel(DialogOf(window)); });
    row.command->Click();
    EXPECT_EQ(events_->Text(), "") << row.name;
    EXPECT_EQ(StoredParts(), before) << row.name;
  }
}

TEST_F(AdminWindowTest, EditShowsThePartsValuesAndModifiesItByTheNumberItHadWhenTheCommandBegan) {
  form_->btnConnect->Click();
  form_->StringGrid1->SetRow(2);
  std::vector<std::string> shown;
  WhenDialog([&](QWidget* window) {
    TfrmPart& dialog = DialogOf(window);
    for (TEdit* e : {dialog.ecPartNumber, dialog.ecDescription, dialog.ecUnitPrice, dialog.ecOnHand, dialog.ecReorder})
      shown.push_back(e->Text());
    // "Bolt" is what the edit already showed, so only fields 0 and 2 differ. The command sends the
    // fields {0, 2} with {"Z-9", 13.75}, addressed to the old number B-2.
    FillAndConfirm(dialog, {"Z-9", "Bolt", "13.75"});
  });
  form_->EditPart1->Click();
  EXPECT_EQ(shown, (std::vector<std::string>{"B-2", "Bolt", "12.5", "25", "5"}));
  EXPECT_EQ(events_->Text(), "OnModify BSTR 'B-2' [0..1: I4 0, I4 2] [0..1: BSTR 'Z-9', R8 13.75]\n")
      << "only the two fields the user changed";
  // The renamed part keeps its row and place, rewritten from the event.
  EXPECT_EQ(GridText(*form_->StringGrid1), std::string(kHeadings) +
                                               "A-1 | Nut | 0.25 | 7 | 100\n"
                                               "Z-9 | Bolt | 13.75 | 25 | 5\n");
  // The one call is Connect's. An OnModify carries the new values, so the row is rewritten from
  // them, unlike OnAdd and OnDelete, which each cost a GetAll.
  EXPECT_EQ(counting_->getAllCalls, 1) << "the modification cost a reload";
}

// The stock client relieves stock through the object both clients share while the admin user
// has the part open; OK with a new description must not put the old quantity back.
TEST_F(AdminWindowTest, AStockChangeWhileTheDialogIsOpenIsNotWrittenBack) {
  AddPart(server_.get(), "SWT-LIM-1", "Limit switch", 24.9, 350, 30);
  // The log was already attached when the part was added, so its OnAdd has to be dropped before
  // the comparison below.
  events_->Clear();
  form_->btnConnect->Click();
  form_->StringGrid1->SetRow(3);
  std::string rowWhileOpen;
  WhenDialog([&](QWidget* window) {
    TfrmPart& dialog = DialogOf(window);
    BStr number(u"SWT-LIM-1");
    // Runs inside the dialog's modal loop, after the edits were filled. The on-hand edit still
    // says 350 while the server now holds 350 - 100 = 250.
    ASSERT_EQ(server_->UsePart(number.get(), 100), S_OK);
    rowWhileOpen = form_->StringGrid1->Cells(3, 3);
    dialog.ecDescription->SetText("Roller lever limit switch");
    PressKey(dialog.ecDescription->Widget(), Qt::Key_Return);
  });
  form_->EditPart1->Click();
  EXPECT_EQ(rowWhileOpen, "250") << "the grid follows the stock client's change while the dialog is open";
  EXPECT_EQ(StoredPart(u"SWT-LIM-1"), "[0..4: BSTR 'SWT-LIM-1', BSTR 'Roller lever limit switch', R8 24.9, I4 250, I4 30]");
  // The first event is UsePart's, the second the dialog's, and that one names field 1 alone. Had
  // all five fields been sent, the 350 in the edit would have replaced the 250.
  EXPECT_EQ(events_->Text(),
            "OnModify BSTR 'SWT-LIM-1' [0..0: I4 3] [0..0: I4 250]\n"
            "OnModify BSTR 'SWT-LIM-1' [0..0: I4 1] [0..0: BSTR 'Roller lever limit switch']\n");
  EXPECT_EQ(GridText(*form_->StringGrid1), std::string(kHeadings) +
                                               "A-1 | Nut | 0.25 | 7 | 100\n"
                                               "B-2 | Bolt | 12.5 | 25 | 5\n"
                                               "SWT-LIM-1 | Roller lever limit switch | 24.9 | 250 | 30\n");
}

TEST_F(AdminWindowTest, EditSendsOnlyTheFieldsTheUserChanged) {
  form_->btnConnect->Click();
  // The cases build on one another: the reorder level becomes 9, then the price 12.75 and the
  // quantity 30, then the number B-3. The rename has to come last, because the earlier cases
  // expect events for B-2.
  struct Row {
    const char* name;
    std::vector<std::pair<int, std::string>> typed;  // edit index (field order), text
    const char* sent;                                 // the event of the ModifyPart, or "" for none
  } rows[] = {
      {"OK on an untouched dialog", {}, ""},
      {"the same text written again", {{1, "Bolt"}, {3, "25"}}, ""},
      {"the reorder level alone", {{4, "9"}}, "OnModify BSTR 'B-2' [0..0: I4 4] [0..0: I4 9]\n"},
      {"two fields, in column order",
       {{3, "30"}, {2, "12.75"}},
       "OnModify BSTR 'B-2' [0..1: I4 2, I4 3] [0..1: R8 12.75, I4 30]\n"},
      {"renamed, nothing else", {{0, "B-3"}}, "OnModify BSTR 'B-2' [0..0: I4 0] [0..0: BSTR 'B-3']\n"},
  };
  for (const Row& row : rows) {
    events_->Clear();
    form_->StringGrid1->SetRow(2);
    WhenDialog([&](QWidget* window) {
      TfrmPart& dialog = DialogOf(window);
      TEdit* const edits[] = {dialog.ecPartNumber, dialog.ecDescription, dialog.ecUnitPrice, dialog.ecOnHand,
                              dialog.ecReorder};
      // The two-field case sets edit 3 before edit 2, yet the event lists 2 before 3: the command
      // compares the edits in index order, whatever order they were changed in.
      for (const auto& [index, text] : row.typed) edits[index]->SetText(text);
      PressKey(dialog.ecPartNumber->Widget(), Qt::Key_Return);
    });
    form_->EditPart1->Click();
    EXPECT_EQ(events_->Text(), row.sent) << row.name;
  }
  // All the cases together, read from the server: each kept what the ones before it had stored.
  EXPECT_EQ(StoredPart(u"B-3"), "[0..4: BSTR 'B-3', BSTR 'Bolt', R8 12.75, I4 30, I4 9]");
}

// The dialog takes no more than the table keeps, so the part that reaches the grid is the part
// the user saw in the dialog.
TEST_F(AdminWindowTest, TypedTextIsStoredAsTheDialogShowedIt) {
  form_->btnConnect->Click();
  std::string number, description;
  WhenDialog([&](QWidget* window) {
    TfrmPart& dialog = DialogOf(window);
    // Typed key by key, as a user would, so the edits' own length limits apply: 16 characters are
    // cut to 12 here, and the 30 of the description to 25.
    windowtest::TypeInto(dialog.ecPartNumber->Widget(), "SWT-LIM-1-ROLLER");
    windowtest::TypeInto(dialog.ecDescription->Widget(), "Limit switch, roller lever arm");
    number = dialog.ecPartNumber->Text();
    description = dialog.ecDescription->Text();
    FillAndConfirm(dialog, {number, description, "24.9", "9", "3"});
  });
  form_->InsertPart1->Click();
  EXPECT_EQ(number, "SWT-LIM-1-RO");
  EXPECT_EQ(description, "Limit switch, roller leve");
  EXPECT_EQ(GridText(*form_->StringGrid1), std::string(kHeadings) +
                                               "A-1 | Nut | 0.25 | 7 | 100\n"
                                               "B-2 | Bolt | 12.5 | 25 | 5\n" +
                                               number + " | " + description + " | 24.9 | 9 | 3\n");
}

TEST_F(AdminWindowTest, EditAndDeleteDoNothingOnTheHeadingRow) {
  struct Row {
    const char* name;
    bool connectFirst;
    // A pointer to member, so the table names a menu item without a window; it is applied to form_
    // in the loop.
    TMenuItem* TfrmMain::*command;
  } rows[] = {
      {"Edit before any connect", false, &TfrmMain::EditPart1},
      {"Delete before any connect", false, &TfrmMain::DeletePart1},
      {"Edit on the headings", true, &TfrmMain::EditPart1},
      {"Delete on the headings", true, &TfrmMain::DeletePart1},
  };
  // The order matters: nothing disconnects the window between cases, so the unconnected ones must
  // come first. The fourth case's Connect only reloads, which is why one activation is still
  // expected there.
  for (const Row& row : rows) {
    if (row.connectFirst) form_->btnConnect->Click();
    form_->StringGrid1->SetRow(0);
    // Taken after the optional Connect, whose own reload must not count against the command.
    const int getAlls = counting_->getAllCalls;
    ModalRecorder shown(ModalRecorder::kCancelForms);
    ((*form_).*row.command)->Click();
    windowtest::DrainEvents();
    EXPECT_TRUE(shown.Boxes().empty() && shown.Dialogs().empty()) << row.name << ": " << shown.BoxTexts();
    EXPECT_EQ(events_->Text(), "") << row.name;
    EXPECT_EQ(counting_->getAllCalls, getAlls) << row.name;
    EXPECT_EQ(activations_, row.connectFirst ? 1 : 0) << row.name;
  }
}

TEST_F(AdminWindowTest, DeleteRemovesTheSelectedPartAtOnceAndTheGridFollowsTheEvent) {
  form_->btnConnect->Click();
  form_->StringGrid1->SetRow(1);
  ModalRecorder shown(ModalRecorder::kCancelForms);
  form_->DeletePart1->Click();
  EXPECT_TRUE(shown.Boxes().empty() && shown.Dialogs().empty()) << "Delete Part asked something: " << shown.BoxTexts();
  EXPECT_EQ(events_->Text(), "OnDelete BSTR 'A-1'\n");
  EXPECT_EQ(GridText(*form_->StringGrid1), std::string(kHeadings) + "B-2 | Bolt | 12.5 | 25 | 5\n");
  // One GetAll from Connect and one from the reload that OnDelete causes.
  EXPECT_EQ(counting_->getAllCalls, 2);
}

TEST_F(AdminWindowTest, EditOnAPartDeletedMeanwhileShowsTheVariantMessageAndNoDialog) {
  form_->btnConnect->Click();
  // Deleted through another object, whose events this window does not receive: its grid still
  // shows the part.
  BStr gone(u"B-2");
  // The second server object lives only for this statement, but the deletion stays in the store
  // that both objects share.
  ASSERT_EQ(NewServer()->DeletePart(gone.get()), S_OK);
  form_->StringGrid1->SetRow(2);
  ModalRecorder shown(ModalRecorder::kCancelForms);
  form_->EditPart1->Click();
  // GetPart succeeds with an empty variant for a missing number. Reading its first element raises
  // this message, so the command ends before ShowModal and before anything is sent.
  EXPECT_EQ(shown.BoxTexts(), "Variant is not an array.\n");
  // The streamed text is evaluated only when the expectation fails, so Dialogs()[0] is not read
  // from an empty list.
  EXPECT_TRUE(shown.Dialogs().empty()) << shown.Dialogs()[0].caption;
  EXPECT_EQ(events_->Text(), "");
}

TEST_F(AdminWindowTest, ARefusalOfTheServerIsShownWithItsMessage) {
  form_->btnConnect->Click();
  // Set after the first Connect has succeeded, so the second click finds a connection and fails
  // only in its GetAll. A refused call is reported but does not end the connection.
  counting_->getAllFailure = "The table is locked.";
  ModalRecorder boxes;
  form_->btnConnect->Click();
  EXPECT_EQ(boxes.BoxTexts(), "The table is locked.\n") << "the proxy drops the full stop and the display adds one";
  EXPECT_TRUE(form_->PartServer1->Connected());
}

TEST_F(AdminWindowTest, ExitClosesTheWindow) {
  ASSERT_TRUE(form_->Visible());
  form_->Exit1->Click();
  // Closing hides the window and does not free it: form_ still owns it until TearDown.
  EXPECT_FALSE(form_->Visible());
}

}  // namespace
