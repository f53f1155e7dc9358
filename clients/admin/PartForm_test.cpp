// The Part Properties dialog on its own: its design, the keys that confirm and cancel it, the
// length limits of its edits, and which number texts it reads or refuses with which message.
#include "clients/admin/PartForm.h"

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QTest>
#include <memory>
#include <ostream>
#include <string>

#include "platform/automation/testing/locale_test_support.h"
#include "platform/gui/form.h"
#include "clients/common/testing/window_test_support.h"

namespace {

using Keldrin::TfrmPart;
using windowtest::ModalRecorder;
using windowtest::PressKey;
using windowtest::TypeInto;
using windowtest::WhenDialog;

// Dialog actions are queued ahead of the modal loop that runs them. One still waiting at the end
// means that an expected dialog never opened, so TearDown cancels it and fails the test.
class PartFormTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(windowtest::CancelDialogActions(), 0) << "a dialog action was still waiting"; }
};

std::unique_ptr<TfrmPart> NewDialog() { return TForm::Create<TfrmPart>(); }

// Writes the five edits as a caller does before showing the dialog.
void Fill(TfrmPart& dialog, const std::string& number, const std::string& description, const std::string& price,
          const std::string& onHand, const std::string& reorder) {
  // SetText bypasses the length limits that apply to typing, which the length test relies on.
  dialog.ecPartNumber->SetText(number);
  dialog.ecDescription->SetText(description);
  dialog.ecUnitPrice->SetText(price);
  dialog.ecOnHand->SetText(onHand);
  dialog.ecReorder->SetText(reorder);
}

// Puts the five result fields, not the edit texts, into one string for comparison. std::to_string
// prints a double with six decimals, so 12.5 appears as "12.500000".
std::string Values(const TfrmPart& dialog) {
  return "'" + dialog.PartNumber + "' '" + dialog.Description + "' " + std::to_string(dialog.UnitPrice) + " " +
         std::to_string(dialog.OnHand) + " " + std::to_string(dialog.Reorder);
}

// Compares the loaded design with fixed values, so a change to the form's layout, captions or
// button roles has to be repeated here.
TEST_F(PartFormTest, TheDesignHasTheDialogsSettings) {
  auto dialog = NewDialog();
  EXPECT_EQ(dialog->Name(), "frmPart");
  EXPECT_EQ(dialog->Caption(), "Part Properties");
  EXPECT_EQ(dialog->Position(), TPosition::poDesigned);
  EXPECT_EQ(dialog->Left(), 415);
  EXPECT_EQ(dialog->Top(), 329);
  EXPECT_EQ(dialog->ClientWidth(), 368);
  EXPECT_EQ(dialog->ClientHeight(), 197);
  EXPECT_EQ(dialog->BorderStyle(), TFormBorderStyle::bsSizeable);
  EXPECT_EQ(dialog->BorderIcons(), biSystemMenu | biMinimize | biMaximize);
  EXPECT_EQ(dialog->pnlClient->Height(), 149);
  EXPECT_EQ(dialog->pnlBottom->Height(), 48);
  EXPECT_EQ(dialog->pnlBottom->Align(), TAlign::alBottom);

  // One row for each label and edit pair. A maxLength of 0 means no limit, and the length test
  // shows 40 characters passing through the unit price edit.
  struct Row {
    TLabel* label;
    const char* caption;
    TEdit* edit;
    int left, top, width, maxLength;
  } rows[] = {
      {dialog->Label1, "&Part number:", dialog->ecPartNumber, 112, 16, 97, 12},
      {dialog->Label2, "&Description:", dialog->ecDescription, 112, 40, 233, 25},
      {dialog->Label3, "&Unit price:", dialog->ecUnitPrice, 112, 64, 81, 0},
      {dialog->Label4, "&On hand:", dialog->ecOnHand, 112, 88, 81, 0},
      {dialog->Label5, "&Reorder:", dialog->ecReorder, 112, 112, 81, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.edit->Name());
    EXPECT_EQ(row.label->Caption(), row.caption);
    // This link is what lets the letter marked in the label's caption move the focus to its edit.
    EXPECT_EQ(row.label->FocusControl(), row.edit);
    EXPECT_EQ(row.edit->Left(), row.left);
    EXPECT_EQ(row.edit->Top(), row.top);
    EXPECT_EQ(row.edit->Width(), row.width);
    EXPECT_EQ(row.edit->MaxLength(), row.maxLength);
    EXPECT_EQ(row.edit->Text(), "");
  }

  EXPECT_EQ(dialog->btnOK->Caption(), "OK");
  // Default makes Enter in an edit press OK, and Cancel below does the same for Esc; the key tests
  // further down depend on both.
  EXPECT_TRUE(dialog->btnOK->Default());
  EXPECT_EQ(dialog->btnOK->ModalResult(), mrOk);
  EXPECT_EQ(dialog->btnCancel->Caption(), "Cancel");
  EXPECT_TRUE(dialog->btnCancel->Cancel());
  EXPECT_EQ(dialog->btnCancel->ModalResult(), mrCancel);
  EXPECT_EQ(dialog->btnOK->Left(), 200);
  EXPECT_EQ(dialog->btnCancel->Left(), 280);
}

