/*
 * Turns two calling styles, the flag word of MessageBox and the button set of MessageDlg, into one
 * Box description that ShowBox puts on screen. The callers fill the button list first and then
 * work out the default and escape positions, which are indexes into that list. With no display to
 * use, ShowBox writes the box out and answers with its default. Each button carries its own result
 * number, so ShowBox need not know which family of constants it returns.
 */
#include "platform/gui/dialogs.h"

#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPushButton>
#include <vector>

#include "platform/gui/internal/application_link.h"
#include "platform/gui/internal/headless.h"

namespace {

// result belongs to the caller's family: an ID constant from MessageBox, an mr constant from
// MessageDlg.
struct BoxButton {
  int result;
  QMessageBox::StandardButton standard;  // NoButton: a button with its own text
  const char* text;                      // also the answer written without a display
};

// Before ShowBox gets it, buttons needs at least one entry and defaultIndex must lie within it;
// the look-ups use at(), which throws otherwise.
struct Box {
  std::string caption;
  std::string text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  std::vector<BoxButton> buttons;
  int defaultIndex = 0;
  int escapeIndex = -1;  // -1: Esc and the close box do nothing
};

// Passes the length along, since a string_view need not end in a null character.
QString Utf8(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// Without an escape button Qt would pick one itself (No in a Yes/No box); this keeps Esc and the
// close box without effect instead.
class EscapeBlocker : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Close) {
      // A close event starts out accepted, and an accepted one closes the window; filtering it out
      // alone would not stop that.
      event->ignore();
      return true;
    }
    if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) return true;
    return false;
  }
};

int ShowBox(const Box& box) {
  const BoxButton& fallback = box.buttons.at(static_cast<size_t>(box.defaultIndex));
  // The cast gives null both without an application object and with a plain QCoreApplication.
  // Widgets need a QApplication, so both cases take the written path.
  if (CurrentBoxDelivery() == BoxDelivery::kStandardError || !qobject_cast<QApplication*>(QCoreApplication::instance())) {
    // The answer taken is named only when there was a choice; a single button passes an empty
    // text.
    WriteUnseenBox(box.caption, box.text, box.buttons.size() > 1 ? fallback.text : "");
    return fallback.result;
  }
  QString text = Utf8(box.text);
  text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
  QMessageBox dialog;
  dialog.setWindowTitle(Utf8(box.caption));
  // Left to itself, Qt guesses the format and would render a text containing tags as markup.
  dialog.setTextFormat(Qt::PlainText);
  dialog.setText(text);
  dialog.setIcon(box.icon);
  dialog.setWindowModality(Qt::ApplicationModal);
  // Runs parallel to box.buttons: index i means the same button in both, which the default, escape
  // and result look-ups below rely on.
  std::vector<QAbstractButton*> made;
  for (const BoxButton& button : box.buttons) {
    if (button.standard != QMessageBox::NoButton)
      made.push_back(dialog.addButton(button.standard));
    else
      made.push_back(dialog.addButton(QString::fromUtf8(button.text), QMessageBox::AcceptRole));
  }
  if (auto* push = qobject_cast<QPushButton*>(made.at(static_cast<size_t>(box.defaultIndex))))
    dialog.setDefaultButton(push);
  EscapeBlocker blocker;
  if (box.escapeIndex >= 0)
    dialog.setEscapeButton(made.at(static_cast<size_t>(box.escapeIndex)));
  else
    dialog.installEventFilter(&blocker);
  dialog.exec();
  // Matches the clicked button by pointer, because exec's return value identifies standard buttons
  // only and a button with its own text has none.
  for (size_t i = 0; i < made.size(); ++i)
    if (dialog.clickedButton() == made[i]) return box.buttons[i].result;
  // The box was ended without a choice (the application is ending): the default answers.
  return fallback.result;
}

}  // namespace

