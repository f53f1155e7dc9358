// typelib: prints a type library as JSON.
//
//   typelib FILE
//   typelib --help | --version
//
// FILE is a program file or shared object that carries resource "TYPELIB" 1, or a bare library
// file. Exit status 0 with the JSON on standard output; 1 with "typelib: <reason>" on standard
// error when FILE holds no loadable library; 2 for a usage error.
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "platform/automation/type_lib.h"
#include "platform/settings/command_line.h"
#include "tools/typelib/library_json.h"

namespace {

const char kUsage[] =
    "usage: typelib FILE\n"
    "Prints the type library in FILE as JSON: a program or shared object that carries resource\n"
    "\"TYPELIB\" 1 (vantoro, oskarn), or a bare library file written by tlbc.\n"
    "Exit status: 0 with the JSON on standard output; 1 when FILE holds no loadable library;\n"
    "2 for a wrong command line.\n"
    "Options: --help prints this text, --version the version.\n";

}  // namespace

int main(int argc, char** argv) {
  settings::ToolCommandLine line("typelib", kUsage);
  std::vector<std::string> files;
  line.app().add_option("FILE", files);
  if (std::optional<int> done = line.Parse(argc, argv, std::cout, std::cerr)) return *done;
  if (files.size() != 1) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const char* file = files[0].c_str();
  auto lib = TryLoadTypeLib(file);
  if (!lib) {
    std::fprintf(stderr, "typelib: %s: %s\n", file, lib.error().message.c_str());
    return 1;
  }
  const std::string json = LibraryToJson(lib.value().get());
  std::fwrite(json.data(), 1, json.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
