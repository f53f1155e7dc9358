// Running the program's event handlers: a failure that escapes one (a button, a menu command, a
// timer of this layer) goes to the application's error display, Application.HandleException
// (application.h), and the program goes on. Without an application object (before it is made,
// after it is gone) such a failure is dropped: there is no one to show it to.
//
// Threads: GUI thread only.
#pragma once

#include <exception>

#include "platform/gui/component.h"

// Hands failure to Application.HandleException.
void HandleEventFailure(std::exception_ptr failure) noexcept;

// Runs an event handler (when set) with sender; a failure that escapes it goes to
// HandleEventFailure. The handler is copied first, so it may replace or free itself.
void CallHandler(TNotifyEvent handler, TObject* sender) noexcept;

// Runs action; a failure that escapes it goes to HandleEventFailure.
template <class F>
void Guarded(F&& action) noexcept {
  try {
    action();
  } catch (...) {
    HandleEventFailure(std::current_exception());
  }
}
