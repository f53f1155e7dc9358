// typelib: prints a type library as JSON.
//
//   typelib FILE
//   typelib --help
//
// FILE is a program file or shared object that carries resource "TYPELIB" 1, or a bare library
// file. Exit status 0 with the JSON on standard output; 1 with "typelib: <reason>" on standard
// error when FILE holds no loadable library; 2 for a usage error.
#include <cstdio>
#include <string>

#include "platform/automation/type_lib.h"
#include "tools/typelib/library_json.h"

namespace {

const char kUsage[] =
    "usage: typelib FILE\n"
    "Prints the type library in FILE as JSON: a program or shared object that carries resource\n"
    "\"TYPELIB\" 1 (vantoro, oskarn), or a bare library file written by tlbc.\n"
    "Exit status: 0 with the JSON on standard output; 1 when FILE holds no loadable library;\n"
    "2 for a wrong command line.\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h" ||
                    std::string(argv[1]) == "-?")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc != 2 || argv[1][0] == '-') {
    std::fputs(kUsage, stderr);
    return 2;
  }
  auto lib = TryLoadTypeLib(argv[1]);
  if (!lib) {
    std::fprintf(stderr, "typelib: %s: %s\n", argv[1], lib.error().message.c_str());
    return 1;
  }
  const std::string json = LibraryToJson(lib.value().get());
  std::fwrite(json.data(), 1, json.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
