/*
 * Drives real forms through creation, modal loops, keys, closing, window geometry and destruction,
 * and checks what the caller and the handlers see. ShowModal does not return until the form has a
 * result, so a modal test first hands its actions to WhenModal, then calls ShowModal, then checks
 * the returned result and what the lambdas recorded. The test dialog's log shows which handlers
 * ran and in what order, starting with "create". Creation tests compare complete error texts, so a
 * change of wording in the form code shows up here.
 */
#include "platform/gui/form.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QSocketNotifier>
#include <QTest>
#include <QTimer>

#include "platform/gui/application.h"
#include "platform/gui/dialogs.h"
#include "platform/gui/testing/gui_test_support.h"
#include "platform/gui/testing/test_forms.h"

namespace {

// Searches the Qt object tree by objectName, bypassing the form's own component lookup, so the two
// can be checked against each other. The expectation is not fatal: after a failure the caller
// still receives nullptr.
template <class W>
W* Find(TForm& form, const char* name) {
  W* widget = form.Window()->findChild<W*>(name);
  EXPECT_NE(widget, nullptr) << "no widget named " << name;
  return widget;
}

TEST(Form, CreationBindsComponentsByDesignNameAndRunsOnCreate) {
  auto form = TForm::Create<TTestDialog>();
  EXPECT_EQ(form->Name(), "frmTest");
  EXPECT_EQ(form->Caption(), "Test Dialog");
  EXPECT_EQ(form->btnOK->Widget(), Find<QPushButton>(*form, "btnOK"));
  EXPECT_EQ(form->ecPartNumber->Name(), "ecPartNumber");
  EXPECT_EQ(form->FindComponent("ECPARTNUMBER"), form->ecPartNumber) << "names compare without letter case";
  EXPECT_EQ(form->log, std::vector<std::string>{"create"});
  EXPECT_EQ(TForm::FormOf(form->ecFree->Widget()), form.get());
}

TEST(Form, CreationFailsWhenTheDesignLacksANamedComponent) {
  // A try block instead of EXPECT_THROW, because the message is checked too. Reaching ADD_FAILURE
  // means nothing was thrown.
  try {
    TForm::Create<TMissingComponentForm>();
    ADD_FAILURE() << "creation succeeded";
  } catch (const EComponentError& e) {
    EXPECT_EQ(e.Message(), "Form frmTest has no component named ecNotThere");
  }
}

TEST(Form, CreationFailsWhenTheDesignNamesAMissingHandler) {
  try {
    TForm::Create<TMissingHandlerForm>();
    ADD_FAILURE() << "creation succeeded";
  } catch (const EComponentError& e) {
    EXPECT_EQ(e.Message(), "Form frmBroken: handler btnGoClick named by btnGo.OnClick is not defined");
  }
}

TEST(Form, CreationFailsWhenAComponentIsOfAnotherKind) {
  try {
    TForm::Create<TWrongKindForm>();
    ADD_FAILURE() << "creation succeeded";
  } catch (const EComponentError& e) {
    EXPECT_EQ(e.Message(), "Component ecPartNumber of form frmTest is not of the kind its field expects");
  }
}

TEST(Form, ModalResultIsAssignedBeforeTheClickHandlerRuns) {
  auto form = TForm::Create<TTestDialog>();
  WhenModal([&](QWidget*) { QTest::mouseClick(form->btnOK->Widget(), Qt::LeftButton); });
  EXPECT_EQ(form->ShowModal(), mrOk);
  // The returned mrOk alone would not prove the order; this value, recorded while the form was
  // running, does.
  EXPECT_EQ(form->resultSeenByOK, mrOk);
  EXPECT_FALSE(form->Visible());
}

TEST(Form, EnterInAnEditPressesTheDefaultButton) {
  auto form = TForm::Create<TTestDialog>();
  WhenModal([&](QWidget*) {
    form->ecFree->SetFocus();
    QTest::keyClick(form->ecFree->Widget(), Qt::Key_Return);
  });
  EXPECT_EQ(form->ShowModal(), mrOk);
  // The log shows that OK's handler ran, not merely that its modal result was taken over.
  EXPECT_EQ(form->log.back(), "ok");
}

TEST(Form, EnterOnAFocusedButtonPressesThatButton) {
  auto form = TForm::Create<TTestDialog>();
  // Plain's handler ends the form through Cancel, which tells the two outcomes apart: had Enter
  // gone to the default button, the result would be mrOk and the log would contain "ok".
  form->onPlain = [&] { form->btnCancel->Click(); };
  WhenModal([&](QWidget*) {
    form->btnPlain->SetFocus();
    // Key_Enter with the keypad modifier is the numeric pad's key; the test above sends
    // Key_Return, so both Enter keys are covered.
    QTest::keyClick(form->btnPlain->Widget(), Qt::Key_Enter, Qt::KeypadModifier);
  });
  EXPECT_EQ(form->ShowModal(), mrCancel);
  EXPECT_EQ(form->log, (std::vector<std::string>{"create", "plain"}));
}

TEST(Form, EscapePressesTheCancelButton) {
  auto form = TForm::Create<TTestDialog>();
  WhenModal([&](QWidget*) { QTest::keyClick(form->ecPartNumber->Widget(), Qt::Key_Escape); });
  EXPECT_EQ(form->ShowModal(), mrCancel);
  EXPECT_EQ(form->log, std::vector<std::string>{"create"}) << "OK's handler must not run";
}

TEST(Form, TheCloseBoxCancels) {
  auto form = TForm::Create<TTestDialog>();
  WhenModal([&](QWidget* modal) {
    EXPECT_EQ(modal, form->Window());
    modal->close();
  });
  EXPECT_EQ(form->ShowModal(), mrCancel);
}

TEST(Form, AHandlerThatClearsTheResultKeepsTheFormOpenEvenAfterANestedBox) {
  auto form = TForm::Create<TTestDialog>();
  int okClicks = 0;
  form->onOK = [&] {
    // The second click leaves the button's mrOk standing, so the loop ends with okClicks at 2.
    if (++okClicks > 1) return;
    // A box inside the handler runs its own loop while the result is still mrOk.
    WhenModalOf<QMessageBox>([](QMessageBox* box) { box->button(QMessageBox::Ok)->click(); });
    MessageBox("checking", "Test", MB_OK);
    // Cleared only after the box has returned, so the nested loop has run and ended while the
    // form's result was still mrOk.
    form->SetModalResult(mrNone);
    // The form must still be open after this handler; the second click ends it.
    QTimer::singleShot(0, [&] { form->btnOK->Click(); });
  };
  WhenModal([&](QWidget*) { form->btnOK->Click(); });
  EXPECT_EQ(form->ShowModal(), mrOk);
  EXPECT_EQ(okClicks, 2);
}

TEST(Form, OnCloseQueryCanRefuseToCloseAModalForm) {
  auto form = TForm::Create<TTestDialog>();
  int asked = 0;
  form->OnCloseQuery = [&](TObject*, bool& canClose) {
    // The first query makes asked 1 and refuses; the second makes it 2 and agrees.
    canClose = ++asked > 1;
    // Queued, so that Cancel is clicked from the event loop after this query has returned its
    // refusal. Without a second click nothing would end the form.
    if (!canClose) QTimer::singleShot(0, [&] { form->btnCancel->Click(); });
  };
  WhenModal([&](QWidget*) { form->btnCancel->Click(); });
  EXPECT_EQ(form->ShowModal(), mrCancel);
  EXPECT_EQ(asked, 2);
}

TEST(Form, AFailureInAClickHandlerIsShownAndTheFormStaysOpen) {
  auto form = TForm::Create<TTestDialog>();
  form->onPlain = [] { throw EConvertError("'x' is not a valid integer value"); };
  QString shown;
  bool visibleAfterBox = false;
  WhenModal([&](QWidget*) {
    // Arranged before the click below, since the box opens inside that click and holds it up until
    // answered.
    WhenModalOf<QMessageBox>([&](QMessageBox* box) {
      shown = box->text();
      box->button(QMessageBox::Ok)->click();
      // Deferred until this lambda has returned, so the form's visibility is read after the box
      // was answered, not during its click.
      QTimer::singleShot(0, [&] {
        visibleAfterBox = form->Visible();
        form->btnCancel->Click();
      });
    });
    form->btnPlain->Click();
  });
  EXPECT_EQ(form->ShowModal(), mrCancel);
  // The thrown message has no full stop; the box's text is expected to end with one.
  EXPECT_EQ(shown.toStdString(), "'x' is not a valid integer value.");
  EXPECT_TRUE(visibleAfterBox);
}

TEST(Form, TheModalLoopServesSocketNotifiers) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  auto form = TForm::Create<TTestDialog>();
  bool served = false;
  QSocketNotifier notifier(fds[0], QSocketNotifier::Read);
  QObject::connect(&notifier, &QSocketNotifier::activated, [&] {
    char byte = 0;
    // Takes the byte out of the socket; while data stays unread the notifier keeps firing.
    ASSERT_EQ(read(fds[0], &byte, 1), 1);
    // Records Modal() instead of plain true, so data handled outside the modal state would not
    // pass.
    served = form->Modal();
    form->btnCancel->Click();
  });
  WhenModal([&](QWidget*) { ASSERT_EQ(write(fds[1], "x", 1), 1); });
  EXPECT_EQ(form->ShowModal(), mrCancel);
  EXPECT_TRUE(served) << "the incoming data was not handled while the form was modal";
  close(fds[0]);
  close(fds[1]);
}

