// TButton: a push button of a form's design (a QPushButton).
//
// Pressing the button, by mouse, Space, Enter, its & accelerator or Click(), first gives its
// ModalResult (when not mrNone) to its form and then runs OnClick, so a modal form ends with that
// result after the handler returns, unless the handler sets the form's result back to mrNone. A
// failure escaping OnClick goes to the application's error display.
//
// Design settings: the button's text, "default" (the default button, pressed by Enter), and the
// dynamic properties ModalResult (a number or "mrOk"...), Cancel (true: pressed by Esc) and
// OnClick (the name of a handler of the form).
//
// Threads: GUI thread only. Lifetime: see control.h.
#pragma once

#include <string>
#include <string_view>

#include "platform/gui/control.h"
#include "platform/gui/modal_result.h"

class QAbstractButton;

class TButton : public TControl {
 public:
  TButton(TComponent* owner, QAbstractButton* button);

  std::string Caption() const;
  void SetCaption(std::string_view caption);
  TModalResult ModalResult() const;
  void SetModalResult(TModalResult result);
  bool Default() const;
  void SetDefault(bool isDefault);
  bool Cancel() const;
  void SetCancel(bool isCancel);

  // Presses the button as a user would (nothing happens while it is disabled).
  void Click();

  TNotifyEvent OnClick;
  TNotifyEvent* NotifyEvent(std::string_view eventName) override;

 private:
  void Clicked();
  QAbstractButton* Button() const;
};