// Walks the focus chain with real Tab presses and records each widget's name before it moves on.
TEST_F(PartFormTest, TheFocusStartsOnThePartNumberAndTabRunsDownToTheButtons) {
  auto dialog = NewDialog();
  std::string order;
  WhenDialog([&](QWidget* window) {
    QWidget* w = window->focusWidget();
    // Seven steps cover the five edits and two buttons. The null test ends the walk early if the
    // focus is lost, and the order comparison then fails instead of the test crashing.
    for (int i = 0; i < 7 && w; ++i) {
      order += w->objectName().toStdString() + " ";
      QTest::keyClick(w, Qt::Key_Tab);
      w = window->focusWidget();
    }
    // ShowModal blocks until the dialog ends, so the action has to close it itself.
    PressKey(dialog->ecPartNumber->Widget(), Qt::Key_Escape);
  });
  EXPECT_EQ(dialog->ShowModal(), mrCancel);
  EXPECT_EQ(order, "ecPartNumber ecDescription ecUnitPrice ecOnHand ecReorder btnOK btnCancel ");
}

TEST_F(PartFormTest, EnterInAnyEditConfirmsAndReadsTheFiveValues) {
  // Pointers to members, so that each pass can pick the same edit out of a new dialog.
  TEdit* TfrmPart::*const edits[] = {&TfrmPart::ecPartNumber, &TfrmPart::ecDescription, &TfrmPart::ecUnitPrice,
                                     &TfrmPart::ecOnHand, &TfrmPart::ecReorder};
  for (TEdit* TfrmPart::*edit : edits) {
    // A new dialog for each edit keeps the values read in one pass from satisfying the next.
    auto dialog = NewDialog();
    const std::string name = ((*dialog).*edit)->Name();
    SCOPED_TRACE(name);
    Fill(*dialog, "B-2", "Bolt", "12.5", "25", "5");
    // Queued before ShowModal, whose modal loop is what runs the action.
    WhenDialog([&](QWidget*) { PressKey(((*dialog).*edit)->Widget(), Qt::Key_Return); });
    EXPECT_EQ(dialog->ShowModal(), mrOk);
    EXPECT_EQ(Values(*dialog), "'B-2' 'Bolt' 12.500000 25 5");
  }
}

// Covers three separate ways out, and each must give mrCancel without running the OK handler.
TEST_F(PartFormTest, EscTheCancelButtonAndTheCloseBoxCancelAndReadNothing) {
  struct Row {
    const char* name;
    std::function<void(TfrmPart&)> cancel;
  } rows[] = {
      {"Esc in an edit", [](TfrmPart& d) { PressKey(d.ecOnHand->Widget(), Qt::Key_Escape); }},
      {"the Cancel button", [](TfrmPart& d) { d.btnCancel->Click(); }},
      {"the close box", [](TfrmPart& d) { d.Window()->close(); }},
  };
  for (const Row& row : rows) {
    auto dialog = NewDialog();
    // The result fields get values that differ from the edits, so any reading would show: "kept"
    // would turn into 'B-2' and 9 into 25.
    dialog->PartNumber = "kept";
    dialog->OnHand = 9;
    Fill(*dialog, "B-2", "Bolt", "12.5", "25", "5");
    WhenDialog([&](QWidget*) { row.cancel(*dialog); });
    EXPECT_EQ(dialog->ShowModal(), mrCancel) << row.name;
    // The price and reorder level were never set, so they keep their initial 0.
    EXPECT_EQ(Values(*dialog), "'kept' '' 0.000000 9 0") << row.name;
  }
}