TEST(Form, ShowModalOfAVisibleFormFails) {
  auto form = TForm::Create<TTestDialog>();
  form->Show();
  // The call throws instead of entering a loop, so no action is arranged to end it.
  EXPECT_THROW(form->ShowModal(), EInvalidOperation);
  form->Hide();
}

TEST(Form, ScreenCentredFormsAreCentredAndSingleBordersAreFixed) {
  auto form = TForm::Create<TTestDialog>();
  form->Show();
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  const QWidget* w = form->Window();
  // The horizontal and vertical offsets are added together; one pixel in all is tolerated because
  // centres are halved in whole pixels.
  EXPECT_LE((w->frameGeometry().center() - area.center()).manhattanLength(), 1);
  // Equal minimum and maximum sizes are what keeps the user from resizing the window.
  EXPECT_EQ(w->minimumSize(), w->maximumSize());
  EXPECT_FALSE(w->windowFlags() & Qt::WindowMaximizeButtonHint);
  EXPECT_FALSE(w->windowFlags() & Qt::WindowMinimizeButtonHint);
  EXPECT_TRUE(w->windowFlags() & Qt::WindowCloseButtonHint);
  form->Hide();
}

TEST(Form, TheFirstControlInTabOrderHasTheFocusWhenShown) {
  auto form = TForm::Create<TTestDialog>();
  TControl* focused = nullptr;
  WhenModal([&](QWidget*) {
    // Read while the form is shown and before Cancel is clicked, because the test is about the
    // focus of the open window.
    focused = form->ActiveControl();
    form->btnCancel->Click();
  });
  form->ShowModal();
  EXPECT_EQ(focused, form->ecPartNumber);
}

