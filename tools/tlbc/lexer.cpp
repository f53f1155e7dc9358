/*
 * Cuts the source into tokens with one cursor, pos_, that only moves forward, and counts lines in
 * line_ as newlines go by. Next skips blanks and comments, then picks the kind of token from its
 * first character. RawUntil takes plain text from that same cursor, so what it returns depends on
 * where the last Next stopped.
 */
#include "tools/tlbc/lexer.h"

#include "tools/tlbc/compile_error.h"

namespace {

// Plain ASCII ranges keep the result independent of the locale, and a negative char matches none
// of them.
bool IsIdentStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsIdentChar(char c) { return IsIdentStart(c) || IsDigit(c); }

}  // namespace

void Lexer::SkipBlanksAndComments() {
  while (pos_ < src_.size()) {
    char c = src_[pos_];
    if (c == '\n') {
      ++line_;
      ++pos_;
    } else if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
      ++pos_;
    } else if (c == '/' && pos_ + 1 < src_.size() && src_[pos_ + 1] == '/') {
      while (pos_ < src_.size() && src_[pos_] != '\n') ++pos_;
    } else if (c == '/' && pos_ + 1 < src_.size() && src_[pos_ + 1] == '*') {
      // The error names the line where the comment opens, since the end of the source would not
      // tell which comment was left open.
      const int startLine = line_;
      pos_ += 2;
      while (true) {
        if (pos_ + 1 >= src_.size()) throw CompileError(startLine, "unterminated comment");
        if (src_[pos_] == '*' && src_[pos_ + 1] == '/') break;
        if (src_[pos_] == '\n') ++line_;
        ++pos_;
      }
      pos_ += 2;
    } else {
      break;
    }
  }
}

Token Lexer::Next() {
  SkipBlanksAndComments();
  Token t;
  t.line = line_;
  // The default kind is End, and the cursor stays put, so further calls return End again.
  if (pos_ >= src_.size()) return t;
  const char c = src_[pos_];
  if (IsIdentStart(c)) {
    size_t start = pos_;
    while (pos_ < src_.size() && IsIdentChar(src_[pos_])) ++pos_;
    t.kind = TokenKind::Identifier;
    t.text = std::string(src_.substr(start, pos_ - start));
    return t;
  }
  if (IsDigit(c)) {
    // Hexadecimal (0x409) and version numbers (1.0) are taken whole and checked by the parser.
    size_t start = pos_;
    while (pos_ < src_.size() && (IsIdentChar(src_[pos_]) || src_[pos_] == '.')) ++pos_;
    // Letters are taken as well, so 12ab is one Number that fails on conversion, not a number
    // followed by a name.
    t.kind = TokenKind::Number;
    t.text = std::string(src_.substr(start, pos_ - start));
    return t;
  }
  if (c == '"') {
    ++pos_;
    t.kind = TokenKind::String;
    while (true) {
      // A string cannot hold a raw newline, which is why line_ needs no update in this loop.
      if (pos_ >= src_.size() || src_[pos_] == '\n') throw CompileError(t.line, "unterminated string");
      char s = src_[pos_++];
      if (s == '"') break;
      if (s == '\\') {
        if (pos_ >= src_.size()) throw CompileError(t.line, "unterminated string");
        char e = src_[pos_++];
        switch (e) {
          case 'n': t.text += '\n'; break;
          case 't': t.text += '\t'; break;
          case '\\': t.text += '\\'; break;
          case '"': t.text += '"'; break;
          default: throw CompileError(t.line, std::string("unknown escape \\") + e + " in string");
        }
      } else {
        t.text += s;
      }
    }
    return t;
  }
  static constexpr std::string_view kPunct = "[](){},;:*=-.";
  if (kPunct.find(c) != std::string_view::npos) {
    ++pos_;
    t.kind = TokenKind::Punct;
    t.text = std::string(1, c);
    return t;
  }
  throw CompileError(line_, std::string("unexpected character '") + c + "'");
}

std::string Lexer::RawUntil(char close) {
  const int startLine = line_;
  size_t start = pos_;
  while (pos_ < src_.size() && src_[pos_] != close) {
    // A newline is refused, not skipped, so line_ stays right without counting here.
    if (src_[pos_] == '\n') throw CompileError(startLine, std::string("missing '") + close + "'");
    ++pos_;
  }
  if (pos_ >= src_.size()) throw CompileError(startLine, std::string("missing '") + close + "'");
  std::string_view text = src_.substr(start, pos_ - start);
  ++pos_;
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return std::string(text);
}
