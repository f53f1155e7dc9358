// typelib: prints a type library as JSON.
//
//   typelib FILE
//
// FILE is a program file or shared object that carries resource "TYPELIB" 1, or a bare library
// file. Exit status 0 with the JSON on standard output; 1 with "typelib: <reason>" on standard
// error when FILE holds no loadable library; 2 for a usage error.
#include <cstdio>
#include <string>

#include "platform/automation/type_lib.h"
#include "tools/typelib/library_json.h"

int main(int argc, char** argv) {
  if (argc != 2 || argv[1][0] == '-') {
    std::fprintf(stderr, "usage: typelib FILE\n");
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
