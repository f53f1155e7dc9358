#include "tools/tlbc/compiler.h"

#include "tools/tlbc/builder.h"
#include "tools/tlbc/compile_error.h"
#include "tools/tlbc/parser.h"

std::variant<typelib::Library, CompileFailure> CompileIdl(std::string_view source, const std::string& fileName) {
  try {
    return BuildLibrary(ParseIdl(source));
  } catch (const CompileError& e) {
    return CompileFailure{e.line(), fileName + ":" + std::to_string(e.line()) + ": error: " + e.what()};
  } catch (const std::exception& e) {
    // A fault of the compiler itself; still a message, never a crash.
    return CompileFailure{0, fileName + ": internal error: " + e.what()};
  }
}
