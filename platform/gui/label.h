// TLabel: a static text of a form's design (a QLabel).
//
// An & in the caption marks the accelerator: with a focus control (Qt's buddy) the marked letter
// is underlined and Alt with that letter moves the focus to the focus control. "&&" shows one &.
//
// Design settings: the text, "alignment" (both directions), "wordWrap", "buddy" (the focus
// control), the font (see control.h for FontName, FontHeight and FontColor).
//
// Threads: GUI thread only. Lifetime: see control.h.
#pragma once

#include <string>
#include <string_view>

#include "platform/gui/control.h"

class QLabel;

enum class TAlignment { taLeftJustify, taRightJustify, taCenter };
enum class TTextLayout { tlTop, tlCenter, tlBottom };

class TLabel : public TControl {
 public:
  TLabel(TComponent* owner, QLabel* label);

  std::string Caption() const;
  void SetCaption(std::string_view caption);
  // The control that the accelerator focuses, or nullptr.
  TControl* FocusControl() const;
  void SetFocusControl(TControl* control);
  TAlignment Alignment() const;
  void SetAlignment(TAlignment alignment);
  TTextLayout Layout() const;
  void SetLayout(TTextLayout layout);
  bool WordWrap() const;
  void SetWordWrap(bool wordWrap);

 private:
  QLabel* Label() const;
};