TEST_F(PartFormTest, TypingStopsAtTheLengthLimitsWhileWrittenTextStaysWhole) {
  const std::string forty(40, 'x');
  // kept is the number of the 40 typed characters that must remain: 12 and 25 for the limited
  // edits, all 40 for the unlimited price.
  struct Row {
    TEdit* TfrmPart::*edit;
    size_t kept;
  } rows[] = {
      {&TfrmPart::ecPartNumber, 12},
      {&TfrmPart::ecDescription, 25},
      {&TfrmPart::ecUnitPrice, 40},
  };
  for (const Row& row : rows) {
    auto dialog = NewDialog();
    TEdit* edit = (*dialog).*row.edit;
    // Typing needs a visible window but no result, so the dialog is shown without a modal loop and
    // hidden again.
    dialog->Show();
    TypeInto(edit->Widget(), forty);
    EXPECT_EQ(edit->Text(), std::string(row.kept, 'x')) << edit->Name();
    dialog->Hide();
  }

  // A longer text that the caller writes passes the dialog whole.
  auto dialog = NewDialog();
  // 22 characters against a limit of 12; the description below has 45 against 25.
  const std::string longNumber = "PART-NUMBER-0123456789";
  const std::string longDescription(45, 'd');
  Fill(*dialog, longNumber, longDescription, "1", "2", "3");
  WhenDialog([&](QWidget*) {
    TypeInto(dialog->ecPartNumber->Widget(), "more");  // refused: the edit is past its limit
    dialog->btnOK->Click();
  });
  EXPECT_EQ(dialog->ShowModal(), mrOk);
  // The written text comes back whole and without "more", so the limit blocked the typing but cut
  // nothing already there.
  EXPECT_EQ(dialog->PartNumber, longNumber);
  EXPECT_EQ(dialog->Description, longDescription);
}

// The handler neither trims nor demands the two strings. The number edits hold "0" because an
// empty number would be refused.
TEST_F(PartFormTest, StringsAreTakenAsTypedAndMayBeEmpty) {
  struct Row {
    const char* name;
    const char* number;
    const char* description;
  } rows[] = {
      {"both empty", "", ""},
      {"blanks are kept", "  A-1 ", " Nut  "},
  };
  for (const Row& row : rows) {
    auto dialog = NewDialog();
    Fill(*dialog, row.number, row.description, "0", "0", "0");
    WhenDialog([&](QWidget*) { dialog->btnOK->Click(); });
    EXPECT_EQ(dialog->ShowModal(), mrOk) << row.name;
    EXPECT_EQ(dialog->PartNumber, row.number) << row.name;
    EXPECT_EQ(dialog->Description, row.description) << row.name;
  }
}

