// The syntax tree of one interface-definition source, as written: names are not resolved and
// attributes are not checked yet (the builder does both).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tools/tlbc/lexer.h"

struct Attribute {
  std::string name;
  std::vector<Token> args;  // uuid(...) has one String-kind argument holding its raw text
  int line = 0;
};

struct AttrList {
  std::vector<Attribute> items;

  const Attribute* Find(const std::string& name) const {
    for (const Attribute& a : items)
      if (a.name == name) return &a;
    return nullptr;
  }
  bool Has(const std::string& name) const { return Find(name) != nullptr; }
};

// A type as written: a base name ("long", "VARIANT", "IDispatch", a name of the library) with
// pointer levels.
struct TypeExpr {
  std::string base;
  int pointers = 0;
  int line = 0;
};

struct ParamDecl {
  AttrList attrs;
  TypeExpr type;
  std::string name;
  int line = 0;
};

struct MethodDecl {
  AttrList attrs;
  TypeExpr result;
  std::string name;
  std::vector<ParamDecl> params;
  int line = 0;
};

struct CoclassItem {
  AttrList attrs;
  bool dispinterface = false;
  std::string name;
  int line = 0;
};

struct Enumerator {
  std::string name;
  std::optional<int64_t> value;
  int line = 0;
};

enum class DeclKind { Interface, Dispinterface, Coclass, Enum };

struct TypeDecl {
  DeclKind kind = DeclKind::Interface;
  AttrList attrs;
  std::string name;
  std::string base;  // interfaces: the base interface; empty when none is given
  int baseLine = 0;
  std::vector<MethodDecl> methods;
  std::vector<CoclassItem> items;
  std::vector<Enumerator> enumerators;
  int line = 0;
};

struct ImportDecl {
  std::string file;
  int line = 0;
};

struct LibraryDecl {
  AttrList attrs;
  std::string name;
  std::vector<ImportDecl> imports;
  std::vector<TypeDecl> types;
  int line = 0;
};
