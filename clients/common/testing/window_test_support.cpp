/*
 * Acts on modal windows from repeating Qt timers, whose ticks arrive through the nested event loop
 * that holds up the test body. WhenDialog puts its timer in a process-wide set, Finish takes it
 * out once it has acted or given up, and CancelDialogActions empties the set, also through a gtest
 * listener when a test ends. ModalRecorder owns a separate timer outside that set, so its polling
 * ends with the object.
 */
#include "clients/common/testing/window_test_support.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <set>

#include "platform/gui/form.h"

namespace windowtest {

namespace {

constexpr int kPollMs = 10;
constexpr int kDialogPolls = 1000;

// Ends every modal window, so that a test that went wrong does not stay in a modal loop.
void EndModalWindows() {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (!w->isModal() || !w->isVisible()) continue;
    if (TForm* form = TForm::FormOf(w))
      form->SetModalResult(mrCancel);
    else
      w->hide();
  }
}

std::set<QTimer*>& PendingDialogActions() {
  static std::set<QTimer*> pending;
  return pending;
}

class StopDialogActionsAtTestEnd : public ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo&) override { CancelDialogActions(); }
};

const bool kListenerInstalled = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new StopDialogActionsAtTestEnd);
  return true;
}();

// Ends one action's timer.
void Finish(QTimer* timer) {
  PendingDialogActions().erase(timer);
  timer->stop();
  // Deleted later because Finish also runs inside this timer's own timeout handler, where deleting
  // it at once would destroy the lambda being executed.
  timer->deleteLater();
}

}  // namespace

int CancelDialogActions() {
  (void)kListenerInstalled;
  const int count = static_cast<int>(PendingDialogActions().size());
  // Walks a copy, since Finish erases from the set and would invalidate the loop's iterator.
  for (QTimer* timer : std::set<QTimer*>(PendingDialogActions())) Finish(timer);
  return count;
}

void WhenDialog(std::function<void(QWidget* dialog)> action) {
  auto* timer = new QTimer;
  auto polls = std::make_shared<int>(0);
  timer->setInterval(kPollMs);
  PendingDialogActions().insert(timer);
  QObject::connect(timer, &QTimer::timeout, [timer, polls, action] {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal && modal->isVisible() && !qobject_cast<QMessageBox*>(modal)) {
      // Finished before the action runs: an action that enters another event loop would otherwise
      // let this timer fire again and act twice.
      Finish(timer);
      action(modal);
      return;
    }
    if (++*polls > kDialogPolls) {
      Finish(timer);
      ADD_FAILURE() << "no dialog was shown";
      EndModalWindows();
    }
  });
  timer->start();
}

ModalRecorder::ModalRecorder(Forms forms) : forms_(forms), timer_(std::make_unique<QTimer>()) {
  timer_->setInterval(kPollMs);
  QObject::connect(timer_.get(), &QTimer::timeout, [this] { Poll(); });
  timer_->start();
}

ModalRecorder::~ModalRecorder() { timer_->stop(); }

void ModalRecorder::Poll() {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (!w->isVisible()) continue;
    if (auto* box = qobject_cast<QMessageBox*>(w)) {
      boxes_.push_back({box->windowTitle().toStdString(), box->text().toStdString()});
      // The click ends the box at once, so the next poll cannot see it again.
      if (QPushButton* button = box->defaultButton())
        button->click();
      else
        box->done(0);
      // One window per poll, because ending one may destroy widgets that the copied list still
      // points to.
      return;
    }
    if (forms_ == kCancelForms && w->isModal()) {
      if (TForm* form = TForm::FormOf(w)) {
        // A form that already has a result is closing but may still be visible; skipping it keeps
        // it from being recorded twice.
        if (form->ModalResult() != mrNone) continue;
        dialogs_.push_back({w->windowTitle().toStdString(), {}});
        form->SetModalResult(mrCancel);
        return;
      }
    }
  }
}

std::string ModalRecorder::BoxTexts() const {
  std::string out;
  for (const Shown& box : boxes_) out += box.text + "\n";
  return out;
}

void DrainEvents() {
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

void TypeInto(QWidget* widget, const std::string& text) {
  widget->setFocus(Qt::OtherFocusReason);
  QTest::keyClicks(widget, QString::fromStdString(text));
}

void PressKey(QWidget* widget, int key) {
  widget->setFocus(Qt::OtherFocusReason);
  QTest::keyClick(widget, static_cast<Qt::Key>(key));
}

}  // namespace windowtest