TEST(Form, OnDestroyRunsWhenTheOwnerFreesTheFormWhileItIsWhole) {
  TComponent owner;
  auto made = TForm::Create<TTestDialog>();
  TTestDialog* form = made.get();
  // Ownership passes to owner here; the raw pointer stays usable only until DestroyComponents.
  owner.InsertComponent(made.release());
  std::string seen;
  // Reads a member of the derived class and a bound component, so the expected text appears only
  // if both still exist when OnDestroy runs.
  form->OnDestroy = [&](TObject*) { seen = form->log.front() + " " + form->ecPartNumber->Name(); };
  owner.DestroyComponents();
  EXPECT_EQ(seen, "create ecPartNumber");
  EXPECT_EQ(owner.ComponentCount(), 0);
}

TEST(Form, AMainWindowDesignKeepsItsMenuAndCentralControls) {
  auto form = TForm::Create<TMainTest>();
  EXPECT_EQ(form->MainMenu1->Count(), 2);
  EXPECT_EQ(form->MainMenu1->Items(0), form->File1);
  EXPECT_EQ(form->File1->Count(), 1);
  // Items counts from zero, so this is the second entry of the Edit menu.
  EXPECT_EQ(form->Edit1->Items(1), form->DeletePart1);
  EXPECT_EQ(form->File1->Caption(), "&File");
}

}  // namespace
