/*
 * Cuts a session line into words in one forward scan, tracking whether it is inside a string and
 * how deep in brackets. A blank ends a word only outside both.
 */
#include "tools/automate/line_splitter.h"

namespace {
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }
}  // namespace

Result<std::vector<std::string>> SplitSessionLine(std::string_view line) {
  std::vector<std::string> words;
  size_t i = 0;
  const size_t n = line.size();
  while (i < n) {
    while (i < n && IsBlank(line[i])) ++i;
    if (i == n) break;
    const size_t start = i;
    int depth = 0;
    bool inString = false;
    for (; i < n; ++i) {
      const char c = line[i];
      if (inString) {
        // A trailing backslash can push i past n, but inString is then still set, so the check
        // below returns before i is used again.
        if (c == '\\') ++i;  // the escaped character cannot end the string
        else if (c == '"') inString = false;
        continue;
      }
      if (c == '"') {
        inString = true;
      } else if (c == '[' || c == '{') {
        ++depth;
      } else if (c == ']' || c == '}') {
        // Tested at once, so a stray closer is reported at its own place: "Echo 1]" fails at
        // column 7.
        if (--depth < 0)
          return MakeError(E_INVALIDARG, "unbalanced '" + std::string(1, c) + "' at column " + std::to_string(i + 1));
      } else if (depth == 0 && IsBlank(c)) {
        break;
      }
    }
    if (inString) return MakeError(E_INVALIDARG, "unterminated string starting at column " + std::to_string(start + 1));
    if (depth > 0) return MakeError(E_INVALIDARG, "unclosed '[' or '{' in the word starting at column " + std::to_string(start + 1));
    words.emplace_back(line.substr(start, i - start));
  }
  return words;
}
