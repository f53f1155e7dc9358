/*
 * Presents a design's QLabel as a form component. Each method reads or writes the Qt widget
 * directly, so nothing is cached here and a change made through Qt is seen at once. Horizontal
 * alignment and vertical layout share one Qt flag value, so each of the two setters replaces its
 * own half and carries the other over.
 */
#include "platform/gui/label.h"

#include <QLabel>

TLabel::TLabel(TComponent* owner, QLabel* label) : TControl(owner, label) {
  // A caption is text, never markup.
  label->setTextFormat(Qt::PlainText);
}

// The cast holds because the constructor takes nothing but a QLabel.
QLabel* TLabel::Label() const { return static_cast<QLabel*>(CheckedWidget()); }

std::string TLabel::Caption() const { return Label()->text().toStdString(); }
void TLabel::SetCaption(std::string_view caption) {
  Label()->setText(QString::fromUtf8(caption.data(), static_cast<qsizetype>(caption.size())));
}

TControl* TLabel::FocusControl() const {
  QWidget* buddy = Label()->buddy();
  return buddy ? TControl::FromWidget(buddy) : nullptr;
}

void TLabel::SetFocusControl(TControl* control) { Label()->setBuddy(control ? control->Widget() : nullptr); }

TAlignment TLabel::Alignment() const {
  const Qt::Alignment a = Label()->alignment();
  // Text with neither flag, justified text included, reads as left.
  if (a & Qt::AlignHCenter) return TAlignment::taCenter;
  if (a & Qt::AlignRight) return TAlignment::taRightJustify;
  return TAlignment::taLeftJustify;
}

void TLabel::SetAlignment(TAlignment alignment) {
  QLabel* label = Label();
  // Keeps just the vertical bits: a bottom-left label set to taCenter becomes bottom-centre, and
  // Layout() still answers tlBottom.
  Qt::Alignment a = label->alignment() & Qt::AlignVertical_Mask;
  a |= alignment == TAlignment::taCenter         ? Qt::AlignHCenter
       : alignment == TAlignment::taRightJustify ? Qt::AlignRight
                                                 : Qt::AlignLeft;
  label->setAlignment(a);
}

TTextLayout TLabel::Layout() const {
  const Qt::Alignment a = Label()->alignment();
  if (a & Qt::AlignVCenter) return TTextLayout::tlCenter;
  if (a & Qt::AlignBottom) return TTextLayout::tlBottom;
  return TTextLayout::tlTop;
}

void TLabel::SetLayout(TTextLayout layout) {
  QLabel* label = Label();
  Qt::Alignment a = label->alignment() & Qt::AlignHorizontal_Mask;
  a |= layout == TTextLayout::tlCenter   ? Qt::AlignVCenter
       : layout == TTextLayout::tlBottom ? Qt::AlignBottom
                                         : Qt::AlignTop;
  label->setAlignment(a);
}

bool TLabel::WordWrap() const { return Label()->wordWrap(); }
void TLabel::SetWordWrap(bool wordWrap) { Label()->setWordWrap(wordWrap); }
