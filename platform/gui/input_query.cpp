/*
 * Asks for one line of text in a dialog that is built in code and run as an ordinary form.
 * InputQuery creates the form, fills the edit, runs it modally and copies the text back only on
 * mrOk. The object names and dynamic properties set on the widgets are the link to the form code,
 * so "ecValue" must stay the same in the builder, the ActiveControl property and the binding.
 */
#include "platform/gui/input_query.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <algorithm>
#include <memory>

#include "platform/gui/edit.h"
#include "platform/gui/form.h"
#include "platform/gui/internal/headless.h"
#include "platform/gui/modal_result.h"

namespace {

QString Utf8(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

}  // namespace

namespace {

// The prompt's window, laid out from its texts.
std::unique_ptr<QWidget> BuildInputQueryWindow(const QString& title, const QString& prompt) {
  auto window = std::make_unique<QDialog>();
  window->setObjectName("InputQuery");
  window->setWindowTitle(title);
  window->setProperty("Position", "poScreenCenter");
  window->setProperty("BorderStyle", "bsDialog");
  window->setProperty("ActiveControl", "ecValue");

  auto* label = new QLabel(prompt, window.get());
  label->setObjectName("lblPrompt");
  label->setTextFormat(Qt::PlainText);
  auto* edit = new QLineEdit(window.get());
  edit->setObjectName("ecValue");
  edit->setProperty("MaxLength", 255);
  auto* ok = new QPushButton(QStringLiteral("OK"), window.get());
  ok->setObjectName("btnOK");
  ok->setDefault(true);
  ok->setProperty("ModalResult", mrOk);
  auto* cancel = new QPushButton(QStringLiteral("Cancel"), window.get());
  cancel->setObjectName("btnCancel");
  cancel->setProperty("Cancel", true);
  cancel->setProperty("ModalResult", mrCancel);

  // At the minimum width of 280, Cancel starts at 280 - 8 - 75 = 197 and OK at 280 - 8 - 150 - 6 =
  // 116, which leaves the 6 pixel gap between them. A longer prompt widens the window instead of
  // wrapping.
  constexpr int kMargin = 8, kGap = 6, kButtonWidth = 75, kButtonHeight = 25;
  const QSize labelSize = label->sizeHint();
  const int width = std::max(280, labelSize.width() + 2 * kMargin);
  label->setGeometry(kMargin, kMargin, width - 2 * kMargin, labelSize.height());
  const int editTop = kMargin + labelSize.height() + kGap;
  edit->setGeometry(kMargin, editTop, width - 2 * kMargin, edit->sizeHint().height());
  const int buttonTop = editTop + edit->height() + 2 * kGap;
  cancel->setGeometry(width - kMargin - kButtonWidth, buttonTop, kButtonWidth, kButtonHeight);
  ok->setGeometry(width - kMargin - 2 * kButtonWidth - kGap, buttonTop, kButtonWidth, kButtonHeight);
  window->resize(width, buttonTop + kButtonHeight + kMargin);
  QWidget::setTabOrder(edit, ok);
  QWidget::setTabOrder(ok, cancel);
  return window;
}

class TInputQueryForm : public TForm {
 public:
  TInputQueryForm(const QString& title, const QString& prompt)
      : TForm(FormDesign([=] { return BuildInputQueryWindow(title, prompt); })) {
    // Bound in the constructor's body because the field's own nullptr initialiser runs after the
    // base constructor and would overwrite an earlier binding.
    BindComponent(ecValue, "ecValue");
  }

  TEdit* ecValue = nullptr;
};

}  // namespace

bool InputQuery(std::string_view title, std::string_view prompt, std::string& value) {
  // The cast also yields nullptr when there is no application object or only a non-widget one, and
  // no widget may be created then.
  if (CurrentBoxDelivery() == BoxDelivery::kStandardError || !qobject_cast<QApplication*>(QCoreApplication::instance())) {
    WriteUnseenBox(title, prompt, "OK");
    return true;
  }
  std::unique_ptr<TInputQueryForm> form = TForm::Create<TInputQueryForm>(Utf8(title), Utf8(prompt));
  form->ecValue->SetText(value);
  form->ecValue->SelectAll();
  if (form->ShowModal() != mrOk) return false;
  value = form->ecValue->Text();
  return true;
}
