// Helpers of the client window tests in one process: acting on a modal window from inside its
// modal loop, and answering the boxes a command shows while recording what they said.
//
// Every helper polls from a Qt timer, so it acts inside whatever modal loop is running at that
// moment (a dialog's, a message box's nested in it, or an outgoing call's). Waits are bounded.
// Threads: the GUI thread only; the QApplication is the test program's.
#pragma once

#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QTimer;

namespace windowtest {

// Runs action on the next visible modal window that is not a message box, from inside its modal
// loop. Gives up after about ten seconds, records a test failure and ends every modal form it
// finds with mrCancel (and hides other modal windows), so a dialog that never came, or a test
// that forgot one, fails instead of hanging.
void WhenDialog(std::function<void(QWidget* dialog)> action);

// Stops the actions of WhenDialog that are still waiting and returns how many there were. A test
// that ends with one waiting went wrong (the dialog never came, or closed too early); the
// fixtures check for that in their TearDown, and every test's end stops them anyway, so that no
// action runs on what a finished test left behind.
int CancelDialogActions();

// What one shown window said.
struct Shown {
  std::string caption;
  std::string text;  // a message box's text; empty for a form
};

// While it lives, answers every message box that is shown with its default button and records
// its caption and text; with kCancelForms it also ends every other modal form with mrCancel and
// records its caption, which proves that no dialog was left waiting.
class ModalRecorder {
 public:
  enum Forms { kLeaveForms, kCancelForms };
  explicit ModalRecorder(Forms forms = kLeaveForms);
  ~ModalRecorder();
  ModalRecorder(const ModalRecorder&) = delete;
  ModalRecorder& operator=(const ModalRecorder&) = delete;

  const std::vector<Shown>& Boxes() const { return boxes_; }
  const std::vector<Shown>& Dialogs() const { return dialogs_; }
  // The boxes' texts, one per line.
  std::string BoxTexts() const;

 private:
  void Poll();

  Forms forms_;
  std::unique_ptr<QTimer> timer_;
  std::vector<Shown> boxes_;
  std::vector<Shown> dialogs_;
};

// Handles pending events a bounded number of times, so that posted work (a failure shown after
// an event call) runs.
void DrainEvents();

// Types text into widget key by key, as a user would, after giving it the focus.
void TypeInto(QWidget* widget, const std::string& text);
// Gives widget the focus and presses key (Qt::Key_Return, Qt::Key_Escape) on it.
void PressKey(QWidget* widget, int key);

}  // namespace windowtest
