/*
 * Splits a LocalServer32 entry in one pass from left to right, with i at the next unread
 * character. Each round skips blanks, then takes one quoted or bare word whole. The first broken
 * rule ends the parse through Refuse, so a caller gets either a complete argv or an error.
 */
#include "platform/activation/service/local_server_command.h"

namespace activation::service {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

Error Refuse(std::string_view entry, const std::string& why) {
  return MakeError(CO_E_SERVER_EXEC_FAILURE, "LocalServer32 entry \"" + std::string(entry) + "\" " + why);
}

}  // namespace

Result<std::vector<std::string>> LocalServerCommand(std::string_view entry) {
  // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and pass for a control
  // character without the cast.
  for (char c : entry)
    if (static_cast<unsigned char>(c) < 0x20 && c != '\t') return Refuse(entry, "holds a control character");
  std::vector<std::string> words;
  size_t i = 0;
  while (i < entry.size()) {
    while (i < entry.size() && IsBlank(entry[i])) ++i;
    if (i == entry.size()) break;
    std::string word;
    if (entry[i] == '"') {
      size_t close = entry.find('"', i + 1);
      if (close == std::string_view::npos) return Refuse(entry, "has a quote that is not closed");
      // With "/opt/a b" x the quotes are at 0 and 9: 8 characters are taken and i moves to 10.
      word.assign(entry.substr(i + 1, close - i - 1));
      i = close + 1;
      if (i < entry.size() && !IsBlank(entry[i])) return Refuse(entry, "has text right after a closing quote");
    } else {
      size_t end = i;
      while (end < entry.size() && !IsBlank(entry[end])) {
        if (entry[end] == '"') return Refuse(entry, "has a quote inside a word");
        ++end;
      }
      word.assign(entry.substr(i, end - i));
      i = end;
    }
    words.push_back(std::move(word));
  }
  // An entry of "" gives one empty word, not an empty list.
  if (words.empty() || words[0].empty()) return Refuse(entry, "names no program");
  if (words[0][0] != '/') return Refuse(entry, "does not give the program's full path");
  words.emplace_back(kEmbeddingSwitch);
  return words;
}

}  // namespace activation::service
