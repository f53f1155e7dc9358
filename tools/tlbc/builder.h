// Turns a parsed library into the type library model: checks every attribute, resolves type
// and interface names, assigns vtable slots and checks DISPIDs and parameter rules.
#pragma once

#include "platform/automation/type_lib_format.h"
#include "tools/tlbc/idl_ast.h"

// Throws CompileError with the line of the first problem.
typelib::Library BuildLibrary(const LibraryDecl& decl);
