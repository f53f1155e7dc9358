// tlbc: compiles an interface-definition source into a binary type library and its C++ header.
//
//   tlbc SOURCE.idl --tlb OUT.tlb --header OUT_TLB.h [--events OUT_TLB_events.h] [--client OUT_TLB_client.h]
//   tlbc --help | --version
//
// Exit status 0 on success; 1 with "<file>:<line>: error: <message>" on standard error when the
// source is wrong; 2 for a usage or file error. Outputs are replaced atomically, so a failed run
// never leaves a half-written library behind.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/settings/command_line.h"
#include "tools/tlbc/client_component_writer.h"
#include "tools/tlbc/compile_error.h"
#include "tools/tlbc/compiler.h"
#include "tools/tlbc/event_source_writer.h"
#include "tools/tlbc/header_writer.h"

namespace {

bool WriteAtomically(const std::filesystem::path& path, const void* data, size_t size) {
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) return false;
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  return !ec;
}

const char kUsage[] =
    "usage: tlbc SOURCE.idl [--tlb OUT.tlb] [--header OUT_TLB.h] [--events OUT_TLB_events.h]\n"
    "            [--client OUT_TLB_client.h]\n"
    "Compiles an interface-definition source into a binary type library (--tlb), the C++\n"
    "declarations generated from it (--header), the servers' typed event sources (--events) and\n"
    "the clients' components (--client). Without an output option the source is only checked.\n"
    "Outputs are replaced atomically; docs/typelib-format.md describes the library format.\n"
    "Exit status: 0 on success; 1 with \"FILE:LINE: error: MESSAGE\" when the source is wrong;\n"
    "2 for a wrong command line or a file that cannot be read or written.\n"
    "Options: --help prints this text, --version the version.\n";

}  // namespace

int main(int argc, char** argv) {
  settings::ToolCommandLine line("tlbc", kUsage);
  std::vector<std::string> sources;
  std::string tlbPath, headerPath, eventsPath, clientPath;
  line.app().add_option("SOURCE", sources);
  line.app().add_option("--tlb", tlbPath);
  line.app().add_option("--header", headerPath);
  line.app().add_option("--events", eventsPath);
  line.app().add_option("--client", clientPath);
  if (std::optional<int> done = line.Parse(argc, argv, std::cout, std::cerr)) return *done;
  if (sources.size() != 1) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::string& source = sources[0];

  std::ifstream in(source, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "tlbc: cannot read %s\n", source.c_str());
    return 2;
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string fileName = std::filesystem::path(source).filename().string();

  auto result = CompileIdl(text, fileName);
  if (auto* failure = std::get_if<CompileFailure>(&result)) {
    std::fprintf(stderr, "%s\n", failure->message.c_str());
    return 1;
  }
  const typelib::Library& lib = std::get<typelib::Library>(result);
  // One writer per generated file. Every text is made before any file is written, so a source
  // that one writer refuses leaves all outputs as they were.
  struct Output {
    const std::string& path;
    std::string text;
  };
  std::vector<Output> outputs;
  if (!tlbPath.empty()) {
    const std::vector<uint8_t> image = typelib::Serialize(lib);
    outputs.push_back({tlbPath, std::string(image.begin(), image.end())});
  }
  using Writer = std::string (*)(const typelib::Library&, const std::string&);
  for (const auto& [path, write] : {std::pair<const std::string&, Writer>{headerPath, WriteHeader},
                                    std::pair<const std::string&, Writer>{eventsPath, WriteEventSource},
                                    std::pair<const std::string&, Writer>{clientPath, WriteClientComponent}}) {
    if (path.empty()) continue;
    try {
      outputs.push_back({path, write(lib, fileName)});
    } catch (const CompileError& e) {
      std::fprintf(stderr, "%s: error: %s\n", fileName.c_str(), e.what());
      return 1;
    }
  }
  for (const Output& output : outputs) {
    if (!WriteAtomically(output.path, output.text.data(), output.text.size())) {
      std::fprintf(stderr, "tlbc: cannot write %s\n", output.path.c_str());
      return 2;
    }
  }
  return 0;
}
