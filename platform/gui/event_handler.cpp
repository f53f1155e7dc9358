/*
 * Catches whatever a handler throws, of any type, so that nothing unwinds into the Qt code that
 * called it.
 */
#include "platform/gui/event_handler.h"

#include "platform/gui/internal/application_link.h"

void HandleEventFailure(std::exception_ptr failure) noexcept {
  if (gui::ApplicationLink* application = gui::LinkedApplication()) application->HandleException(failure);
}

void CallHandler(TNotifyEvent handler, TObject* sender) noexcept {
  if (!handler) return;
  try {
    handler(sender);
  } catch (...) {
    HandleEventFailure(std::current_exception());
  }
}
