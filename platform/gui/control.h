// TControl: a component that stands for one widget of a form's design.
//
// The widget belongs to its form's window (Qt's parent tree) and lives as long as the window;
// the control is a view onto it, owned by its form like every component. A control never frees
// its widget. Every setting reads and writes the widget itself, so a design setting, a test that
// looks at the widget and the program's code always agree. A control whose widget is gone raises
// EInvalidOperation on use.
//
// Design settings read from the widget's dynamic properties when the control is made:
//   Align        "alNone" "alTop" "alBottom" "alLeft" "alRight" "alClient"
//   FontName     a font family
//   FontHeight   a font height as TFont::Height states it (negative: pixels)
//   FontColor    a colour as ParseColor reads it
// A control with an Align other than alNone is placed by its parent when the parent is resized,
// in this order: top, bottom, left and right edges, then the rest of the parent's contents
// rectangle for alClient. Invisible controls take no room.
//
// Threads: GUI thread only.
#pragma once

#include <QPointer>
#include <QWidget>
#include <memory>
#include <string>

#include "platform/gui/component.h"
#include "platform/gui/font.h"

enum class TAlign { alNone, alTop, alBottom, alLeft, alRight, alClient };

class TControl : public TComponent {
 public:
  // Takes its name from the widget's objectName and applies the widget's design settings
  // (EComponentError for a setting it cannot read).
  TControl(TComponent* owner, QWidget* widget);
  ~TControl() override;

  // The widget, or nullptr once it is gone.
  QWidget* Widget() const { return widget_.data(); }
  QObject* DesignObject() const override;

  bool Enabled() const;
  void SetEnabled(bool enabled);
  bool Visible() const;
  void SetVisible(bool visible);

  int Left() const;
  int Top() const;
  int Width() const;
  int Height() const;
  void SetBounds(int left, int top, int width, int height);

  TAlign Align() const;
  void SetAlign(TAlign align);

  TFont Font() const;
  void SetFont(const TFont& font);

  bool Focused() const;
  void SetFocus();

  // The control that stands for widget, or nullptr.
  static TControl* FromWidget(const QWidget* widget);

 protected:
  // The widget, raising EInvalidOperation when it is gone.
  QWidget* CheckedWidget() const;
  // The context of the control's signal connections: they end when the control is freed.
  QObject* Context() const { return context_.get(); }

 private:
  QPointer<QWidget> widget_;
  std::unique_ptr<QObject> context_;
};

// Places the aligned children of parent now (it happens by itself on every resize of parent).
void AlignChildren(QWidget* parent);
// The same for every widget under root that has aligned children, from the outside in.
void AlignTree(QWidget* root);
