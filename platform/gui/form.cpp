/*
 * Builds a form from its design and runs its life on the screen. The constructor makes the window,
 * wraps its named children in components and reads the window's settings; AfterConstruction then
 * binds the event handlers and runs OnCreate, and only after that may the form be shown. User keys
 * and closing arrive through an event filter and end in DialogKey and Close. A modal form is ended
 * through modalResult_, which ShowModal's loop watches, and alive_ tells code that may outlast the
 * form whether it still exists.
 */
#include "platform/gui/form.h"

#include <QAbstractButton>
#include <QAction>
#include <QCloseEvent>
#include <QEventLoop>
#include <QGroupBox>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QScreen>
#include <QTableView>
#include <QTableWidget>
#include <QTimer>
#include <QVariant>
#include <QWidget>

#include "platform/gui/button.h"
#include "platform/gui/db_grid.h"
#include "platform/gui/edit.h"
#include "platform/gui/event_handler.h"
#include "platform/gui/internal/application_link.h"
#include "platform/gui/label.h"
#include "platform/gui/main_menu.h"
#include "platform/gui/panel.h"
#include "platform/gui/string_grid.h"

namespace {

// Compares the class itself, where qobject_cast would also accept derived classes: a QLabel is a
// QFrame, and a QTableWidget is a QTableView.
bool IsExactly(const QObject* object, const char* className) {
  return std::string_view(object->metaObject()->className()) == className;
}

// A missing property and an empty one both give an empty string, so callers treat them alike.
std::string DesignText(const QObject* object, const char* name) {
  const QVariant value = object->property(name);
  return value.isValid() ? value.toString().toStdString() : std::string();
}

}  // namespace

// Watches the form's window for the keys and the closing that the form handles itself. Key
// presses arrive here after the focused control has declined them.
class FormWindowFilter : public QObject {
 public:
  // The window owns the filter as its QObject parent, but form_ is a plain pointer, so the form
  // must remove the filter before it goes.
  FormWindowFilter(TForm* form, QWidget* window) : QObject(window), form_(form) {}

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched != parent()) return false;
    switch (event->type()) {
      case QEvent::KeyPress: {
        auto* key = static_cast<QKeyEvent*>(event);
        // The keypad's Enter carries KeypadModifier, which is masked out so that it counts as a
        // plain key. Shift+Return and the like are left to Qt.
        const Qt::KeyboardModifiers mods = key->modifiers() & ~Qt::KeypadModifier;
        if (mods != Qt::NoModifier) return false;
        if (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter && key->key() != Qt::Key_Escape)
          return false;
        bool used = false;
        // If DialogKey fails, used stays false and the key goes on to the window.
        Guarded([&] { used = form_->DialogKey(key->key()); });
        return used;
      }
      case QEvent::Close:
        // The window never closes by itself: the form decides, and hides it when it may.
        event->ignore();
        // Close runs OnCloseQuery and OnClose without catching their failures, so they are caught
        // here before they can reach Qt.
        Guarded([&] { form_->CloseByUser(); });
        return true;
      default:
        return false;
    }
  }

 private:
  TForm* form_;
};

TForm::TForm(const FormDesign& design) : window_(design.Build()) {
  if (!window_) throw EComponentError("The design of a form made no window");
  SetName(window_->objectName().toStdString());
  RegisterWindow(window_.get());
  // Components belong to the form; a failure while they are made frees those made so far.
  try {
    AdoptChildren(window_.get());
    ReadWindowDesign();
    AlignTree(window_.get());
  } catch (...) {
    // A constructor that throws gets no destructor call, so the steps done so far are undone here.
    // Components go while the window they refer to still exists; window_ then frees it as a
    // member.
    DestroyComponents();
    UnregisterWindow(window_.get());
    throw;
  }
  filter_ = new FormWindowFilter(this, window_.get());
  window_->installEventFilter(filter_);
}

TForm::~TForm() {
  *alive_ = false;
  if (gui::ApplicationLink* application = gui::LinkedApplication()) application->FormDestroyed(this);
  // Components go before the window because they wrap its widgets. The filter is removed before
  // the window is freed, so no late event can call into this form.
  DestroyComponents();
  if (window_) {
    window_->removeEventFilter(filter_);
    UnregisterWindow(window_.get());
  }
  window_.reset();
}

