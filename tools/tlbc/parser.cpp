/*
 * Recursive descent with one token of lookahead: cur_ is the token not yet consumed, and a grammar
 * method starts with cur_ on its first token and leaves it on the token after its last. File reads
 * the library's frame and hands its contents to LibraryItem, which calls Method and, through it,
 * Type. There is no recovery: the first mistake throws CompileError and ends the parse.
 */
#include "tools/tlbc/parser.h"

#include "tools/tlbc/compile_error.h"

namespace {

class Parser {
 public:
  // Loads the first token, so a source that starts with a bad character already throws from the
  // constructor.
  explicit Parser(std::string_view source) : lex_(source) { Advance(); }

  LibraryDecl File() {
    LibraryDecl lib;
    lib.attrs = OptionalAttrs();
    // Taken after the attributes, so errors about the library point to its keyword and not to the
    // opening bracket. Types, methods and parameters do the same.
    lib.line = cur_.line;
    ExpectWord("library");
    lib.name = Identifier("library name");
    Expect('{');
    while (!cur_.Is('}')) {
      // Without this check the end of the source would reach LibraryItem and be reported as a
      // missing declaration instead of a missing brace.
      if (cur_.kind == TokenKind::End) throw CompileError(cur_.line, "missing '}' at the end of library " + lib.name);
      LibraryItem(&lib);
    }
    Advance();
    if (cur_.Is(';')) Advance();
    if (cur_.kind != TokenKind::End) throw CompileError(cur_.line, "unexpected '" + cur_.text + "' after the library");
    return lib;
  }

 private:
  void Advance() { cur_ = lex_.Next(); }

  [[noreturn]] void Unexpected(const std::string& wanted) {
    std::string got = cur_.kind == TokenKind::End ? "end of file" : "'" + cur_.text + "'";
    throw CompileError(cur_.line, "expected " + wanted + ", found " + got);
  }
  void Expect(char punct) {
    if (!cur_.Is(punct)) Unexpected(std::string("'") + punct + "'");
    Advance();
  }
  void ExpectWord(std::string_view word) {
    if (!cur_.IsWord(word)) Unexpected("'" + std::string(word) + "'");
    Advance();
  }
  std::string Identifier(const std::string& what) {
    if (cur_.kind != TokenKind::Identifier) Unexpected(what);
    std::string text = cur_.text;
    Advance();
    return text;
  }

  // '[' attribute (',' attribute)* ']', or nothing.
  AttrList OptionalAttrs() {
    AttrList list;
    // Absent brackets give an empty list, but written brackets must hold an attribute: "[]" fails
    // at the attribute name.
    if (!cur_.Is('[')) return list;
    Advance();
    while (true) {
      Attribute a;
      a.line = cur_.line;
      a.name = Identifier("attribute name");
      if (cur_.Is('(')) {
        if (a.name == "uuid") {
          // A GUID is not made of tokens (046CB030-4824-...); take the text between the parentheses.
          Token raw;
          raw.kind = TokenKind::String;
          raw.line = cur_.line;
          // cur_ is the '(' and the lexer stands just behind it, so the raw text starts at the
          // first character of the GUID. An Advance before this call would swallow part of it.
          // RawUntil also consumes the ')', hence the plain Advance below in place of Expect(')').
          raw.text = lex_.RawUntil(')');
          a.args.push_back(raw);
          Advance();
        } else {
          Advance();
          // The test at the top lets empty parentheses through; how many arguments an attribute
          // takes is not decided here.
          while (!cur_.Is(')')) {
            a.args.push_back(AttributeArg());
            if (!cur_.Is(',')) break;
            Advance();
          }
          Expect(')');
        }
      }
      list.items.push_back(std::move(a));
      if (cur_.Is(']')) break;
      Expect(',');
    }
    Advance();
    return list;
  }

