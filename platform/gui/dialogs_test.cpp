/*
 * Opens message boxes and input prompts and answers them as a user would. Each test registers a
 * handler with WhenModal or WhenModalOf before it makes the blocking call. The handler runs while
 * the dialog waits, notes what it sees in captured locals and has to end the dialog, or the call
 * under test would not return. The locals are then checked against the answer. One parameterised
 * test repeats the same steps over a table of flag combinations.
 */
#include "platform/gui/dialogs.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>

#include "platform/gui/input_query.h"
#include "platform/gui/testing/gui_test_support.h"

namespace {

// One case: the flags passed in and what the box must then show and answer. The buttons may be
// listed in any order, and defaultAnswer is compared only when escapeAnswer is 0, a value no ID
// constant has.
struct BoxRow {
  const char* name;
  unsigned flags;
  std::vector<QMessageBox::StandardButton> buttons;
  QMessageBox::StandardButton defaultButton;
  QMessageBox::Icon icon;
  int escapeAnswer;  // 0: Esc does nothing
  int defaultAnswer;
};

class MessageBoxTable : public ::testing::TestWithParam<BoxRow> {};

// Esc first: a box that ignores it stays open and Enter then gives the default answer.
TEST_P(MessageBoxTable, OffersItsButtonsIconDefaultAndEscape) {
  const BoxRow& row = GetParam();
  std::vector<QMessageBox::StandardButton> buttons;
  QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  bool stayedAfterEscape = false;
  // Everything is read inside the handler because the box is a local of the call below and is gone
  // once that returns.
  WhenModalOf<QMessageBox>([&](QMessageBox* box) {
    for (QAbstractButton* b : box->buttons()) buttons.push_back(box->standardButton(b));
    // The order in which a box reports its buttons need not be the order they were added in, so
    // both lists are sorted before they are compared.
    std::sort(buttons.begin(), buttons.end());
    defaultButton = box->standardButton(box->defaultButton());
    icon = box->icon();
    QTest::keyClick(box, Qt::Key_Escape);
    // The box handles Esc at once: by now it is either hidden or still waiting.
    stayedAfterEscape = box->isVisible();
    // Return presses the default button and so ends a box that Esc left open; without it
    // MessageBox would go on waiting.
    if (stayedAfterEscape) QTest::keyClick(box, Qt::Key_Return);
  });
  const int answer = MessageBox("text", "caption", row.flags);
  std::vector<QMessageBox::StandardButton> expected = row.buttons;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(buttons, expected);
  EXPECT_EQ(defaultButton, row.defaultButton);
  EXPECT_EQ(icon, row.icon);
  // With a working Esc the answer is already settled by that key. Otherwise the box must have
  // survived Esc, and the answer comes from Return.
  if (row.escapeAnswer) {
    EXPECT_EQ(answer, row.escapeAnswer);
  } else {
    EXPECT_TRUE(stayedAfterEscape);
    EXPECT_EQ(answer, row.defaultAnswer);
  }
}

// The rows cover the three escape rules: a Cancel button, a lone OK, and neither.
// YesNoWarningDefaultNo passes 0x4 | 0x30 | 0x100 = 0x134: Yes and No, the warning icon and index
// 1, so Return answers IDNO. The lambda at the end names each test after its row, so a row's name
// may hold only characters gtest accepts in test names.
INSTANTIATE_TEST_SUITE_P(
    Rows, MessageBoxTable,
    ::testing::Values(
        BoxRow{"OkStop", MB_OK | MB_ICONSTOP, {QMessageBox::Ok}, QMessageBox::Ok, QMessageBox::Critical, IDOK, IDOK},
        BoxRow{"OkCancelQuestion", MB_OKCANCEL | MB_ICONQUESTION, {QMessageBox::Ok, QMessageBox::Cancel}, QMessageBox::Ok,
               QMessageBox::Question, IDCANCEL, IDOK},
        BoxRow{"YesNoWarningDefaultNo", MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2, {QMessageBox::Yes, QMessageBox::No},
               QMessageBox::No, QMessageBox::Warning, 0, IDNO},
        BoxRow{"YesNoCancel", MB_YESNOCANCEL | MB_ICONINFORMATION | MB_DEFBUTTON3,
               {QMessageBox::Yes, QMessageBox::No, QMessageBox::Cancel}, QMessageBox::Cancel, QMessageBox::Information,
               IDCANCEL, IDCANCEL},
        BoxRow{"RetryCancel", MB_RETRYCANCEL, {QMessageBox::Retry, QMessageBox::Cancel}, QMessageBox::Retry,
               QMessageBox::NoIcon, IDCANCEL, IDRETRY},
        BoxRow{"AbortRetryIgnoreDefaultIgnore", MB_ABORTRETRYIGNORE | MB_DEFBUTTON3,
               {QMessageBox::Abort, QMessageBox::Retry, QMessageBox::Ignore}, QMessageBox::Ignore, QMessageBox::NoIcon,
               0, IDIGNORE}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MessageBox, ShowsItsTextAsPlainTextWithLineBreaks) {
  QString text, title;
  WhenModalOf<QMessageBox>([&](QMessageBox* box) {
    // Checked separately because text() returns the same string whether or not it would be
    // rendered as markup.
    EXPECT_EQ(box->textFormat(), Qt::PlainText);
    text = box->text();
    title = box->windowTitle();
    box->button(QMessageBox::Ok)->click();
  });
  MessageBox("<b>one</b>\r\n\r\ntwo", "COM Server Warning", MB_OK);
  // Each CR LF pair has become one LF, and the tags are still there as characters.
  EXPECT_EQ(text.toStdString(), "<b>one</b>\n\ntwo");
  EXPECT_EQ(title.toStdString(), "COM Server Warning");
}

// Asks the same question twice, once answered with Esc and once with Return, so that both the
// escape and the default button are proved by their results.
TEST(MessageDlg, AConfirmationOfDeletingIsCaptionedConfirmWithOkAsDefault) {
  QString title, text;
  QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;
  WhenModalOf<QMessageBox>([&](QMessageBox* box) {
    title = box->windowTitle();
    text = box->text();
    defaultButton = box->standardButton(box->defaultButton());
    QTest::keyClick(box, Qt::Key_Escape);
  });
  EXPECT_EQ(MessageDlg("Delete record?", TMsgDlgType::mtConfirmation, mbOK | mbCancel), mrCancel);
  EXPECT_EQ(title.toStdString(), "Confirm");
  EXPECT_EQ(text.toStdString(), "Delete record?");
  EXPECT_EQ(defaultButton, QMessageBox::Ok);

  // The second box needs a handler of its own. Return goes to the box and not to a button, so mrOk
  // shows which button is the default.
  WhenModalOf<QMessageBox>([&](QMessageBox* box) { QTest::keyClick(box, Qt::Key_Return); });
  EXPECT_EQ(MessageDlg("Delete record?", TMsgDlgType::mtConfirmation, mbOK | mbCancel), mrOk);
}

// Differs from MessageBox, where a Yes/No box ignores Esc: MessageDlg falls back from Cancel to
// No.
TEST(MessageDlg, YesNoAnswersNoOnEscape) {
  WhenModalOf<QMessageBox>([&](QMessageBox* box) { QTest::keyClick(box, Qt::Key_Escape); });
  EXPECT_EQ(MessageDlg("Sure?", TMsgDlgType::mtWarning, mbYesNo), mrNo);
}

// The prompt's parts, found by their names once it is shown.
struct Prompt {
  QWidget* window = nullptr;
  QLineEdit* edit = nullptr;
  QPushButton* ok = nullptr;
  QPushButton* cancel = nullptr;
};

// Looks the parts up by object name and type, so renaming a widget in the prompt means changing
// the name here too. A part that is not found comes back null and is reported as a failure.
Prompt FindPrompt(QWidget* modal) {
  Prompt p;
  p.window = modal;
  p.edit = modal->findChild<QLineEdit*>("ecValue");
  p.ok = modal->findChild<QPushButton*>("btnOK");
  p.cancel = modal->findChild<QPushButton*>("btnCancel");
  EXPECT_TRUE(p.edit && p.ok && p.cancel);
  return p;
}

// value is both the starting text and the result. Because "start" is selected, typing 12 replaces
// it; with no selection the digits would be added to it.
TEST(InputQuery, OkReturnsTheEditedTextTypedOverTheSelectedStart) {
  std::string value = "start";
  bool selected = false;
  QString title, prompt;
  WhenModal([&](QWidget* modal) {
    Prompt p = FindPrompt(modal);
    title = modal->windowTitle();
    selected = p.edit->selectedText() == "start";
    QTest::keyClicks(p.edit, "12");
    QTest::keyClick(p.edit, Qt::Key_Return);
  });
  EXPECT_TRUE(InputQuery("Use Part", "How many would you like to relieve from stock?", value));
  EXPECT_TRUE(selected) << "the starting text is selected";
  EXPECT_EQ(value, "12");
  EXPECT_EQ(title.toStdString(), "Use Part");
}

// Types 99 before leaving, so that edited text reaching value on any of the three ways out would
// show up in place of "keep".
TEST(InputQuery, CancelEscapeAndTheCloseBoxLeaveTheValueAlone) {
  for (const char* way : {"Cancel", "Escape", "CloseBox"}) {
    std::string value = "keep";
    WhenModal([&](QWidget* modal) {
      Prompt p = FindPrompt(modal);
      QTest::keyClicks(p.edit, "99");
      if (std::string_view(way) == "Cancel")
        QTest::mouseClick(p.cancel, Qt::LeftButton);
      else if (std::string_view(way) == "Escape")
        QTest::keyClick(p.edit, Qt::Key_Escape);
      else
        modal->close();
    });
    EXPECT_FALSE(InputQuery("Use Part", "How many?", value)) << way;
    EXPECT_EQ(value, "keep") << way;
  }
}

TEST(InputQuery, TheEditTakesUpTo255TypedCharactersAndTheDialogIsCentred) {
  std::string value;
  QPoint centre;
  QString okText, cancelText;
  bool okIsDefault = false;
  WhenModal([&](QWidget* modal) {
    Prompt p = FindPrompt(modal);
    // geometry() leaves out the window frame, so the centre measured is that of the dialog's
    // contents.
    centre = modal->geometry().center();
    okText = p.ok->text();
    cancelText = p.cancel->text();
    okIsDefault = p.ok->isDefault();
    // 300 keystrokes against a limit of 255: the last 45 must be dropped while the dialog still
    // accepts OK.
    QTest::keyClicks(p.edit, QString(300, 'x'));
    QTest::mouseClick(p.ok, Qt::LeftButton);
  });
  EXPECT_TRUE(InputQuery("Use Part", "How many?", value));
  // size() counts bytes, which equals characters here because x takes one byte in UTF-8.
  EXPECT_EQ(value.size(), 255u);
  const QPoint screenCentre = QGuiApplication::primaryScreen()->availableGeometry().center();
  // Adds the horizontal and vertical distance, so being one pixel off in both directions, as odd
  // sizes can cause by rounding, still passes.
  EXPECT_LE((centre - screenCentre).manhattanLength(), 2) << "dialog centre " << centre.x() << "," << centre.y()
                                                       << " screen centre " << screenCentre.x() << "," << screenCentre.y();
  EXPECT_EQ(okText.toStdString(), "OK");
  EXPECT_EQ(cancelText.toStdString(), "Cancel");
  EXPECT_TRUE(okIsDefault);
}

}  // namespace
