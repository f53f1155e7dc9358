// TPanel: a container of a form's design (a plain QFrame) with bevels and a border.
//
// The panel's client area, where its aligned controls go, lies inside its bevels and its border:
// each bevel that is not bvNone takes BevelWidth pixels on every side and the border takes
// BorderWidth. A panel with a lowered inner bevel (outer bevel raised, as by default), bevel
// width 1 and border width 4 leaves its contents 6 pixels in from every edge.
//
// Design settings, dynamic properties of the QFrame: BevelInner and BevelOuter ("bvNone",
// "bvLowered", "bvRaised"; defaults bvNone and bvRaised), BevelWidth (default 1), BorderWidth
// (default 0), and Align (see control.h). The QFrame's own frame settings are replaced by these.
//
// Threads: GUI thread only. Lifetime: see control.h.
#pragma once

#include "platform/gui/control.h"

class QFrame;

enum class TBevelCut { bvNone, bvLowered, bvRaised };

class TPanel : public TControl {
 public:
  TPanel(TComponent* owner, QFrame* frame);

  TBevelCut BevelInner() const { return inner_; }
  void SetBevelInner(TBevelCut cut);
  TBevelCut BevelOuter() const { return outer_; }
  void SetBevelOuter(TBevelCut cut);
  int BevelWidth() const { return bevelWidth_; }
  void SetBevelWidth(int width);
  int BorderWidth() const { return borderWidth_; }
  void SetBorderWidth(int width);

 private:
  void ApplyFrame();

  TBevelCut inner_ = TBevelCut::bvNone;
  TBevelCut outer_ = TBevelCut::bvRaised;
  int bevelWidth_ = 1;
  int borderWidth_ = 0;
};
