// The type library compiler as a function: interface-definition source in, type library model
// out, or one error message in the form "<file>:<line>: error: <message>".
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "platform/automation/type_lib_format.h"

struct CompileFailure {
  int line = 0;
  std::string message;  // "<file>:<line>: error: <what>"
};

std::variant<typelib::Library, CompileFailure> CompileIdl(std::string_view source, const std::string& fileName);