void TForm::AdoptChildren(QObject* parent) {
  // A copy: making a control can add helper objects to the parent.
  const QObjectList children = parent->children();
  for (QObject* child : children) {
    const QString name = child->objectName();
    // Unnamed children and Qt's own "qt_" helpers get no component. Skipping a widget also skips
    // everything inside it.
    if (name.isEmpty() || name.startsWith(QLatin1String("qt_"))) continue;
    if (auto* action = qobject_cast<QAction*>(child)) {
      new TMenuItem(this, action);
      continue;
    }
    auto* widget = qobject_cast<QWidget*>(child);
    // Separate windows are not part of this form, but a QMenu counts as a window to Qt and must
    // still be taken.
    if (!widget || (widget->isWindow() && !qobject_cast<QMenu*>(widget))) continue;
    Adopt(widget);
  }
}

// The order of the tests matters: QTableWidget derives from QTableView and so comes first. The new
// components are not stored here, as each is handed this form as its owner.
void TForm::Adopt(QWidget* widget) {
  if (auto* bar = qobject_cast<QMenuBar*>(widget)) {
    new TMainMenu(this, bar);
    AdoptMenu(bar);
  } else if (auto* menu = qobject_cast<QMenu*>(widget)) {
    new TMenuItem(this, menu);
    AdoptMenu(menu);
  } else if (auto* grid = qobject_cast<QTableWidget*>(widget)) {
    new TStringGrid(this, grid);
  } else if (auto* view = qobject_cast<QTableView*>(widget); view && IsExactly(view, "QTableView")) {
    new TDBGrid(this, view);
  } else if (auto* button = qobject_cast<QPushButton*>(widget)) {
    new TButton(this, button);
  } else if (auto* edit = qobject_cast<QLineEdit*>(widget)) {
    new TEdit(this, edit);
  } else if (auto* label = qobject_cast<QLabel*>(widget)) {
    new TLabel(this, label);
  } else if (IsExactly(widget, "QFrame")) {
    new TPanel(this, static_cast<QFrame*>(widget));
    AdoptChildren(widget);
  } else {
    new TControl(this, widget);
    // Containers hold further controls; other widgets' children are their own inner parts.
    if (IsExactly(widget, "QWidget") || qobject_cast<QGroupBox*>(widget)) AdoptChildren(widget);
  }
}

// Descends through submenus only. Actions become menu items in AdoptChildren, where they are
// children of the window or of a container.
void TForm::AdoptMenu(QWidget* menuOrBar) {
  const QObjectList children = menuOrBar->children();
  for (QObject* child : children) {
    auto* menu = qobject_cast<QMenu*>(child);
    if (!menu || menu->objectName().isEmpty() || menu->objectName().startsWith(QLatin1String("qt_"))) continue;
    new TMenuItem(this, menu);
    AdoptMenu(menu);
  }
}

