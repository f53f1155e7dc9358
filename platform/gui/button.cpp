/*
 * Turns clicks on a QAbstractButton into a modal result for the form and a call of OnClick.
 * ModalResult and Cancel are kept as dynamic properties of the widget and read afresh on every
 * use. Click() and the user's presses meet in Qt's clicked signal, which the constructor connects
 * to Clicked().
 */
#include "platform/gui/button.h"

#include <QAbstractButton>
#include <QPushButton>
#include <QVariant>

#include "platform/gui/custom_form.h"
#include "platform/gui/event_handler.h"

namespace {
constexpr char kModalResultProperty[] = "ModalResult";
constexpr char kCancelProperty[] = "Cancel";
}  // namespace

TButton::TButton(TComponent* owner, QAbstractButton* button) : TControl(owner, button) {
  const QVariant result = button->property(kModalResultProperty);
  // A wrong value stops construction here, because ModalResult() later reads unreadable text as
  // mrNone without an error.
  if (result.isValid() && !ParseModalResult(result.toString().toStdString()))
    throw EComponentError("Button " + Name() + ": '" + result.toString().toStdString() +
                          "' is not a valid ModalResult");
  // The form decides what Enter does (see form.h); Qt's own choice of a default button in
  // dialogs would press the focused button instead of the default one.
  if (auto* push = qobject_cast<QPushButton*>(button)) push->setAutoDefault(false);
  // Context() as receiver ends the connection when the control is freed, so the captured this
  // cannot dangle if the widget lives longer.
  QObject::connect(button, &QAbstractButton::clicked, Context(), [this] { Clicked(); });
}

QAbstractButton* TButton::Button() const { return static_cast<QAbstractButton*>(CheckedWidget()); }

std::string TButton::Caption() const { return Button()->text().toStdString(); }
void TButton::SetCaption(std::string_view caption) {
  Button()->setText(QString::fromUtf8(caption.data(), static_cast<qsizetype>(caption.size())));
}

TModalResult TButton::ModalResult() const {
  const QVariant value = Button()->property(kModalResultProperty);
  if (!value.isValid()) return mrNone;
  // Going through text reads both forms of the property, a number or a name such as "mrOk".
  return ParseModalResult(value.toString().toStdString()).value_or(mrNone);
}

void TButton::SetModalResult(TModalResult result) { Button()->setProperty(kModalResultProperty, result); }

bool TButton::Default() const {
  // A button that is not a QPushButton has no default state: this returns false and SetDefault
  // does nothing.
  auto* push = qobject_cast<QPushButton*>(Button());
  return push && push->isDefault();
}

void TButton::SetDefault(bool isDefault) {
  if (auto* push = qobject_cast<QPushButton*>(Button())) push->setDefault(isDefault);
}

bool TButton::Cancel() const { return Button()->property(kCancelProperty).toBool(); }
void TButton::SetCancel(bool isCancel) { Button()->setProperty(kCancelProperty, isCancel); }

void TButton::Click() { Button()->click(); }

void TButton::Clicked() {
  const TModalResult result = ModalResult();
  if (result != mrNone) {
    if (TCustomForm* form = TCustomForm::FormOf(Button())) form->SetModalResult(result);
  }
  CallHandler(OnClick, this);
}

TNotifyEvent* TButton::NotifyEvent(std::string_view eventName) {
  // The pointer leads into this object, so it is valid as long as the button is.
  if (SameName(eventName, "OnClick")) return &OnClick;
  return TControl::NotifyEvent(eventName);
}
