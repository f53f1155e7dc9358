// The presence-check server's window: its design settings and the label that fills it.
#include "presence/MainForm.h"

#include <gtest/gtest.h>

#include <QLabel>

#include "platform/gui/testing/gui_test_support.h"

namespace {

TEST(PresenceWindow, HasTheDesignedCaptionBorderSizeAndPosition) {
  auto form = TForm::Create<TfrmMain>();
  EXPECT_EQ(form->Caption(), "DCOM Server");
  EXPECT_EQ(form->BorderStyle(), TFormBorderStyle::bsDialog) << "fixed size";
  EXPECT_EQ(form->BorderIcons(), biSystemMenu);
  EXPECT_EQ(form->ClientWidth(), 307);
  EXPECT_EQ(form->ClientHeight(), 91);
  EXPECT_EQ(form->Position(), TPosition::poScreenCenter);
  // Joined with "or", so a single assigned handler is enough to fail the test.
  EXPECT_FALSE(form->OnCreate || form->OnShow || form->OnHide || form->OnDestroy || form->OnClose ||
               form->OnCloseQuery)
      << "the window has no event handlers";
}

TEST(PresenceWindow, TheLabelFillsTheClientAreaInItsOwnPurpleFont) {
  auto form = TForm::Create<TfrmMain>();
  form->Show();
  // Events that Show has queued are handled before the label's geometry is read, so the check sees
  // the window after its layout.
  DrainEvents();
  TLabel* label = form->Label1;
  EXPECT_EQ(label->Caption(), "I am a simple DCOM Server.");
  EXPECT_EQ(label->Align(), TAlign::alClient);
  // The rectangle starts at the origin and has the full designed client size, so alClient leaves
  // no margin on any side.
  EXPECT_EQ(label->Widget()->geometry(), QRect(0, 0, 307, 91));
  EXPECT_EQ(label->Alignment(), TAlignment::taCenter);
  EXPECT_EQ(label->Layout(), TTextLayout::tlCenter);

  const TFont font = label->Font();
  EXPECT_EQ(font.Name, "Times New Roman");
  // A negative height counts the character height without the internal leading. The number comes
  // from 16 * 96 / 72 = 21.33, rounded to 21.
  EXPECT_EQ(font.Height, -21) << "21 pixels, 16 points at 96 dots per inch";
  EXPECT_EQ(font.Style, 0u) << "regular";
  EXPECT_EQ(font.Color, clPurple);
  // Guards against a label that merely inherits: the font checks above would also pass if the
  // whole window used this font.
  EXPECT_NE(FontOf(*form->Window()).Name, font.Name) << "the label's font is its own, not the window's";
  form->Hide();
}

TEST(PresenceWindow, HasTheProgramsIcon) {
  auto form = TForm::Create<TfrmMain>();
  EXPECT_FALSE(form->Window()->windowIcon().isNull());
  // An icon can be non-null and still have nothing to draw, so a pixmap is requested as well.
  EXPECT_FALSE(form->Window()->windowIcon().pixmap(32, 32).isNull());
}

}  // namespace