// Runs after the children are adopted, because ActiveControl is looked up among the components.
// The border style is read before the client size, which depends on it, and the flags are applied
// last because they freeze the size of a form that is not sizeable.
void TForm::ReadWindowDesign() {
  QWidget* w = window_.get();
  const std::string position = DesignText(w, "Position");
  if (SameName(position, "poScreenCenter"))
    position_ = TPosition::poScreenCenter;
  else if (position.empty() || SameName(position, "poDesigned"))
    position_ = TPosition::poDesigned;
  else
    throw EComponentError("Form " + Name() + ": '" + position + "' is not a valid Position");

  const std::string border = DesignText(w, "BorderStyle");
  static constexpr std::pair<std::string_view, TFormBorderStyle> kBorders[] = {
      {"bsNone", TFormBorderStyle::bsNone}, {"bsSingle", TFormBorderStyle::bsSingle},
      {"bsSizeable", TFormBorderStyle::bsSizeable}, {"bsDialog", TFormBorderStyle::bsDialog}};
  if (!border.empty()) {
    auto it = std::find_if(std::begin(kBorders), std::end(kBorders), [&](const auto& e) { return SameName(e.first, border); });
    if (it == std::end(kBorders)) throw EComponentError("Form " + Name() + ": '" + border + "' is not a valid BorderStyle");
    borderStyle_ = it->second;
  }

  const QVariant icons = w->property("BorderIcons");
  // Without the property the default icons stay. A property that is present but empty gives a form
  // with no icons.
  if (icons.isValid()) {
    TBorderIcons parsed = 0;
    for (const QString& part : icons.toString().split(',', Qt::SkipEmptyParts)) {
      const std::string name = part.trimmed().toStdString();
      if (SameName(name, "biSystemMenu"))
        parsed |= biSystemMenu;
      else if (SameName(name, "biMinimize"))
        parsed |= biMinimize;
      else if (SameName(name, "biMaximize"))
        parsed |= biMaximize;
      else
        throw EComponentError("Form " + Name() + ": '" + name + "' is not a valid border icon");
    }
    borderIcons_ = parsed;
  }

  // Gives nullopt for a missing property, so the caller can keep the present value; a value that
  // is not a number fails the form.
  auto number = [&](const char* name) -> std::optional<int> {
    const QVariant value = w->property(name);
    if (!value.isValid()) return std::nullopt;
    bool ok = false;
    const int n = value.toInt(&ok);
    if (!ok) throw EComponentError("Form " + Name() + ": " + name + " is not a number");
    return n;
  };
  const std::optional<int> left = number("Left");
  const std::optional<int> top = number("Top");
  // With only one of the two given, the other coordinate stays where the window already is.
  if (left || top) w->move(left.value_or(w->x()), top.value_or(w->y()));
  const std::optional<int> clientWidth = number("ClientWidth");
  const std::optional<int> clientHeight = number("ClientHeight");
  if (clientWidth || clientHeight) SetClientSize(clientWidth.value_or(ClientWidth()), clientHeight.value_or(ClientHeight()));

  activeControlName_ = DesignText(w, "ActiveControl");
  if (!activeControlName_.empty() && !dynamic_cast<TControl*>(FindComponent(activeControlName_)))
    throw EComponentError("Form " + Name() + ": ActiveControl " + activeControlName_ + " is not a control of the form");
  ApplyWindowFlags();
}

void TForm::AfterConstruction() {
  BindDesignEvents(this);
  for (int i = 0; i < ComponentCount(); ++i) BindDesignEvents(Components(i));
  // Set before OnCreate runs, so that the handler may already call Show or ShowModal, which refuse
  // a form that is not created.
  created_ = true;
  // A failing OnCreate fails the creation: a form is either made completely or not at all.
  if (OnCreate) {
    // Runs from a copy, so the handler may assign OnCreate while it runs.
    TNotifyEvent handler = OnCreate;
    handler(this);
  }
}

void TForm::BeforeDestruction() {
  // OnDestroy runs at most once, and not for a form that was never completed. The flag is set
  // before the call, so a handler that leads back here does not run again.
  if (destroying_ || !created_) return;
  destroying_ = true;
  CallHandler(OnDestroy, this);
}

void TForm::BindDesignEvents(TComponent* component) {
  QObject* object = component->DesignObject();
  if (!object) return;
  for (const QByteArray& property : object->dynamicPropertyNames()) {
    // Only names such as "OnClick" count as events: "Once" is passed over because its third letter
    // is not upper case.
    if (property.size() < 3 || !property.startsWith("On") || !QChar(property[2]).isUpper()) continue;
    const std::string eventName = property.toStdString();
    const std::string handlerName = DesignText(object, property.constData());
    if (handlerName.empty()) continue;
    // Each name must resolve on both sides: the event on the component and the handler in
    // handlers_, the latter in any letter case. A miss on either side throws, so a misspelt design
    // fails while the form is being made.
    TNotifyEvent* slot = component->NotifyEvent(eventName);
    if (!slot)
      throw EComponentError("Form " + Name() + ": component " + component->Name() + " has no event " + eventName);
    auto it = std::find_if(handlers_.begin(), handlers_.end(), [&](const auto& h) { return SameName(h.first, handlerName); });
    if (it == handlers_.end())
      throw EComponentError("Form " + Name() + ": handler " + handlerName + " named by " + component->Name() + "." +
                            eventName + " is not defined");
    *slot = it->second;
  }
}

