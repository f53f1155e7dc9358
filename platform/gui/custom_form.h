// TCustomForm: a form as the controls on it reach it — which form a window belongs to, and the
// modal result that a button with a ModalResult ends a modal form with. TForm (form.h) is the
// form itself and makes the controls of its design; this part stands apart so that the controls
// need not know TForm.
//
// Threads: GUI thread only. Lifetime: a form is found through its window from the moment TForm's
// constructor registers the window until the form is destroyed (or its construction fails).
#pragma once

#include "platform/gui/component.h"
#include "platform/gui/modal_result.h"

class QWidget;

class TCustomForm : public TComponent {
 public:
  TModalResult ModalResult() const { return modalResult_; }
  void SetModalResult(TModalResult result) { modalResult_ = result; }

  // The form whose window holds widget, or nullptr.
  static TCustomForm* FormOf(const QWidget* widget);

 protected:
  TCustomForm() = default;

  // From now on window (a top-level widget) finds this form; until UnregisterWindow.
  void RegisterWindow(const QWidget* window);
  static void UnregisterWindow(const QWidget* window);

  TModalResult modalResult_ = mrNone;
};
