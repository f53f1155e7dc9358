#include "platform/gui/custom_form.h"

#include <QWidget>
#include <unordered_map>

namespace {

// Never destroyed, so that forms freed during the program's exit still find it.
std::unordered_map<const QWidget*, TCustomForm*>& Forms() {
  static auto* forms = new std::unordered_map<const QWidget*, TCustomForm*>;
  return *forms;
}

}  // namespace

TCustomForm* TCustomForm::FormOf(const QWidget* widget) {
  if (!widget) return nullptr;
  auto it = Forms().find(widget->window());
  return it == Forms().end() ? nullptr : it->second;
}

void TCustomForm::RegisterWindow(const QWidget* window) { Forms()[window] = this; }
void TCustomForm::UnregisterWindow(const QWidget* window) { Forms().erase(window); }
