// partdb: creates and lists the part server's table in the directory that the installation's
// settings name (server/Settings.h), the same way the server itself finds it.
//
//   partdb create [--sample]   write an empty Parts.dbf (or one with a dozen parts); never replaces one
//   partdb list                print every row, one JSON object per line
//   partdb path                print the path of the table file
#include <clocale>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/automation/bstr.h"
#include "platform/com/exception.h"
#include "platform/settings/command_line.h"
#include "server/store/DataModule.h"
#include "server/store/Settings.h"

namespace {

const char* kUsage =
    "Usage: partdb COMMAND\n"
    "\n"
    "Creates and lists the parts table of the part server, in the directory that the\n"
    "PATH setting of section [PartDB] in $XDG_CONFIG_HOME/vantoro/vantoro.conf names\n"
    "(default: $XDG_DATA_HOME/vantoro/data).\n"
    "\n"
    "Commands:\n"
    "  create [--sample]  write an empty Parts.dbf, or one holding a dozen sample parts;\n"
    "                     the directory is created; an existing table is never replaced\n"
    "  list               print every part as one JSON object per line\n"
    "  path               print the path of the table file\n"
    "  --help             print this text\n"
    "  --version          print the version\n"
    "\n"
    "Exit status: 0 on success, 1 on failure, 2 for a wrong command line.\n";

struct SamplePart {
  const char* partNumber;
  const char* description;
  double unitPrice;
  int32_t onHand;
  int32_t reorder;
};

const SamplePart kSampleParts[] = {
    {"BLT-M6-20", "Hex bolt M6 x 20, zinc", 0.0825, 1200, 300},
    {"NUT-M6", "Hex nut M6, zinc", 0.0310, 2500, 500},
    {"WSH-M6", "Flat washer M6", 0.0150, 4000, 800},
    {"BRG-6204", "Ball bearing 6204-2RS", 3.4500, 85, 20},
    {"BLT-V-A42", "V-belt A42", 7.9900, 32, 10},
    {"GSK-110", "Pump gasket, 110 mm", 1.2750, 140, 40},
    {"SPR-C-12", "Compression spring 12 mm", 0.4400, 600, 150},
    {"FUS-5A", "Cartridge fuse 5 A", 0.2900, 350, 100},
    {"REL-24VDC", "Relay 24 V DC, DPDT", 11.5000, 18, 6},
    {"HOS-19-1M", "Coolant hose 19 mm, 1 m", 6.2000, 45, 12},
    {"FLT-OIL-7", "Oil filter cartridge", 9.8500, 27, 8},
    {"SWT-LIM-1", "Roller lever limit switch", 24.9000, 9, 3},
};

std::string TablePath(const std::string& dir) { return (std::filesystem::path(dir) / "Parts.dbf").string(); }

// The 8-bit text of the table as the UTF-8 that JSON is written in.
std::string Utf8(const std::string& ansiText) { return WideToUtf8(AnsiToWide(ansiText)); }

OleVariant AllFields() {
  OleVariant fields = OleVariant::CreateArray(0, 4, VT_I4);
  for (int32_t i = 0; i < 5; ++i) fields.PutElement(i, OleVariant(i));
  return fields;
}

int Create(bool sample) {
  const std::string dir = PartDbPath();
  const std::string path = TablePath(dir);
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) {
    std::fprintf(stderr, "partdb: %s already exists; it is left as it is\n", path.c_str());
    return 1;
  }
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    std::fprintf(stderr, "partdb: cannot create directory %s: %s\n", dir.c_str(), ec.message().c_str());
    return 1;
  }
  {
    TDatabase db;
    db.SetDatabaseName("PartDB");
    db.SetParam("PATH", dir);
    TTable table;
    table.SetDatabase(&db);
    table.SetTableName("Parts.dbf");
    table.CreateTable(TPartDM::TableDefinition());
  }
  if (sample) {
    TPartDM dm(dir);
    for (const auto& p : kSampleParts) {
      OleVariant values = OleVariant::CreateArray(0, 4, VT_VARIANT);
      values.PutElement(0, OleVariant(p.partNumber));
      values.PutElement(1, OleVariant(p.description));
      values.PutElement(2, OleVariant(p.unitPrice));
      values.PutElement(3, OleVariant(p.onHand));
      values.PutElement(4, OleVariant(p.reorder));
      dm.AddPart(AllFields(), values);
    }
  }
  std::printf("%s\n", path.c_str());
  return 0;
}

int List() {
  TPartDM dm;
  OleVariant rows = dm.GetAll(AllFields());
  for (LONG k = rows.LowBound(); k <= rows.HighBound(); ++k) {
    OleVariant row = rows.GetElement(k);
    // Written by the JSON library, so no number depends on the locale's decimal separator.
    nlohmann::ordered_json line;
    line["PARTNO"] = Utf8(row.GetElement(0).AsString());
    line["DESC"] = Utf8(row.GetElement(1).AsString());
    line["UNITPRICE"] = row.GetElement(2).Raw().dblVal;
    line["ONHAND"] = row.GetElement(3).Raw().lVal;
    line["REORDER"] = row.GetElement(4).Raw().lVal;
    std::printf("%s\n", line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  settings::ToolCommandLine line("partdb", kUsage);
  std::vector<std::string> args;
  bool sample = false;
  line.app().add_flag("--sample", sample);
  line.app().add_option("words", args);
  if (std::optional<int> done = line.Parse(argc, argv, std::cout, std::cerr)) return *done;
  if (args.size() == 1 && args[0] == "help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (sample && !(args.size() == 1 && args[0] == "create")) return line.Refuse("--sample goes with create only", std::cerr);
  try {
    if (args.size() == 1 && args[0] == "create") return Create(sample);
    if (args.size() == 1 && args[0] == "list") return List();
    if (args.size() == 1 && args[0] == "path") {
      std::printf("%s\n", TablePath(PartDbPath()).c_str());
      return 0;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "partdb: %s\n", e.what());
    return 1;
  }
  std::fputs(kUsage, stderr);
  return 2;
}
