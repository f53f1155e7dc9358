// Helpers of the GUI tests: the QApplication they share and a way to act on a modal window
// from inside its modal loop.
#pragma once

#include <QWidget>
#include <functional>
#include <string>

// Runs action on the application's modal window as soon as one is shown, from inside its modal
// loop. Gives up after a bounded number of short polls (about ten seconds) and then hides every
// modal window it finds, so a test whose box never came fails instead of hanging.
void WhenModal(std::function<void(QWidget* modal)> action);

// The same for a modal window whose class is T (QMessageBox, QDialog...).
template <class T>
void WhenModalOf(std::function<void(T* modal)> action) {
  WhenModal([action](QWidget* modal) { action(qobject_cast<T*>(modal)); });
}

// Handles pending events a bounded number of times, so that posted work runs.
void DrainEvents();

// Waits, within a bound, until window is the active window (offscreen windows are activated
// when shown); returns whether it became active.
bool WaitActive(QWidget* window);
