/*
 * Turns failures into message boxes. Both Show functions pass the text through ErrorDisplayText
 * for its closing full stop; the start-up report also adds the kind of failure and the program's
 * title, cut from its file name. Nothing is kept between calls.
 */
#include "platform/gui/error_display.h"

#include <cxxabi.h>

#include <QString>
#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "platform/com/exception.h"
#include "platform/gui/dialogs.h"
#include "platform/gui/internal/application_link.h"

std::string ErrorDisplayTitle(std::string_view programFile) {
  const size_t slash = programFile.rfind('/');
  std::string_view name = slash == std::string_view::npos ? programFile : programFile.substr(slash + 1);
  // The search runs on the bare name, so dots in directories do not count: "/a.b/c.d/app" gives
  // "App". A leading dot leaves an empty title.
  const size_t stop = name.find('.');
  if (stop != std::string_view::npos) name = name.substr(0, stop);
  QString title = QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())).toLower();
  if (!title.isEmpty()) title.replace(0, 1, title.left(1).toUpper());
  return title.toStdString();
}

std::string ErrorDisplayText(std::string_view message) {
  std::string text(message);
  // Compared as a byte: the last byte of any multi-byte UTF-8 character is above the full stop,
  // as that character's code is.
  if (!text.empty() && static_cast<unsigned char>(text.back()) > static_cast<unsigned char>('.')) text += '.';
  return text;
}

void ShowErrorDisplay(std::string_view message) {
  MessageBox(ErrorDisplayText(message), gui::ApplicationTitle(), MB_OK | MB_ICONSTOP);
}

std::string ExceptionKindName(const std::exception& failure) {
  const char* mangled = typeid(failure).name();
  int status = 0;
  // __cxa_demangle allocates its result with malloc, so std::free must release it. When demangling
  // fails, the mangled name is returned instead.
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(mangled);
}

void ShowApplicationError(const std::exception& failure) {
  // An Exception supplies its own Message(); other standard exceptions have only what().
  const auto* own = dynamic_cast<const Exception*>(&failure);
  const std::string message = own ? own->Message() : std::string(failure.what());
  MessageBox("Exception " + ExceptionKindName(failure) + " in module " + ErrorDisplayTitle(gui::ApplicationExeName()) +
                 ".\n" + ErrorDisplayText(message),
             "Application Error", MB_OK | MB_ICONSTOP | MB_TASKMODAL);
}
