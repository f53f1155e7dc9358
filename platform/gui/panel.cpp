#include "platform/gui/panel.h"

#include <QFrame>
#include <QVariant>
#include <algorithm>

namespace {

std::optional<TBevelCut> ParseBevel(std::string_view text) {
  if (SameName(text, "bvNone")) return TBevelCut::bvNone;
  if (SameName(text, "bvLowered")) return TBevelCut::bvLowered;
  if (SameName(text, "bvRaised")) return TBevelCut::bvRaised;
  return std::nullopt;
}

}  // namespace

TPanel::TPanel(TComponent* owner, QFrame* frame) : TControl(owner, frame) {
  auto bevel = [&](const char* name, TBevelCut& target) {
    const QVariant value = frame->property(name);
    if (!value.isValid()) return;
    std::optional<TBevelCut> cut = ParseBevel(value.toString().toStdString());
    if (!cut)
      throw EComponentError("Panel " + Name() + ": '" + value.toString().toStdString() + "' is not a valid " + name);
    target = *cut;
  };
  auto width = [&](const char* name, int& target) {
    const QVariant value = frame->property(name);
    if (!value.isValid()) return;
    bool ok = false;
    const int number = value.toInt(&ok);
    if (!ok || number < 0) throw EComponentError("Panel " + Name() + ": " + name + " is not a valid width");
    target = number;
  };
  bevel("BevelInner", inner_);
  bevel("BevelOuter", outer_);
  width("BevelWidth", bevelWidth_);
  width("BorderWidth", borderWidth_);
  ApplyFrame();
}

void TPanel::SetBevelInner(TBevelCut cut) {
  inner_ = cut;
  ApplyFrame();
}
void TPanel::SetBevelOuter(TBevelCut cut) {
  outer_ = cut;
  ApplyFrame();
}
void TPanel::SetBevelWidth(int width) {
  bevelWidth_ = std::max(1, width);
  ApplyFrame();
}
void TPanel::SetBorderWidth(int width) {
  borderWidth_ = std::max(0, width);
  ApplyFrame();
}

// Qt draws one frame of one shadow, so both bevels become one frame as wide as the two together,
// drawn with the inner bevel's shadow when there is one; the border is the contents margin.
void TPanel::ApplyFrame() {
  auto* frame = static_cast<QFrame*>(CheckedWidget());
  const int bevels = (inner_ != TBevelCut::bvNone) + (outer_ != TBevelCut::bvNone);
  const TBevelCut shown = inner_ != TBevelCut::bvNone ? inner_ : outer_;
  if (bevels == 0) {
    frame->setFrameStyle(QFrame::NoFrame);
  } else {
    frame->setFrameStyle(QFrame::Panel | (shown == TBevelCut::bvLowered ? QFrame::Sunken : QFrame::Raised));
    frame->setLineWidth(bevels * bevelWidth_);
  }
  // QFrame keeps its frame in its contents margins and sets them again whenever its style
  // changes, so the border lives in the BorderWidth property that the alignment reads.
  frame->setProperty("BorderWidth", borderWidth_);
  AlignChildren(frame);
}