// Reads flags one hexadecimal digit at a time: button set, icon, default button. 0x124 gives Yes
// and No (4), the question icon (0x20) and index 1, No, as default. An unlisted button set becomes
// a lone OK, and the modality bits above are not read.
int MessageBox(std::string_view text, std::string_view caption, unsigned flags) {
  Box box;
  box.caption = caption;
  box.text = text;
  const BoxButton ok{IDOK, QMessageBox::Ok, "OK"}, cancel{IDCANCEL, QMessageBox::Cancel, "Cancel"},
      abort{IDABORT, QMessageBox::Abort, "Abort"}, retry{IDRETRY, QMessageBox::Retry, "Retry"},
      ignore{IDIGNORE, QMessageBox::Ignore, "Ignore"}, yes{IDYES, QMessageBox::Yes, "Yes"},
      no{IDNO, QMessageBox::No, "No"};
  switch (flags & 0xF) {
    case MB_OKCANCEL: box.buttons = {ok, cancel}; break;
    case MB_ABORTRETRYIGNORE: box.buttons = {abort, retry, ignore}; break;
    case MB_YESNOCANCEL: box.buttons = {yes, no, cancel}; break;
    case MB_YESNO: box.buttons = {yes, no}; break;
    case MB_RETRYCANCEL: box.buttons = {retry, cancel}; break;
    default: box.buttons = {ok}; break;
  }
  switch (flags & 0xF0) {
    case MB_ICONHAND: box.icon = QMessageBox::Critical; break;
    case MB_ICONQUESTION: box.icon = QMessageBox::Question; break;
    case MB_ICONEXCLAMATION: box.icon = QMessageBox::Warning; break;
    case MB_ICONASTERISK: box.icon = QMessageBox::Information; break;
    default: break;
  }
  // MB_DEFBUTTON2 is 0x100, which shifts down to index 1. An index past the end, such as
  // MB_DEFBUTTON3 (2) with only Yes and No, falls back to the first button.
  const int wanted = static_cast<int>((flags & 0xF00) >> 8);
  box.defaultIndex = wanted < static_cast<int>(box.buttons.size()) ? wanted : 0;
  for (size_t i = 0; i < box.buttons.size(); ++i)
    if (box.buttons[i].result == IDCANCEL) box.escapeIndex = static_cast<int>(i);
  // A lone OK may be escaped. Yes/No and Abort/Retry/Ignore keep -1, so ShowBox blocks Esc for
  // them.
  if (box.escapeIndex < 0 && box.buttons.size() == 1) box.escapeIndex = 0;
  return ShowBox(box);
}

TModalResult MessageDlg(std::string_view message, TMsgDlgType type, TMsgDlgButtons buttons, int) {
  Box box;
  box.text = message;
  switch (type) {
    case TMsgDlgType::mtWarning: box.caption = "Warning"; box.icon = QMessageBox::Warning; break;
    case TMsgDlgType::mtError: box.caption = "Error"; box.icon = QMessageBox::Critical; break;
    case TMsgDlgType::mtInformation: box.caption = "Information"; box.icon = QMessageBox::Information; break;
    case TMsgDlgType::mtConfirmation: box.caption = "Confirm"; box.icon = QMessageBox::Question; break;
    case TMsgDlgType::mtCustom: box.caption = gui::ApplicationTitle(); break;
  }
  // The table's order is the order in which buttons are added, and so decides which is first when
  // the default falls back to index 0. mbAll carries its own text because QMessageBox has no such
  // standard button.
  static const std::pair<TMsgDlgButtons, BoxButton> kButtons[] = {
      {mbYes, {mrYes, QMessageBox::Yes, "Yes"}},
      {mbNo, {mrNo, QMessageBox::No, "No"}},
      {mbOK, {mrOk, QMessageBox::Ok, "OK"}},
      {mbCancel, {mrCancel, QMessageBox::Cancel, "Cancel"}},
      {mbAbort, {mrAbort, QMessageBox::Abort, "Abort"}},
      {mbRetry, {mrRetry, QMessageBox::Retry, "Retry"}},
      {mbIgnore, {mrIgnore, QMessageBox::Ignore, "Ignore"}},
      {mbAll, {mrAll, QMessageBox::NoButton, "&All"}},
      {mbNoToAll, {mrNoToAll, QMessageBox::NoToAll, "No to All"}},
      {mbYesToAll, {mrYesToAll, QMessageBox::YesToAll, "Yes to All"}}};
  // An empty set would leave ShowBox without a default button to look up.
  if (buttons == 0) buttons = mbOK;
  for (const auto& [bit, button] : kButtons)
    if (buttons & bit) box.buttons.push_back(button);
  auto indexOf = [&](TModalResult result) {
    for (size_t i = 0; i < box.buttons.size(); ++i)
      if (box.buttons[i].result == result) return static_cast<int>(i);
    return -1;
  };
  // For mbYes | mbNo the list is Yes (0), No (1): OK is missing, so the default is 0, and Cancel
  // is missing, so Esc gets 1. For mbAbort | mbRetry the default is Retry (1) and the escape index
  // stays -1.
  box.defaultIndex = indexOf(mrOk);
  if (box.defaultIndex < 0) box.defaultIndex = indexOf(mrYes);
  if (box.defaultIndex < 0) box.defaultIndex = indexOf(mrRetry);
  if (box.defaultIndex < 0) box.defaultIndex = 0;
  box.escapeIndex = indexOf(mrCancel);
  if (box.escapeIndex < 0) box.escapeIndex = indexOf(mrNo);
  if (box.escapeIndex < 0) box.escapeIndex = indexOf(mrOk);
  return ShowBox(box);
}
