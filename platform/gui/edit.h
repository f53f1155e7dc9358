// TEdit: a one-line edit of a form's design (a QLineEdit).
//
// MaxLength limits only what the user types or pastes: a paste is cut to the room that is left,
// a key that would pass the limit is refused. Text written by the program through SetText is
// never cut, whatever its length, and the user can then delete from it but not add to it. 0 means
// no limit.
//
// Design settings: the edit's text; its "maxLength" (Qt's default 32767 counts as no limit) or
// the dynamic property MaxLength, which wins; the dynamic property OnChange (a handler name).
// OnChange runs on every change of the text, by the user or by the program.
//
// Threads: GUI thread only. Lifetime: see control.h.
#pragma once

#include <string>
#include <string_view>

#include "platform/gui/control.h"

class QLineEdit;
class MaxLengthValidator;

class TEdit : public TControl {
 public:
  TEdit(TComponent* owner, QLineEdit* edit);

  std::string Text() const;
  void SetText(std::string_view text);
  int MaxLength() const;
  void SetMaxLength(int maxLength);
  bool ReadOnly() const;
  void SetReadOnly(bool readOnly);

  void SelectAll();
  int SelStart() const;
  int SelLength() const;
  std::string SelText() const;

  TNotifyEvent OnChange;
  TNotifyEvent* NotifyEvent(std::string_view eventName) override;

 private:
  QLineEdit* Edit() const;

  MaxLengthValidator* validator_;  // owned by the widget
};