  // Folds a minus and its number into one Number token, "-" and "5" becoming "-5" on the line of
  // the minus. ParseIntegerToken accepts no sign, so whoever converts such a token must take the
  // minus off first.
  Token AttributeArg() {
    Token t = cur_;
    if (cur_.Is('-')) {
      Advance();
      if (cur_.kind != TokenKind::Number) Unexpected("a number");
      t.kind = TokenKind::Number;
      t.text = "-" + cur_.text;
    } else if (cur_.kind != TokenKind::Number && cur_.kind != TokenKind::String && cur_.kind != TokenKind::Identifier) {
      Unexpected("an attribute value");
    }
    Advance();
    return t;
  }

  void LibraryItem(LibraryDecl* lib) {
    // Tested before any attributes are read, so an importlib behind an attribute list ends in the
    // error at the bottom.
    if (cur_.IsWord("importlib")) {
      ImportDecl imp;
      imp.line = cur_.line;
      Advance();
      Expect('(');
      if (cur_.kind != TokenKind::String) Unexpected("a quoted file name");
      imp.file = cur_.text;
      Advance();
      Expect(')');
      Expect(';');
      lib->imports.push_back(imp);
      return;
    }
    TypeDecl decl;
    decl.attrs = OptionalAttrs();
    decl.line = cur_.line;
    if (cur_.IsWord("interface")) {
      Advance();
      decl.kind = DeclKind::Interface;
      decl.name = Identifier("interface name");
      if (cur_.Is(':')) {
        Advance();
        decl.baseLine = cur_.line;
        decl.base = Identifier("base interface name");
      }
      Expect('{');
      while (!cur_.Is('}')) decl.methods.push_back(Method());
      Advance();
    } else if (cur_.IsWord("dispinterface")) {
      Advance();
      decl.kind = DeclKind::Dispinterface;
      decl.name = Identifier("dispinterface name");
      Expect('{');
      // An empty properties section is accepted: only "methods" or the closing brace may follow
      // its colon.
      if (cur_.IsWord("properties")) {
        Advance();
        Expect(':');
        if (!cur_.IsWord("methods") && !cur_.Is('}'))
          throw CompileError(cur_.line, "properties of a dispinterface are not supported");
      }
      if (cur_.IsWord("methods")) {
        Advance();
        Expect(':');
      }
      while (!cur_.Is('}')) decl.methods.push_back(Method());
      Advance();
    } else if (cur_.IsWord("coclass")) {
      Advance();
      decl.kind = DeclKind::Coclass;
      decl.name = Identifier("coclass name");
      Expect('{');
      while (!cur_.Is('}')) {
        CoclassItem item;
        item.attrs = OptionalAttrs();
        item.line = cur_.line;
        if (cur_.IsWord("interface")) {
          item.dispinterface = false;
        } else if (cur_.IsWord("dispinterface")) {
          item.dispinterface = true;
        } else {
          Unexpected("'interface' or 'dispinterface'");
        }
        Advance();
        item.name = Identifier("interface name");
        Expect(';');
        decl.items.push_back(std::move(item));
      }
      Advance();
    } else if (cur_.IsWord("typedef")) {
      Advance();
      // Attributes may stand before typedef, after it, or in both places; the two lists are
      // joined, those before typedef first.
      AttrList inner = OptionalAttrs();
      for (Attribute& a : inner.items) decl.attrs.items.push_back(std::move(a));
      ExpectWord("enum");
      decl.kind = DeclKind::Enum;
      std::string tag;
      if (cur_.kind == TokenKind::Identifier) tag = Identifier("enumeration tag");
      Expect('{');
      while (!cur_.Is('}')) {
        Enumerator e;
        e.line = cur_.line;
        e.name = Identifier("enumerator name");
        if (cur_.Is('=')) {
          Advance();
          // An enumerator without '=' keeps an empty value, so the tree still tells it apart from
          // one written as 0.
          e.value = Integer("an enumerator value");
        }
        decl.enumerators.push_back(std::move(e));
        // The comma after the last enumerator is optional, since the loop test sees the '}' that
        // follows it.
        if (!cur_.Is(',')) break;
        Advance();
      }
      Expect('}');
      decl.name = Identifier("enumeration name");
      // The tag may be left out, but one that is given must equal the name behind the brace.
      if (!tag.empty() && tag != decl.name)
        throw CompileError(decl.line, "enumeration tag " + tag + " differs from its name " + decl.name);
    } else {
      Unexpected("'importlib', 'interface', 'dispinterface', 'coclass' or 'typedef'");
    }
    // Ends all four kinds of type; importlib has consumed its own semicolon and returned.
    Expect(';');
    lib->types.push_back(std::move(decl));
  }

