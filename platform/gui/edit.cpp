#include "platform/gui/edit.h"

#include <QLineEdit>
#include <QValidator>
#include <QVariant>
#include <limits>

#include "platform/gui/event_handler.h"

// Qt's own limit also cuts text that the program sets, so the edit's Qt limit is lifted and this
// validator holds the user's input to MaxLength instead. It sees each change after the fact, so
// it keeps the accepted text to learn how much the user inserted.
class MaxLengthValidator : public QValidator {
 public:
  explicit MaxLengthValidator(QLineEdit* edit) : QValidator(edit) {}

  int limit = 0;
  bool programWrites = false;
  QString accepted;

  State validate(QString& input, int& pos) const override {
    if (limit <= 0 || programWrites || input.size() <= accepted.size() || input.size() <= limit)
      return Acceptable;
    // The unchanged text is the longest common prefix before the cursor and everything after
    // the cursor; what lies between is the inserted text, cut to the room that is left.
    const qsizetype suffix = input.size() - pos;
    qsizetype prefix = 0;
    const qsizetype prefixMax = std::min<qsizetype>(pos, accepted.size() - suffix);
    while (prefix < prefixMax && input[prefix] == accepted[prefix]) ++prefix;
    const qsizetype inserted = pos - prefix;
    const qsizetype room = std::max<qsizetype>(0, limit - (prefix + suffix));
    if (inserted <= room) return Acceptable;
    input.remove(prefix + room, inserted - room);
    pos = static_cast<int>(prefix + room);
    return Acceptable;
  }
};

TEdit::TEdit(TComponent* owner, QLineEdit* edit)
    : TControl(owner, edit), validator_(new MaxLengthValidator(edit)) {
  int limit = edit->maxLength() == 32767 ? 0 : edit->maxLength();
  const QVariant designed = edit->property("MaxLength");
  if (designed.isValid()) {
    bool ok = false;
    limit = designed.toInt(&ok);
    if (!ok || limit < 0) throw EComponentError("Edit " + Name() + ": MaxLength is not a valid length");
  }
  edit->setMaxLength(std::numeric_limits<int>::max());
  validator_->limit = limit;
  validator_->accepted = edit->text();
  edit->setValidator(validator_);
  QObject::connect(edit, &QLineEdit::textChanged, Context(), [this](const QString& text) {
    validator_->accepted = text;
    CallHandler(OnChange, this);
  });
}

QLineEdit* TEdit::Edit() const { return static_cast<QLineEdit*>(CheckedWidget()); }

std::string TEdit::Text() const { return Edit()->text().toStdString(); }

void TEdit::SetText(std::string_view text) {
  QLineEdit* edit = Edit();
  validator_->programWrites = true;
  edit->setText(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
  validator_->programWrites = false;
  validator_->accepted = edit->text();
}

// The validator belongs to the widget, so the widget is checked before it is touched.
int TEdit::MaxLength() const {
  Edit();
  return validator_->limit;
}
void TEdit::SetMaxLength(int maxLength) {
  Edit();
  validator_->limit = std::max(0, maxLength);
}

bool TEdit::ReadOnly() const { return Edit()->isReadOnly(); }
void TEdit::SetReadOnly(bool readOnly) { Edit()->setReadOnly(readOnly); }

void TEdit::SelectAll() { Edit()->selectAll(); }
int TEdit::SelStart() const {
  QLineEdit* edit = Edit();
  return edit->hasSelectedText() ? edit->selectionStart() : edit->cursorPosition();
}
int TEdit::SelLength() const { return static_cast<int>(Edit()->selectedText().size()); }
std::string TEdit::SelText() const { return Edit()->selectedText().toStdString(); }

TNotifyEvent* TEdit::NotifyEvent(std::string_view eventName) {
  if (SameName(eventName, "OnChange")) return &OnChange;
  return TControl::NotifyEvent(eventName);
}