// One number edit holds text; the others hold valid numbers.
struct NumberRow {
  // Also serves as the test's name suffix, so it must be unique among the rows and hold only
  // characters that are valid in a test name.
  const char* name;
  TEdit* TfrmPart::*edit;
  const char* text;
  // A row sets either this or message and leaves the other null; the test decides by message which
  // outcome to expect.
  const char* values;   // after OK, when the text is accepted
  const char* message;  // the error display's text, when it is refused
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in place of its raw
// bytes.
void PrintTo(const NumberRow& row, std::ostream* os) { *os << row.name; }

// Repeats the leftover check of PartFormTest, because a parameterized test needs a fixture derived
// from TestWithParam.
class PartFormNumbers : public ::testing::TestWithParam<NumberRow> {
 protected:
  void TearDown() override { EXPECT_EQ(windowtest::CancelDialogActions(), 0) << "a dialog action was still waiting"; }
};

// Confirms a dialog in which one number is replaced by the row's text, then checks either the
// values read or the refusal, its message and the new focus.
TEST_P(PartFormNumbers, AreReadByTheConversionsOrRefusedWithTheirMessage) {
  const NumberRow& row = GetParam();
  auto dialog = NewDialog();
  // The valid starting values; the row's text then overwrites one of them, so the expected strings
  // repeat the others, as in "1.500000 42 4" for a changed quantity.
  Fill(*dialog, "A-1", "Nut", "1.5", "3", "4");
  ((*dialog).*row.edit)->SetText(row.text);
  ModalRecorder boxes;
  bool stayedOpen = false;
  std::string focused;
  WhenDialog([&](QWidget* window) {
    // Enter is pressed in the part number edit, so finding the focus on the failing number later
    // proves that the handler moved it.
    PressKey(dialog->ecPartNumber->Widget(), Qt::Key_Return);
    // A refusal was shown and answered inside the key press; the dialog waits for a correction.
    stayedOpen = window->isVisible() && dialog->ModalResult() == mrNone;
    focused = window->focusWidget() ? window->focusWidget()->objectName().toStdString() : "";
    // A refused dialog would otherwise stay in its modal loop and ShowModal would never return. An
    // accepted one is already ending and must keep its mrOk.
    if (stayedOpen) dialog->btnCancel->Click();
  });
  const TModalResult result = dialog->ShowModal();
  if (row.message) {
    EXPECT_EQ(result, mrCancel) << "text '" << row.text << "'";
    EXPECT_TRUE(stayedOpen) << "text '" << row.text << "'";
    EXPECT_EQ(focused, ((*dialog).*row.edit)->Name()) << "the focus goes to the edit that failed";
    // Fatal on a mismatch, because the next line indexes the first box.
    ASSERT_EQ(boxes.Boxes().size(), 1u) << boxes.BoxTexts();
    EXPECT_EQ(boxes.Boxes()[0].text, row.message) << "text '" << row.text << "'";
    // The first 11 characters are exactly 'A-1' 'Nut' with their quotes and the blank between
    // them; the numbers after that depend on which edit failed.
    EXPECT_EQ(Values(*dialog).substr(0, 11), "'A-1' 'Nut'") << "the strings are read before any number";
  } else {
    EXPECT_EQ(result, mrOk) << "text '" << row.text << "': " << boxes.BoxTexts();
    EXPECT_EQ(Values(*dialog), row.values) << "text '" << row.text << "'";
    EXPECT_TRUE(boxes.Boxes().empty()) << boxes.BoxTexts();
  }
}

// The rows mark where the two conversions differ. A price may have blanks on both sides, while an
// integer accepts them only in front: "   42" passes and "42 " does not. Integers also take a $
// prefix for hexadecimal, so "$1F" reads as 31. The top of the 32-bit range is tested from both
// sides, with 2147483647 accepted and 2147483648 refused.
INSTANTIATE_TEST_SUITE_P(
    Rows, PartFormNumbers,
    ::testing::Values(
        NumberRow{"PriceWithBlanksOnBothSides", &TfrmPart::ecUnitPrice, "  12.5  ", "'A-1' 'Nut' 12.500000 3 4", nullptr},
        NumberRow{"PriceWithExponent", &TfrmPart::ecUnitPrice, "-2.5e2", "'A-1' 'Nut' -250.000000 3 4", nullptr},
        NumberRow{"PriceWithoutLeadingDigit", &TfrmPart::ecUnitPrice, ".25", "'A-1' 'Nut' 0.250000 3 4", nullptr},
        NumberRow{"PriceLetters", &TfrmPart::ecUnitPrice, "abc", nullptr, "'abc' is not a valid floating point value."},
        NumberRow{"PriceThousands", &TfrmPart::ecUnitPrice, "1,000.5", nullptr,
                  "'1,000.5' is not a valid floating point value."},
        NumberRow{"PriceEmpty", &TfrmPart::ecUnitPrice, "", nullptr, "'' is not a valid floating point value."},
        NumberRow{"PriceOutOfRange", &TfrmPart::ecUnitPrice, "1e999", nullptr,
                  "'1e999' is not a valid floating point value."},
        NumberRow{"OnHandWithLeadingBlanks", &TfrmPart::ecOnHand, "   42", "'A-1' 'Nut' 1.500000 42 4", nullptr},
        NumberRow{"OnHandSigned", &TfrmPart::ecOnHand, "-7", "'A-1' 'Nut' 1.500000 -7 4", nullptr},
        NumberRow{"OnHandHexadecimal", &TfrmPart::ecOnHand, "$1F", "'A-1' 'Nut' 1.500000 31 4", nullptr},
        NumberRow{"OnHandHighest", &TfrmPart::ecOnHand, "2147483647", "'A-1' 'Nut' 1.500000 2147483647 4", nullptr},
        NumberRow{"OnHandWithTrailingBlank", &TfrmPart::ecOnHand, "42 ", nullptr, "'42 ' is not a valid integer value."},
        NumberRow{"OnHandLetters", &TfrmPart::ecOnHand, "abc", nullptr, "'abc' is not a valid integer value."},
        NumberRow{"OnHandBlanks", &TfrmPart::ecOnHand, "  ", nullptr, "'  ' is not a valid integer value."},
        NumberRow{"OnHandSignAlone", &TfrmPart::ecOnHand, "-", nullptr, "'-' is not a valid integer value."},
        NumberRow{"OnHandDecimal", &TfrmPart::ecOnHand, "1.5", nullptr, "'1.5' is not a valid integer value."},
        NumberRow{"OnHandOutOfRange", &TfrmPart::ecOnHand, "2147483648", nullptr,
                  "'2147483648' is not a valid integer value."},
        NumberRow{"ReorderLetters", &TfrmPart::ecReorder, "ten", nullptr, "'ten' is not a valid integer value."},
        NumberRow{"ReorderEmpty", &TfrmPart::ecReorder, "", nullptr, "'' is not a valid integer value."}),
    [](const auto& info) { return std::string(info.param.name); });

// The failure is placed in the middle number, so there is one value before it and one after it to
// check.
TEST_F(PartFormTest, ARefusedNumberLeavesTheValuesBeforeItReadAndTheRestAsTheyWere) {
  auto dialog = NewDialog();
  Fill(*dialog, "A-1", "Nut", "1.5", "lots", "4");
  ModalRecorder boxes;
  WhenDialog([&](QWidget*) {
    dialog->btnOK->Click();
    // Works in the same action because the OK click returns once the error has been shown, with
    // the dialog still open.
    dialog->btnCancel->Click();
  });
  EXPECT_EQ(dialog->ShowModal(), mrCancel);
  // The price 1.5 was read before the failure. The quantity keeps its initial 0, and so does the
  // reorder level, although its edit holds a valid 4.
  EXPECT_EQ(Values(*dialog), "'A-1' 'Nut' 1.500000 0 0");
  EXPECT_EQ(boxes.BoxTexts(), "'lots' is not a valid integer value.\n");
}

// Shows that a refusal leaves nothing behind that would prevent a later confirmation of the same
// dialog.
TEST_F(PartFormTest, ACorrectedNumberConfirmsTheDialog) {
  auto dialog = NewDialog();
  Fill(*dialog, "A-1", "Nut", "1.5", "abc", "4");
  ModalRecorder boxes;
  WhenDialog([&](QWidget*) {
    PressKey(dialog->ecOnHand->Widget(), Qt::Key_Return);
    // Back in the dialog's loop first, where a confirmed dialog would end; then the user corrects
    // the text where the focus was put and confirms again.
    WhenDialog([&](QWidget*) {
      dialog->ecOnHand->SetText("12");
      PressKey(dialog->ecOnHand->Widget(), Qt::Key_Return);
    });
  });
  // The inner action runs only if the dialog's loop is still going after the refusal, so mrOk here
  // comes from the second Enter.
  EXPECT_EQ(dialog->ShowModal(), mrOk);
  EXPECT_EQ(Values(*dialog), "'A-1' 'Nut' 1.500000 12 4");
  // One message only: the second attempt raised no error.
  EXPECT_EQ(boxes.BoxTexts(), "'abc' is not a valid integer value.\n");
}

TEST_F(PartFormTest, ThePriceUsesTheUsersDecimalSeparator) {
  // Stays in force until the test ends, so the conversions inside the dialog run under it.
  ScopedLocale german("de_DE.UTF-8");
  if (!german.ok()) GTEST_SKIP() << "the build's de_DE.UTF-8 test locale is missing";
  struct Row {
    const char* text;
    bool accepted;
  } rows[] = {{"12,5", true}, {"12.5", false}};
  // The same price is written in both styles, and under this locale the comma form is read while
  // the point form is refused.
  for (const Row& row : rows) {
    auto dialog = NewDialog();
    Fill(*dialog, "A-1", "Nut", row.text, "1", "1");
    ModalRecorder boxes;
    WhenDialog([&](QWidget*) {
      dialog->btnOK->Click();
      // mrNone after the click means the text was refused and the dialog is still open; an
      // accepted one already has mrOk and must not be cancelled.
      if (dialog->ModalResult() == mrNone) dialog->btnCancel->Click();
    });
    EXPECT_EQ(dialog->ShowModal(), row.accepted ? mrOk : mrCancel) << row.text;
    if (row.accepted) {
      // Exact comparison is fine here, since 12.5 has an exact binary representation.
      EXPECT_EQ(dialog->UnitPrice, 12.5) << row.text;
    } else {
      EXPECT_EQ(boxes.BoxTexts(), std::string("'") + row.text + "' is not a valid floating point value.\n");
    }
  }
}

}  // namespace