[[noreturn]] void TForm::NoComponent(std::string_view name) const {
  throw EComponentError("Form " + Name() + " has no component named " + std::string(name));
}

[[noreturn]] void TForm::WrongKind(std::string_view name) const {
  throw EComponentError("Component " + std::string(name) + " of form " + Name() + " is not of the kind its field expects");
}

void TForm::CheckCreated() const {
  if (!created_) throw EInvalidOperation("Form " + Name() + " was not made through TForm::Create");
}

QObject* TForm::DesignObject() const { return window_.get(); }

// OnClose and OnCloseQuery take further arguments and are not TNotifyEvents, so they cannot be
// returned from here.
TNotifyEvent* TForm::NotifyEvent(std::string_view eventName) {
  if (SameName(eventName, "OnCreate")) return &OnCreate;
  if (SameName(eventName, "OnShow")) return &OnShow;
  if (SameName(eventName, "OnHide")) return &OnHide;
  if (SameName(eventName, "OnDestroy")) return &OnDestroy;
  return TComponent::NotifyEvent(eventName);
}

std::string TForm::Caption() const { return window_->windowTitle().toStdString(); }
void TForm::SetCaption(std::string_view caption) {
  window_->setWindowTitle(QString::fromUtf8(caption.data(), static_cast<qsizetype>(caption.size())));
}

void TForm::SetBorderStyle(TFormBorderStyle style) {
  borderStyle_ = style;
  ApplyWindowFlags();
}

void TForm::SetBorderIcons(TBorderIcons icons) {
  borderIcons_ = icons;
  ApplyWindowFlags();
}

void TForm::ApplyWindowFlags() {
  QWidget* w = window_.get();
  Qt::WindowFlags flags = borderStyle_ == TFormBorderStyle::bsDialog ? Qt::Dialog : Qt::Window;
  if (borderStyle_ == TFormBorderStyle::bsNone) {
    flags |= Qt::FramelessWindowHint;
  } else {
    // CustomizeWindowHint switches off the window's default buttons, so just those added below are
    // asked for.
    flags |= Qt::CustomizeWindowHint | Qt::WindowTitleHint;
    if (borderIcons_ & biSystemMenu) flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
    // Dialog borders offer no minimise or maximise button, whatever the icons say.
    if (borderStyle_ != TFormBorderStyle::bsDialog) {
      if (borderIcons_ & biMinimize) flags |= Qt::WindowMinimizeButtonHint;
      if (borderIcons_ & biMaximize) flags |= Qt::WindowMaximizeButtonHint;
    }
  }
  // setWindowFlags hides the window, so its visibility is noted first and restored at the end.
  const bool visible = w->isVisible();
  w->setWindowFlags(flags);
  if (borderStyle_ == TFormBorderStyle::bsSizeable) {
    // Lifts the limits that setFixedSize left behind if the form had another border style before.
    w->setMinimumSize(0, 0);
    w->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
  } else {
    w->setFixedSize(w->size());
  }
  if (visible) w->show();
}

int TForm::Left() const { return window_->x(); }
int TForm::Top() const { return window_->y(); }

int TForm::ClientWidth() const { return window_->width(); }

int TForm::ClientHeight() const {
  auto* main = qobject_cast<QMainWindow*>(window_.get());
  const QWidget* bar = main ? main->menuWidget() : nullptr;
  // The size hint is used because the bar may not be laid out before the first show. isHidden is
  // asked because isVisible would be false for any bar in a window not yet shown. A window 300
  // high with a bar of 22 has a client height of 278.
  const int barHeight = bar && !bar->isHidden() ? bar->sizeHint().height() : 0;
  return window_->height() - barHeight;
}

