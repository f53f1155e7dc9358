// TMainMenu and TMenuItem: a form's menu bar (a QMenuBar) and its items.
//
// A menu item is either a command (a QAction of the design) or a menu of the bar that holds
// further items (a QMenu; the item then stands for the menu's own entry in its parent). & in a
// caption marks the accelerator. A disabled item cannot be chosen, and a disabled menu cannot be
// opened. OnClick runs when a command is chosen, or just before a menu opens; a failure escaping
// it goes to the application's error display.
//
// Design settings: the action's "text" or the menu's "title", "enabled", "visible", and the
// dynamic property OnClick (a handler name).
//
// Threads: GUI thread only. Lifetime: views onto the design's objects, owned by the form (see
// control.h); an item whose object is gone raises EInvalidOperation on use.
#pragma once

#include <QPointer>
#include <memory>
#include <string>
#include <string_view>

#include "platform/gui/component.h"

class QAction;
class QMenu;
class QMenuBar;

class TMenuItem : public TComponent {
 public:
  // A command.
  TMenuItem(TComponent* owner, QAction* action);
  // A menu; its name is the menu's objectName.
  TMenuItem(TComponent* owner, QMenu* menu);
  ~TMenuItem() override;

  std::string Caption() const;
  void SetCaption(std::string_view caption);
  bool Enabled() const;
  void SetEnabled(bool enabled);
  bool Visible() const;
  void SetVisible(bool visible);
  // The items of a menu, in their order; 0 for a command.
  int Count() const;
  TMenuItem* Items(int index) const;

  // Chooses the command as a user would (nothing happens while it is disabled).
  void Click();

  TNotifyEvent OnClick;
  TNotifyEvent* NotifyEvent(std::string_view eventName) override;
  QObject* DesignObject() const override;
  QAction* Action() const;

 private:
  QPointer<QAction> action_;
  QPointer<QMenu> menu_;
  std::unique_ptr<QObject> context_;
};

class TMainMenu : public TComponent {
 public:
  TMainMenu(TComponent* owner, QMenuBar* menuBar);
  ~TMainMenu() override;

  QMenuBar* MenuBar() const;
  QObject* DesignObject() const override;
  // The items of the bar, in their order.
  int Count() const;
  TMenuItem* Items(int index) const;

 private:
  QPointer<QMenuBar> menuBar_;
};