  int64_t Integer(const std::string& what) {
    bool negative = false;
    if (cur_.Is('-')) {
      negative = true;
      Advance();
    }
    if (cur_.kind != TokenKind::Number) Unexpected(what);
    Token t = cur_;
    Advance();
    int64_t v = ParseIntegerToken(t);
    // The 32-bit limit holds for the digits alone, so results run from -4294967295 to 4294967295.
    // The caller must check the range before narrowing.
    return negative ? -v : v;
  }

 public:
  // Static and public so that ParseIdlInteger can use it without a parser.
  static int64_t ParseIntegerToken(const Token& t) {
    const std::string& s = t.text;
    size_t i = 0;
    int base = 10;
    // A bare "0x" is too short to count as hexadecimal and fails as a decimal number at the x. A
    // leading zero alone changes nothing: "010" is ten.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
      base = 16;
      i = 2;
    }
    if (i >= s.size()) throw CompileError(t.line, "malformed number " + s);
    uint64_t v = 0;
    for (; i < s.size(); ++i) {
      char c = s[i];
      // 99 is beyond either base, so a dot or a letter after f is refused; a to f give 10 to 15,
      // which only base 16 lets pass.
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : 99;
      if (d >= base) throw CompileError(t.line, "malformed number " + s);
      v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
      // Checked after each digit, so v is at most 32 bits wide before the next multiplication and
      // cannot wrap. For 0x1FFFFFFFF, v is 0x1FFFFFFF after eight digits and the ninth takes it
      // over the limit.
      if (v > 0xFFFFFFFFull) throw CompileError(t.line, "number " + s + " does not fit in 32 bits");
    }
    return static_cast<int64_t>(v);
  }

 private:
  TypeExpr Type() {
    TypeExpr t;
    t.line = cur_.line;
    // Only "unsigned" joins with a second word: "unsigned long" becomes one base name with a
    // single space, however it was spaced in the source.
    if (cur_.IsWord("unsigned")) {
      Advance();
      t.base = "unsigned " + Identifier("a type");
    } else {
      t.base = Identifier("a type");
    }
    while (cur_.Is('*')) {
      ++t.pointers;
      Advance();
    }
    return t;
  }

  MethodDecl Method() {
    MethodDecl m;
    m.attrs = OptionalAttrs();
    m.line = cur_.line;
    // The callers loop until '}' without looking for the end of the source, so it is caught here
    // with a message about the brace.
    if (cur_.kind == TokenKind::End) throw CompileError(cur_.line, "missing '}' at the end of the interface");
    m.result = Type();
    m.name = Identifier("method name");
    Expect('(');
    while (!cur_.Is(')')) {
      ParamDecl p;
      p.attrs = OptionalAttrs();
      p.line = cur_.line;
      p.type = Type();
      // On the break p is dropped and cur_ stays on ')', which the Expect after the loop consumes.
      if (p.type.base == "void" && p.type.pointers == 0) {
        // "(void)" declares no parameters; "void* p" is a parameter, "void x" is a mistake.
        if (m.params.empty() && p.attrs.items.empty() && cur_.Is(')')) break;
        throw CompileError(p.line, "a parameter cannot have type void");
      }
      p.name = Identifier("parameter name");
      m.params.push_back(std::move(p));
      if (!cur_.Is(',')) break;
      Advance();
    }
    Expect(')');
    Expect(';');
    return m;
  }

  // Holds only a view of the source, which must stay alive while the parser runs.
  Lexer lex_;
  Token cur_;
};

}  // namespace

// The tree keeps its names in strings of its own, so it stays valid after the source is gone.
LibraryDecl ParseIdl(std::string_view source) { return Parser(source).File(); }

int64_t ParseIdlInteger(const Token& token) { return Parser::ParseIntegerToken(token); }