void TForm::SetClientSize(int width, int height) {
  auto* main = qobject_cast<QMainWindow*>(window_.get());
  const QWidget* bar = main ? main->menuWidget() : nullptr;
  const int barHeight = bar && !bar->isHidden() ? bar->sizeHint().height() : 0;
  QWidget* w = window_.get();
  // A fixed size also bounds resize, so the old bounds must be replaced before the new size can
  // take effect.
  if (borderStyle_ != TFormBorderStyle::bsSizeable) w->setFixedSize(width, height + barHeight);
  w->resize(width, height + barHeight);
}

TControl* TForm::ActiveControl() const {
  if (QWidget* focus = window_->focusWidget()) {
    // The focus may be on an inner part of a control, so the search climbs through the parents to
    // the first widget that has a TControl.
    for (QWidget* w = focus; w && w != window_.get(); w = w->parentWidget())
      if (TControl* control = TControl::FromWidget(w)) return control;
  }
  return nullptr;
}

void TForm::SetActiveControl(TControl* control) {
  // The name is kept rather than the pointer, so the next Show looks the control up afresh. On a
  // hidden form the focus waits until then; null clears the choice.
  activeControlName_ = control ? control->Name() : std::string();
  if (control && window_->isVisible()) control->SetFocus();
}

void TForm::PlaceForFirstShow() {
  QWidget* w = window_.get();
  if (position_ == TPosition::poScreenCenter) {
    // The window system's frame is known once the window exists; the whole frame is centred.
    w->winId();
    const QScreen* screen = w->screen() ? w->screen() : QGuiApplication::primaryScreen();
    if (screen) {
      const QRect area = screen->availableGeometry();
      const QSize outer = w->frameGeometry().size();
      // With an area 1920 wide starting at 0 and a frame 800 wide, x becomes (1920 - 800) / 2 =
      // 560.
      w->move(area.x() + (area.width() - outer.width()) / 2, area.y() + (area.height() - outer.height()) / 2);
    }
  }
}

void TForm::Show() {
  CheckCreated();
  QWidget* w = window_.get();
  // Read before the window is shown: a form that was already showing is only raised and activated,
  // with no change of focus and no OnShow.
  const bool wasHidden = w->isHidden();
  if (!shownOnce_) {
    PlaceForFirstShow();
    shownOnce_ = true;
  }
  w->show();
  w->raise();
  w->activateWindow();
  if (!wasHidden) return;
  if (!activeControlName_.empty()) {
    if (auto* control = dynamic_cast<TControl*>(FindComponent(activeControlName_))) control->SetFocus();
  } else if (!w->focusWidget()) {
    // The first control in tab order starts with the focus, also before the window is active.
    for (QWidget* next = w->nextInFocusChain(); next && next != w; next = next->nextInFocusChain()) {
      // isVisibleTo asks whether the control would show along with the window, whatever the
      // window's own state. The focus chain is a ring, so the loop ends on coming back to w.
      if ((next->focusPolicy() & Qt::TabFocus) && next->isEnabled() && next->isVisibleTo(w) && w->isAncestorOf(next)) {
        next->setFocus(Qt::TabFocusReason);
        break;
      }
    }
  }
  CallHandler(OnShow, this);
}

void TForm::Hide() {
  if (modal_) {
    // A modal form is not hidden here. Setting a result asks ShowModal's loop to end, which
    // CloseModal can still refuse; a result already set is kept.
    if (modalResult_ == mrNone) modalResult_ = mrCancel;
    return;
  }
  if (window_->isHidden()) return;
  window_->hide();
  CallHandler(OnHide, this);
}

bool TForm::Visible() const { return window_->isVisible(); }

