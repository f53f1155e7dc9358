// A recursive-descent parser for the interface-definition language (grammar in
// docs/typelib-format.md, "Source language").
#pragma once

#include <string_view>

#include "tools/tlbc/idl_ast.h"

// Parses one source holding exactly one library. Throws CompileError with the line of the first
// syntax error.
LibraryDecl ParseIdl(std::string_view source);

// The value of a Number token: decimal or 0x hexadecimal, at most 32 bits. Throws CompileError.
int64_t ParseIdlInteger(const Token& token);
