/*
 * Decides once whether boxes appear on a display or go to standard error. SelectGuiPlatform has to
 * run before the QApplication is constructed, because Qt reads QT_QPA_PLATFORM then. Afterwards
 * ReleaseGuiPlatformEnvironment can remove the variable, so child processes do not inherit it; the
 * delivery choice stays.
 */
#include "platform/gui/internal/headless.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

bool selected = false;
bool weSetPlatform = false;
BoxDelivery delivery = BoxDelivery::kOnScreen;

bool IsSet(const char* name) {
  const char* value = std::getenv(name);
  return value && *value;
}

}  // namespace

void SelectGuiPlatform() {
  if (selected) return;
  selected = true;
  if (IsSet("DISPLAY") || IsSet("WAYLAND_DISPLAY") || IsSet("QT_QPA_PLATFORM")) return;
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  weSetPlatform = true;
  delivery = BoxDelivery::kStandardError;
}

void ReleaseGuiPlatformEnvironment() {
  if (!weSetPlatform) return;
  unsetenv("QT_QPA_PLATFORM");
  weSetPlatform = false;
}

BoxDelivery CurrentBoxDelivery() { return delivery; }

void WriteUnseenBox(std::string_view caption, std::string_view text, std::string_view answer) {
  std::string line(caption);
  line += ": ";
  // Line breaks of the box's text are written as the terminal expects them.
  for (size_t i = 0; i < text.size(); ++i) {
    // Skips the CR of a CRLF pair; a lone CR becomes a line feed below.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    line += text[i] == '\r' ? '\n' : text[i];
  }
  if (!answer.empty()) {
    line += " [";
    line += answer;
    line += ']';
  }
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}