TModalResult TForm::ShowModal() {
  CheckCreated();
  QWidget* w = window_.get();
  if (modal_ || !w->isHidden()) throw EInvalidOperation("Cannot make a visible window modal");
  // This copy keeps the flag readable even after a handler has freed the form.
  const std::shared_ptr<bool> alive = alive_;
  modal_ = true;
  modalResult_ = mrNone;
  // Set while the window is hidden, because Qt applies a change of modality only when the window
  // is next shown.
  w->setWindowModality(Qt::ApplicationModal);
  try {
    Show();
  } catch (...) {
    modal_ = false;
    w->setWindowModality(Qt::NonModal);
    throw;
  }
  // The result is looked at after each round of events, so a handler that sets it and then
  // clears it again (to keep the form open) is not cut short, however deeply it nests.
  QEventLoop loop;
  for (;;) {
    loop.processEvents(QEventLoop::WaitForMoreEvents);
    // After the form is gone no member may be touched, so this check comes before the others.
    if (!*alive) return mrCancel;
    // When the application is ending, the form closes without asking OnCloseQuery or OnClose.
    if (const gui::ApplicationLink* application = gui::LinkedApplication(); application && application->Terminated()) {
      modalResult_ = mrCancel;
      break;
    }
    // A refused close sets modalResult_ back to mrNone, and the loop goes on waiting.
    if (modalResult_ != mrNone && CloseModal()) break;
  }
  // Cleared before OnHide runs, so that Hide and Close called from the handler act as on an
  // ordinary form.
  modal_ = false;
  w->hide();
  w->setWindowModality(Qt::NonModal);
  CallHandler(OnHide, this);
  return modalResult_;
}

bool TForm::CloseModal() {
  bool mayClose = false;
  TCloseAction action = TCloseAction::caHide;
  Guarded([&] {
    // If OnCloseQuery fails, mayClose stays false and the form remains open. If OnClose fails, the
    // action it had set by then decides, which is caHide unless it was changed.
    mayClose = CloseQuery();
    if (mayClose && OnClose) {
      TCloseEvent handler = OnClose;
      handler(this, action);
    }
  });
  if (!mayClose || action == TCloseAction::caNone) {
    modalResult_ = mrNone;
    return false;
  }
  return true;
}

bool TForm::CloseQuery() {
  bool canClose = true;
  if (OnCloseQuery) {
    TCloseQueryEvent handler = OnCloseQuery;
    handler(this, canClose);
  }
  return canClose;
}

void TForm::Close() {
  if (modal_) {
    // Only the request is recorded here. The modal loop then runs the close handlers through
    // CloseModal, so they are not asked twice.
    modalResult_ = mrCancel;
    return;
  }
  if (!CloseQuery()) return;
  TCloseAction action = TCloseAction::caHide;
  if (OnClose) {
    TCloseEvent handler = OnClose;
    handler(this, action);
  }
  if (action == TCloseAction::caNone) return;
  // Closing the main form ends the program instead of hiding the form.
  if (gui::ApplicationLink* application = gui::LinkedApplication(); application && application->IsMainForm(this)) {
    application->Terminate();
    return;
  }
  Hide();
  // A form freed by its closing must outlive the event that closed it, so it goes once that
  // event is over. Only a form that belongs to an owner can be freed this way.
  if (action == TCloseAction::caFree && Owner()) {
    // The form may be freed by other means before the timer fires; the shared flag then prevents a
    // second delete.
    const std::shared_ptr<bool> alive = alive_;
    QTimer::singleShot(0, [this, alive] {
      if (*alive) delete this;
    });
  }
}

void TForm::CloseByUser() { Close(); }

QPushButton* TForm::DefaultButton() const {
  for (QPushButton* button : window_->findChildren<QPushButton*>())
    if (button->isDefault() && button->isEnabled() && button->isVisibleTo(window_.get())) return button;
  return nullptr;
}

QPushButton* TForm::CancelButton() const {
  // The role comes from the dynamic property Cancel; without it the value is invalid and toBool
  // gives false.
  for (QPushButton* button : window_->findChildren<QPushButton*>())
    if (button->property("Cancel").toBool() && button->isEnabled() && button->isVisibleTo(window_.get())) return button;
  return nullptr;
}

bool TForm::DialogKey(int key) {
  if (key == Qt::Key_Escape) {
    // Escape counts as used even when there is no cancel button, so it does not travel on to the
    // window.
    if (QPushButton* cancel = CancelButton()) cancel->click();
    return true;
  }
  // A focused button wins over the default one, so Return presses the button the user has moved
  // to.
  auto* focused = qobject_cast<QAbstractButton*>(window_->focusWidget());
  if (focused && focused->isEnabled() && focused->isVisibleTo(window_.get())) {
    focused->click();
    return true;
  }
  if (QPushButton* button = DefaultButton()) button->click();
  return true;
}
