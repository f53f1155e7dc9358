// A part server over a large parts table, for the tests and benchmarks of large results: the
// table is written straight into its file (posting a million rows one by one would take
// minutes), the real server is registered in an isolated machine and started by COM, and the
// server's memory is read from /proc.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/activation/testing/isolated_machine.h"
#include "platform/db/dbf_format.h"
#include "server/store/DataModule.h"

namespace large_table {

inline std::string Pad(const std::string& text, size_t width, bool right) {
  if (text.size() >= width) return text.substr(0, width);
  return right ? std::string(width - text.size(), ' ') + text : text + std::string(width - text.size(), ' ');
}

// The values of row i: part number, description, unit price, on hand, reorder.
inline std::string PartNumber(int i) { return "P" + std::to_string(i); }
inline std::string Description(int i) { return "Part number " + std::to_string(i); }
inline double UnitPrice(int i) { return (i % 1000) + 0.25; }
inline int OnHand(int i) { return i % 500; }
inline int Reorder(int) { return 10; }

// Writes dir/Parts.dbf with `rows` rows; the file's size in bytes.
inline size_t WritePartsTable(const std::string& dir, int rows) {
  std::vector<dbf::Column> columns;
  for (const auto& def : TPartDM::TableDefinition())
    columns.push_back({def.Name, def.DataType == TFieldType::ftString ? 'C' : 'N', def.Size, def.Precision, 0});
  auto header = dbf::NewHeader(columns, 3).value();
  header.fixed.recordCount = static_cast<uint32_t>(rows);
  std::vector<uint8_t> bytes = dbf::SerializeHeader(header);
  std::ofstream out(dir + "/Parts.dbf", std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  size_t size = bytes.size();
  std::string chunk;
  for (int i = 0; i < rows; ++i) {
    chunk += ' ';
    chunk += Pad(PartNumber(i), 12, false);
    chunk += Pad(Description(i), 25, false);
    chunk += Pad(std::to_string(i % 1000) + ".2500", 19, true);
    chunk += Pad(std::to_string(OnHand(i)), 11, true);
    chunk += Pad(std::to_string(Reorder(i)), 11, true);
    if (chunk.size() > (1u << 20) || i + 1 == rows) {
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      size += chunk.size();
      chunk.clear();
    }
  }
  const char end = static_cast<char>(dbf::kEndOfFile);
  out.write(&end, 1);
  return size + 1;
}

// The machine's part server over a table of its own: registered, its table's directory in the
// installation settings, started offscreen by COM at the first activation.
inline std::string PreparePartServer(activation::testing::IsolatedMachine& machine, int rows, size_t* fileBytes) {
  const std::string dir = machine.root() + "/parts";
  std::filesystem::create_directories(dir);
  *fileBytes = WritePartsTable(dir, rows);
  if (!machine.WriteConfigFile("vantoro/vantoro.conf", "[PartDB]\nPATH=" + dir + "\n"))
    return "cannot write the settings";
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  const std::string program = activation::testing::IsolatedMachine::BuildProgram("vantoro");
  if (activation::testing::IsolatedMachine::RunProgram({program, "/regserver"}) != 0) return "vantoro /regserver failed";
  return "";
}

struct Memory {
  double residentMb = 0;  // VmRSS
  double peakMb = 0;      // VmHWM
};

// The resident and peak memory of a process, from /proc; zeros when it is gone.
inline Memory MemoryOf(pid_t pid) {
  Memory m;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    long kb = 0;
    if (std::sscanf(line.c_str(), "VmRSS: %ld kB", &kb) == 1) m.residentMb = kb / 1024.0;
    if (std::sscanf(line.c_str(), "VmHWM: %ld kB", &kb) == 1) m.peakMb = kb / 1024.0;
  }
  return m;
}

}  // namespace large_table
