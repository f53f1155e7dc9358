// The lexer of the interface-definition language: identifiers, numbers, strings and single
// punctuation characters, with // and /* */ comments skipped. Tokens are produced on demand so
// the parser can take the raw text of a uuid(...) attribute, which is not a sequence of tokens.
#pragma once

#include <string>
#include <string_view>

enum class TokenKind { End, Identifier, Number, String, Punct };

struct Token {
  TokenKind kind = TokenKind::End;
  std::string text;  // a string's text without quotes and with escapes resolved
  int line = 1;

  bool Is(char punct) const { return kind == TokenKind::Punct && text.size() == 1 && text[0] == punct; }
  bool IsWord(std::string_view word) const { return kind == TokenKind::Identifier && text == word; }
};

// Reads tokens from a source held by the caller, which must outlive the lexer.
class Lexer {
 public:
  explicit Lexer(std::string_view source) : src_(source) {}

  // The next token; TokenKind::End at the end of the source. Throws CompileError on a character
  // that starts no token or an unterminated string or comment.
  Token Next();

  // The text up to (not including) the next `close` character, with blanks trimmed; the close
  // character is consumed. Throws CompileError when the line ends first.
  std::string RawUntil(char close);

  int line() const { return line_; }

 private:
  void SkipBlanksAndComments();

  std::string_view src_;
  size_t pos_ = 0;
  int line_ = 1;
};
