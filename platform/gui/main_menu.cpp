/*
 * Gives a form's menu bar and its entries as components. The tree itself stays in Qt: Count and
 * Items walk the actions of the bar or menu on each call and look up the matching component among
 * those of the owner, so an item must have the same owner as its menu to be found. Choosing a
 * command or opening a menu reaches OnClick through a Qt signal.
 */
#include "platform/gui/main_menu.h"

#include <QAction>
#include <QMenu>
#include <QMenuBar>

#include "platform/gui/event_handler.h"

namespace {

// The item that stands for action: the command itself or the menu whose entry it is.
TMenuItem* ItemOf(const TComponent* owner, QAction* action) {
  if (!owner) return nullptr;
  for (int i = 0; i < owner->ComponentCount(); ++i) {
    auto* item = dynamic_cast<TMenuItem*>(owner->Components(i));
    if (item && item->Action() == action) return item;
  }
  return nullptr;
}

// Actions without a TMenuItem are left out, so an index into this list can be lower than the
// action's position in Qt.
std::vector<TMenuItem*> ItemsOf(const TComponent* owner, const QWidget* container) {
  std::vector<TMenuItem*> items;
  if (!container) return items;
  for (QAction* action : container->actions())
    if (TMenuItem* item = ItemOf(owner, action)) items.push_back(item);
  return items;
}

}  // namespace

TMenuItem::TMenuItem(TComponent* owner, QAction* action)
    : TComponent(owner), action_(action), context_(std::make_unique<QObject>()) {
  SetName(action->objectName().toStdString());
  // The lambda holds this, so the connection is tied to context_: it ends when the item is
  // destroyed, even if the action lives on.
  QObject::connect(action, &QAction::triggered, context_.get(), [this] { CallHandler(OnClick, this); });
}

TMenuItem::TMenuItem(TComponent* owner, QMenu* menu)
    : TComponent(owner), action_(menu->menuAction()), menu_(menu), context_(std::make_unique<QObject>()) {
  SetName(menu->objectName().toStdString());
  QObject::connect(menu, &QMenu::aboutToShow, context_.get(), [this] { CallHandler(OnClick, this); });
}

TMenuItem::~TMenuItem() = default;

QAction* TMenuItem::Action() const {
  if (!action_) throw EInvalidOperation("Menu item " + Name() + " has no menu entry");
  return action_.data();
}

QObject* TMenuItem::DesignObject() const {
  if (menu_) return menu_.data();
  return action_.data();
}

std::string TMenuItem::Caption() const { return Action()->text().toStdString(); }
void TMenuItem::SetCaption(std::string_view caption) {
  const QString text = QString::fromUtf8(caption.data(), static_cast<qsizetype>(caption.size()));
  // A menu's title is also the text of its entry, so Caption() reads it back from the action.
  if (menu_)
    menu_->setTitle(text);
  else
    Action()->setText(text);
}

bool TMenuItem::Enabled() const { return Action()->isEnabled(); }
void TMenuItem::SetEnabled(bool enabled) {
  // A menu keeps its entry in the bar in step with itself.
  if (menu_) menu_->setEnabled(enabled);
  Action()->setEnabled(enabled);
}

bool TMenuItem::Visible() const { return Action()->isVisible(); }
void TMenuItem::SetVisible(bool visible) { Action()->setVisible(visible); }

int TMenuItem::Count() const { return static_cast<int>(ItemsOf(Owner(), menu_.data()).size()); }
// A negative index turns into a huge size_t, so at() throws std::out_of_range for it as for one
// past the end.
TMenuItem* TMenuItem::Items(int index) const { return ItemsOf(Owner(), menu_.data()).at(static_cast<size_t>(index)); }

void TMenuItem::Click() {
  QAction* action = Action();
  // A menu is not opened here: its handler is called directly, while a command goes through
  // trigger() and the triggered signal.
  if (menu_) {
    if (action->isEnabled()) CallHandler(OnClick, this);
    return;
  }
  if (action->isEnabled()) action->trigger();
}

TNotifyEvent* TMenuItem::NotifyEvent(std::string_view eventName) {
  if (SameName(eventName, "OnClick")) return &OnClick;
  return TComponent::NotifyEvent(eventName);
}

TMainMenu::TMainMenu(TComponent* owner, QMenuBar* menuBar) : TComponent(owner), menuBar_(menuBar) {
  SetName(menuBar->objectName().toStdString());
}

TMainMenu::~TMainMenu() = default;

QMenuBar* TMainMenu::MenuBar() const { return menuBar_.data(); }

QObject* TMainMenu::DesignObject() const { return menuBar_.data(); }

int TMainMenu::Count() const { return static_cast<int>(ItemsOf(Owner(), menuBar_.data()).size()); }
TMenuItem* TMainMenu::Items(int index) const {
  return ItemsOf(Owner(), menuBar_.data()).at(static_cast<size_t>(index));
}
