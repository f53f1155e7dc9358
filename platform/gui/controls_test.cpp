// The controls of a form: edits, labels, panels and their alignment, buttons, menus, fonts.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include "platform/gui/application.h"
#include "platform/gui/testing/gui_test_support.h"
#include "platform/gui/testing/test_forms.h"

namespace {

// Typing stops at the limit: of sixteen letters the first twelve, A to L, stay.
TEST(Edit, MaxLengthStopsTypedKeys) {
  auto form = TForm::Create<TTestDialog>();
  EXPECT_EQ(form->ecPartNumber->MaxLength(), 12);
  QTest::keyClicks(form->ecPartNumber->Widget(), "ABCDEFGHIJKLMNOP");
  EXPECT_EQ(form->ecPartNumber->Text(), "ABCDEFGHIJKL");
  EXPECT_EQ(form->ecDescription->MaxLength(), 30) << "the MaxLength design property";
  QTest::keyClicks(form->ecDescription->Widget(), std::string(40, 'd').c_str());
  EXPECT_EQ(form->ecDescription->Text(), std::string(30, 'd'));
  // A MaxLength of 0 means no limit, so all 300 characters are kept.
  EXPECT_EQ(form->ecFree->MaxLength(), 0);
  QTest::keyClicks(form->ecFree->Widget(), std::string(300, 'f').c_str());
  EXPECT_EQ(form->ecFree->Text().size(), 300u);
}

// The limit binds the user's input, not SetText: twenty letters stay whole in an edit limited to
// 12. The text being too long already must not block deletion, so Backspace leaves nineteen.
TEST(Edit, TextSetByTheProgramIsNeverCut) {
  auto form = TForm::Create<TTestDialog>();
  const std::string longer = "ABCDEFGHIJKLMNOPQRST";
  form->ecPartNumber->SetText(longer);
  EXPECT_EQ(form->ecPartNumber->Text(), longer);
  auto* edit = static_cast<QLineEdit*>(form->ecPartNumber->Widget());
  // At the end of the text, Backspace takes the last letter, which the final comparison relies on.
  edit->setCursorPosition(static_cast<int>(longer.size()));
  QTest::keyClick(edit, Qt::Key_X);
  EXPECT_EQ(form->ecPartNumber->Text(), longer) << "a key beyond the limit is refused";
  QTest::keyClick(edit, Qt::Key_Backspace);
  EXPECT_EQ(form->ecPartNumber->Text(), longer.substr(0, longer.size() - 1)) << "deleting stays possible";
}

TEST(Edit, APasteIsCutToTheRoomThatIsLeft) {
  auto form = TForm::Create<TTestDialog>();
  form->ecPartNumber->SetText("ABCDE");
  auto* edit = static_cast<QLineEdit*>(form->ecPartNumber->Widget());
  QApplication::clipboard()->setText("1234567890");
  // Five letters leave room for 12 - 5 = 7, so seven of the ten digits go in after "AB".
  edit->setCursorPosition(2);
  edit->paste();
  EXPECT_EQ(form->ecPartNumber->Text(), "AB1234567CDE");
  // A paste replaces the selection, so selecting everything frees all 12 places and the ten digits
  // fit.
  edit->selectAll();
  edit->paste();
  EXPECT_EQ(form->ecPartNumber->Text(), "1234567890");
}

TEST(Edit, OnChangeRunsForTheUserAndForTheProgram) {
  auto form = TForm::Create<TTestDialog>();
  int changes = 0;
  form->ecFree->OnChange = [&](TObject* sender) {
    EXPECT_EQ(sender, form->ecFree);
    ++changes;
  };
  form->ecFree->SetText("a");
  QTest::keyClick(form->ecFree->Widget(), Qt::Key_B);
  // One change comes from SetText and one from the typed key.
  EXPECT_EQ(changes, 2);
}

TEST(Label, TheAcceleratorMovesTheFocusToTheFocusControl) {
  auto form = TForm::Create<TTestDialog>();
  EXPECT_EQ(form->Label1->FocusControl(), form->ecPartNumber);
  EXPECT_EQ(form->Label1->Caption(), "&Part number:");
  form->Show();
  // Key events and focus need an active window, so the test stops here if the form does not become
  // active.
  ASSERT_TRUE(WaitActive(form->Window()));
  // Focus is first put elsewhere, so that finding it on ecPartNumber afterwards proves that Alt+P
  // moved it.
  form->btnCancel->SetFocus();
  QTest::keyClick(form->Window(), Qt::Key_P, Qt::AltModifier);
  EXPECT_TRUE(form->ecPartNumber->Focused());
  form->Hide();
}

TEST(Label, ALabelCanHaveItsOwnFont) {
  auto form = TForm::Create<TLabelForm>();
  const TFont font = form->Label1->Font();
  EXPECT_EQ(font.Name, "Times New Roman");
  EXPECT_EQ(font.Height, -21);
  EXPECT_EQ(font.Color, clPurple);
  EXPECT_EQ(font.Style, 0u);
  EXPECT_EQ(form->Label1->Alignment(), TAlignment::taCenter);
  EXPECT_EQ(form->Label1->Layout(), TTextLayout::tlCenter);
  // The form is not shown in this test, so the label must have been laid out during creation.
  EXPECT_EQ(form->Label1->Widget()->geometry(), QRect(0, 0, 307, 91)) << "the label fills the window";
}

TEST(Panel, AlignedControlsFillTheirParentInsideBevelsAndBorder) {
  auto form = TForm::Create<TLayoutForm>();
  // The bottom panel takes its 48 pixels first (290 - 48 = 242) and the client panel gets the 242
  // above it.
  EXPECT_EQ(form->pnlBottom->Widget()->geometry(), QRect(0, 242, 454, 48));
  EXPECT_EQ(form->pnlClient->Widget()->geometry(), QRect(0, 0, 454, 242));
  EXPECT_EQ(form->pnlClient->BevelInner(), TBevelCut::bvLowered);
  EXPECT_EQ(form->pnlClient->BevelOuter(), TBevelCut::bvRaised);
  EXPECT_EQ(form->pnlClient->BorderWidth(), 4);
  // Each side loses 4 pixels to the border and 2 to the bevels: 454 - 12 = 442 and 242 - 12 = 230.
  EXPECT_EQ(form->DBGrid1->Widget()->geometry(), QRect(6, 6, 442, 230));
  form->pnlClient->SetBorderWidth(0);
  // Only the bevels' 2 pixels remain on each side, which also shows that SetBorderWidth lays the
  // panel out again.
  EXPECT_EQ(form->DBGrid1->Widget()->geometry(), QRect(2, 2, 450, 238));
  form->pnlBottom->SetVisible(false);
  EXPECT_EQ(form->pnlClient->Widget()->geometry(), QRect(0, 0, 454, 290)) << "a hidden panel takes no room";
}

TEST(Form, ADesignedPositionAndClientSizeAreKept) {
  auto layout = TForm::Create<TLayoutForm>();
  EXPECT_EQ(layout->Left(), 415);
  EXPECT_EQ(layout->Top(), 329);
  EXPECT_EQ(layout->ClientWidth(), 454);
  EXPECT_EQ(layout->ClientHeight(), 290);
  auto main = TForm::Create<TMainTest>();
  main->SetClientSize(401, 372);
  EXPECT_EQ(main->ClientWidth(), 401);
  EXPECT_EQ(main->ClientHeight(), 372) << "the client area lies below the menu bar";
  // The window holds the menu bar as well as the client area, so it must be higher than the 372
  // asked for.
  EXPECT_GT(main->Window()->height(), 372);
}

TEST(Panel, TheLayoutFollowsTheWindowSize) {
  auto form = TForm::Create<TMainTest>();
  form->SetBorderStyle(TFormBorderStyle::bsSizeable);
  form->Window()->resize(500, 400);
  form->Show();
  QWidget* central = form->Window()->findChild<QWidget*>("centralwidget");
  ASSERT_NE(central, nullptr);
  // Events still pending from resizing and showing could change the geometry, so measuring comes
  // after them.
  DrainEvents();
  // Expected values come from the central widget's real size, not from 500 by 400, because the
  // menu bar takes part of the window. The grid is 12 pixels narrower than its surroundings.
  EXPECT_EQ(form->StringGrid1->Widget()->width(), central->width() - 12);
  // A missing panel gives -1, which fails the comparison instead of dereferencing a null pointer.
  // The panel is 48 high, so its top lies 48 above the lower edge.
  EXPECT_EQ(form->FindComponent("pnlBottom") ? static_cast<TControl*>(form->FindComponent("pnlBottom"))->Top() : -1,
            central->height() - 48);
  form->Hide();
}

TEST(Button, DesignSettingsAreReadFromTheDesign) {
  auto form = TForm::Create<TTestDialog>();
  EXPECT_TRUE(form->btnOK->Default());
  EXPECT_FALSE(form->btnOK->Cancel());
  EXPECT_EQ(form->btnOK->ModalResult(), mrOk);
  EXPECT_TRUE(form->btnCancel->Cancel());
  EXPECT_EQ(form->btnCancel->ModalResult(), mrCancel);
  EXPECT_EQ(form->btnPlain->ModalResult(), mrNone);
  // The caption is the widget's raw text, with the & that marks the accelerator.
  EXPECT_EQ(form->btnPlain->Caption(), "&Apply");
}

TEST(Button, ADisabledButtonIgnoresClicks) {
  auto form = TForm::Create<TTestDialog>();
  form->btnPlain->SetEnabled(false);
  form->btnPlain->Click();
  QTest::mouseClick(form->btnPlain->Widget(), Qt::LeftButton);
  // Neither the program's click nor the mouse adds an entry; "create" was logged when the form was
  // made.
  EXPECT_EQ(form->log, std::vector<std::string>{"create"});
}

TEST(Menu, ChoosingAnItemRunsItsHandler) {
  auto form = TForm::Create<TMainTest>();
  // One item is chosen through the component and the other through its QAction; both must reach
  // the handlers, in this order.
  form->Exit1->Click();
  form->InsertPart1->Action()->trigger();
  EXPECT_EQ(form->log, (std::vector<std::string>{"exit", "insert"}));
  EXPECT_EQ(form->Exit1->Caption(), "E&xit");
}

TEST(Menu, DisabledItemsAndMenusCannotBeChosen) {
  auto form = TForm::Create<TMainTest>();
  EXPECT_FALSE(form->DeletePart1->Enabled()) << "disabled by design";
  form->InsertPart1->SetEnabled(false);
  form->InsertPart1->Click();
  EXPECT_TRUE(form->log.empty());
  form->Edit1->SetEnabled(false);
  EXPECT_FALSE(form->Edit1->Action()->isEnabled());
  form->Edit1->SetEnabled(true);
  EXPECT_TRUE(form->Edit1->Enabled());
  form->InsertPart1->SetEnabled(true);
  // The same call that did nothing above now logs "insert", so the silence came from the disabled
  // state and not from an unbound handler.
  form->InsertPart1->Click();
  EXPECT_EQ(form->log, std::vector<std::string>{"insert"});
}

TEST(Menu, AFailingMenuCommandIsShownAndTheProgramGoesOn) {
  auto form = TForm::Create<TMainTest>();
  form->Exit1->OnClick = [](TObject*) { throw Exception("Server unavailable"); };
  QString shown;
  // Set up before the click, because the message box is answered while Click() is still running;
  // shown is read right after it returns.
  WhenModalOf<QMessageBox>([&](QMessageBox* box) {
    shown = box->text();
    box->button(QMessageBox::Ok)->click();
  });
  form->Exit1->Click();
  // The error display ends the message with a full stop that the exception's text lacks.
  EXPECT_EQ(shown.toStdString(), "Server unavailable.");
  // A second command still runs after the failure, so the exception did not escape from Click() or
  // leave the menu unusable.
  form->InsertPart1->Click();
  EXPECT_EQ(form->log, std::vector<std::string>{"insert"});
}

}  // namespace
