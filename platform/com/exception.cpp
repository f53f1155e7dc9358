/*
 * Turns an HRESULT into display text, falling back to its hexadecimal code when trimming leaves
 * nothing.
 */
#include "platform/com/exception.h"

#include <cstdio>

std::string TrimTrailingStopsAndBlanks(std::string text) {
  while (!text.empty()) {
    // Without the unsigned cast, bytes above 127 could be negative and be trimmed as if they were
    // blanks.
    unsigned char last = static_cast<unsigned char>(text.back());
    if (last == '.' || last <= 32)
      text.pop_back();
    else
      break;
  }
  return text;
}

std::string OleErrorMessage(HRESULT hr) {
  std::string text = SystemMessage(hr);
  // The system table's texts are at most 256 characters on the original platform.
  if (text.size() > 256) text.resize(256);
  text = TrimTrailingStopsAndBlanks(std::move(text));
  if (!text.empty()) return text;
  char buf[32];
  std::snprintf(buf, sizeof buf, "OLE error %.8X", static_cast<uint32_t>(hr));
  return buf;
}
