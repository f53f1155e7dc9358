/*
 * Checks the error display at two levels. The text and title rules are pure functions and run from
 * tables of input and expected output. The box tests open a real modal QMessageBox: each first
 * registers a callback with WhenModalOf, then makes the call that shows the box, and the callback
 * reads the box and clicks OK. What was read is compared after the call has returned.
 */
#include "platform/gui/error_display.h"

#include <gtest/gtest.h>

#include <QMessageBox>
#include <QPushButton>

#include "platform/com/exception.h"
#include "platform/gui/application.h"
#include "platform/gui/testing/gui_test_support.h"

namespace {

struct TextRow {
  const char* name;
  const char* message;
  const char* shown;
};

class ErrorDisplayTextTable : public ::testing::TestWithParam<TextRow> {};

TEST_P(ErrorDisplayTextTable, AddsAFullStopOnlyAfterACharacterAboveIt) {
  EXPECT_EQ(ErrorDisplayText(GetParam().message), GetParam().shown) << "message '" << GetParam().message << "'";
}

// Hyphen, full stop and slash are neighbours in ASCII (0x2D, 0x2E, 0x2F), so these rows pin the
// exact boundary: only the slash gains a full stop. The literal before "e" is split because a hex
// escape would otherwise take the "e" as a further digit.
INSTANTIATE_TEST_SUITE_P(
    Rows, ErrorDisplayTextTable,
    ::testing::Values(TextRow{"Empty", "", ""}, TextRow{"Letter", "abc", "abc."}, TextRow{"FullStop", "abc.", "abc."},
                      TextRow{"Hash", "abc#", "abc#"}, TextRow{"Exclamation", "abc!", "abc!"},
                      TextRow{"TrailingBlank", "x ", "x "}, TextRow{"Hyphen", "abc-", "abc-"},
                      TextRow{"Slash", "abc/", "abc/."}, TextRow{"Colon", "abc:", "abc:."},
                      TextRow{"Digit", "Error 42", "Error 42."}, TextRow{"Parenthesis", "(abc)", "(abc)"},
                      TextRow{"Quote", "'x' is not a valid integer value", "'x' is not a valid integer value."},
                      TextRow{"PartNumberRefusal", "Unknown part number Part #", "Unknown part number Part #"},
                      TextRow{"NonAscii", "Gr\xC3\xB6\xC3\x9F" "e", "Gr\xC3\xB6\xC3\x9F" "e."},
                      TextRow{"EndsInNonAscii", "Ma\xC3\x9F", "Ma\xC3\x9F."}),
    [](const auto& info) { return std::string(info.param.name); });

struct TitleRow {
  const char* name;
  const char* programFile;
  const char* title;
};

class ErrorDisplayTitleTable : public ::testing::TestWithParam<TitleRow> {};

TEST_P(ErrorDisplayTitleTable, TakesTheNameUpToItsFirstFullStopInTitleCase) {
  EXPECT_EQ(ErrorDisplayTitle(GetParam().programFile), GetParam().title) << "program '" << GetParam().programFile << "'";
}

// TwoStops shows that the first full stop ends the name, not the last. NonAscii needs case
// conversion by character: the two-byte first letter stays upper case while "BC" becomes "bc".
INSTANTIATE_TEST_SUITE_P(
    Rows, ErrorDisplayTitleTable,
    ::testing::Values(TitleRow{"LowerCase", "vantoro", "Vantoro"}, TitleRow{"UpperCaseWithExtension", "KELDRIN.EXE", "Keldrin"},
                      TitleRow{"Path", "/usr/local/bin/quorvel", "Quorvel"}, TitleRow{"TwoStops", "my.prog.exe", "My"},
                      TitleRow{"MixedCase", "OsKaRn", "Oskarn"}, TitleRow{"StopFirst", ".hidden", ""},
                      TitleRow{"Underscore", "vcl_test", "Vcl_test"}, TitleRow{"DotsInDirectory", "/a.b/c.d/app", "App"},
                      TitleRow{"NonAscii", "\xC3\x84" "BC.x", "\xC3\x84" "bc"}, TitleRow{"Empty", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ErrorDisplay, ShowsAStopBoxWithOneOkButtonCaptionedWithTheTitle) {
  QString title, text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  int buttons = 0;
  // Registered before the box is shown, because the call that shows it does not return until the
  // box is closed.
  WhenModalOf<QMessageBox>([&](QMessageBox* box) {
    // A failed ASSERT in a lambda leaves only the lambda, so the test body would still go on to
    // its own checks.
    ASSERT_NE(box, nullptr);
    title = box->windowTitle();
    text = box->text();
    icon = box->icon();
    buttons = static_cast<int>(box->buttons().size());
    box->button(QMessageBox::Ok)->click();
  });
  ShowErrorDisplay("'abc' is not a valid integer value");
  EXPECT_EQ(title.toStdString(), ErrorDisplayTitle(Application.ExeName()));
  // Fixes the actual title as well, which ties this test to a test program whose file name begins
  // with gui_test.
  EXPECT_EQ(title.toStdString(), "Gui_test");
  EXPECT_EQ(text.toStdString(), "'abc' is not a valid integer value.");
  EXPECT_EQ(icon, QMessageBox::Critical);
  EXPECT_EQ(buttons, 1);
}

TEST(ErrorDisplay, HandleExceptionShowsTheMessageOfTheFailure) {
  QString text;
  WhenModalOf<QMessageBox>([&](QMessageBox* box) {
    text = box->text();
    box->button(QMessageBox::Ok)->click();
  });
  try {
    throw EConvertError("'x' is not a valid floating point value");
  } catch (...) {
    // Called inside the catch block, while the failure is still the current exception.
    Application.HandleException();
  }
  EXPECT_EQ(text.toStdString(), "'x' is not a valid floating point value.");
}

TEST(ErrorDisplay, OnExceptionReplacesTheBox) {
  std::string seen;
  Application.OnException = [&](TObject*, const std::exception& e) { seen = e.what(); };
  try {
    throw std::runtime_error("quiet");
  } catch (...) {
    Application.HandleException();
  }
  // Application is shared by the tests and the handler refers to the local variable seen, so it
  // must be removed before this test ends.
  Application.OnException = nullptr;
  EXPECT_EQ(seen, "quiet");
}

TEST(ErrorDisplay, ApplicationErrorNamesTheKindOfFailure) {
  QString title, text;
  WhenModalOf<QMessageBox>([&](QMessageBox* box) {
    title = box->windowTitle();
    text = box->text();
    box->button(QMessageBox::Ok)->click();
  });
  ShowApplicationError(EConvertError("Directory not found"));
  EXPECT_EQ(title.toStdString(), "Application Error");
  // Only parts of the text are checked, so the module name and the layout may change without
  // breaking this test.
  EXPECT_NE(text.toStdString().find("EConvertError"), std::string::npos) << text.toStdString();
  EXPECT_NE(text.toStdString().find("Directory not found."), std::string::npos) << text.toStdString();
  EXPECT_EQ(ExceptionKindName(EVariantError("x")), "EVariantError");
}

}  // namespace
