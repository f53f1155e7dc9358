/*
 * Turns design text into a modal result, trying the names first and then a whole decimal number.
 */
#include "platform/gui/modal_result.h"

#include <charconv>

#include "platform/gui/component.h"

std::optional<TModalResult> ParseModalResult(std::string_view text) {
  static constexpr std::pair<std::string_view, TModalResult> kNames[] = {
      {"mrNone", mrNone}, {"mrOk", mrOk},   {"mrCancel", mrCancel}, {"mrAbort", mrAbort},
      {"mrRetry", mrRetry}, {"mrIgnore", mrIgnore}, {"mrYes", mrYes}, {"mrNo", mrNo},
      {"mrAll", mrAll}, {"mrNoToAll", mrNoToAll}, {"mrYesToAll", mrYesToAll}};
  for (const auto& [name, value] : kNames)
    if (SameName(name, text)) return value;
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must use up the text: "12" gives 12, but "12x" gives nullopt, as does a value too
  // large for int.
  if (ec == std::errc() && end == text.data() + text.size() && !text.empty()) return value;
  return std::nullopt;
}
