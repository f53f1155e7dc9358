/*
 * Builds the parts table a test asks for and points a part server at it. Prepare and
 * PrepareGenerated both let TTable lay down an empty Parts.dbf from the server's own table
 * definition and then fill it, one through the server's store, the other by writing the file's
 * bytes. Both end in UseTable, which writes the settings and registers the server, so one of them
 * has to succeed before a client connects. Failures come back as text, with exceptions from the
 * table work turned into such text.
 */
#include "tests/clients/client_machine.h"

#include <exception>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/automation/ole_variant.h"
#include "platform/db/database.h"
#include "platform/db/dbf_format.h"
#include "platform/db/table.h"
#include "server/store/DataModule.h"

namespace clientstest {

using activation::testing::Display;
using activation::testing::IsolatedMachine;
using activation::testing::Outcome;

std::vector<Part> ThreeParts() {
  return {{"A-1", "Nut", 0.25, 7, 100}, {"B-2", "Bolt", 12.5, 25, 5}, {"C-3", "Pin", 1, 2, 3}};
}

ClientMachine::ClientMachine() = default;

// Registration and Servers() both use this resolved path, so processes are looked up under the
// path that was registered.
std::string ClientMachine::Vantoro() {
  return std::filesystem::weakly_canonical(IsolatedMachine::BuildProgram("vantoro")).string();
}

std::string ClientMachine::Driver() { return IsolatedMachine::TestProgram("client_driver"); }

std::string ClientMachine::Prepare(const std::vector<Part>& parts) {
  const std::string dir = machine_.root() + "/parts";
  try {
    std::filesystem::create_directories(dir);
    {
      // The scope ends before the store opens the same directory, and the table, declared last, is
      // destroyed before the database it points to.
      TDatabase db;
      db.SetDatabaseName("PartDB");
      db.SetParam("PATH", dir);
      db.Open();
      TTable table;
      table.SetDatabase(&db);
      table.SetTableName("Parts.dbf");
      table.CreateTable(TPartDM::TableDefinition());
    }
    // The server's own store writes the rows, so they are exactly what the server reads.
    TPartDM store(dir);
    // Both bounds are inclusive: five field numbers, 0 to 4, each naming the value at the same
    // position in the array built per part. The list is the same for every part.
    OleVariant fields = OleVariant::CreateArray(0, 4, VT_I4);
    for (LONG i = 0; i <= 4; ++i) fields.PutElement(i, OleVariant(static_cast<int32_t>(i)));
    for (const Part& part : parts) {
      OleVariant values = OleVariant::CreateArray(0, 4, VT_VARIANT);
      values.PutElement(0, OleVariant(part.number));
      values.PutElement(1, OleVariant(part.description));
      values.PutElement(2, OleVariant(part.unitPrice));
      values.PutElement(3, OleVariant(part.onHand));
      values.PutElement(4, OleVariant(part.reorder));
      store.AddPart(fields, values);
    }
  } catch (const std::exception& failure) {
    return std::string("cannot write the parts table: ") + failure.what();
  }
  return UseTable(dir);
}

std::string ClientMachine::PrepareGenerated(int rows) {
  const std::string dir = machine_.root() + "/parts";
  try {
    std::filesystem::create_directories(dir);
    {
      TDatabase db;
      db.SetDatabaseName("PartDB");
      db.SetParam("PATH", dir);
      db.Open();
      TTable table;
      table.SetDatabase(&db);
      table.SetTableName("Parts.dbf");
      table.CreateTable(TPartDM::TableDefinition());
    }
    // The store's header of an empty table, its record count raised, and the records after it.
    std::vector<uint8_t> file;
    {
      std::ifstream in(dir + "/Parts.dbf", std::ios::binary);
      file.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    auto header = dbf::ParseHeader(file);
    if (!header) return "cannot read the empty parts table's header";
    std::vector<std::pair<size_t, bool>> widths;  // width, right-aligned (a number)
    for (const dbf::Column& column : header.value().columns)
      widths.emplace_back(static_cast<size_t>(column.width), column.type == 'N');
    // The record loop indexes widths 0 to 4, so any other layout has to stop here.
    if (widths.size() != 5) return "the parts table does not have five fields";
    header.value().fixed.recordCount = static_cast<uint32_t>(rows);
    std::vector<uint8_t> bytes = dbf::SerializeHeader(header.value());
    // Room for the header, the records and the single end-of-file byte.
    bytes.reserve(bytes.size() + static_cast<size_t>(rows) * header.value().fixed.recordLength + 1);
    // Makes every cell exactly as wide as its column, since records have no separators. With width
    // 5, the number 42 becomes three blanks and 42, while text gets its blanks behind; longer text
    // loses its end. The min keeps the unsigned subtraction from wrapping.
    auto put = [&bytes](const std::string& text, std::pair<size_t, bool> width) {
      const std::string pad(width.first - std::min(width.first, text.size()), ' ');
      const std::string cut = text.substr(0, width.first);
      const std::string cell = width.second ? pad + cut : cut + pad;
      bytes.insert(bytes.end(), cell.begin(), cell.end());
    };
    for (int i = 0; i < rows; ++i) {
      // In a dBASE file each record starts with a flag byte; a blank marks it as not deleted.
      bytes.push_back(' ');
      put("P" + std::to_string(i), widths[0]);
      put("Part number " + std::to_string(i), widths[1]);
      // Row 1234 gets price 234.2500 and 234 on hand.
      put(std::to_string(i % 1000) + ".2500", widths[2]);
      put(std::to_string(i % 500), widths[3]);
      put("10", widths[4]);
    }
    bytes.push_back(dbf::kEndOfFile);
    std::ofstream(dir + "/Parts.dbf", std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  } catch (const std::exception& failure) {
    return std::string("cannot write the parts table: ") + failure.what();
  }
  return UseTable(dir);
}

std::string ClientMachine::UseTable(const std::string& dir) {
  if (!machine_.WriteConfigFile("vantoro/vantoro.conf", "[PartDB]\nPATH=" + dir + "\n"))
    return "cannot write the settings file";
  // The exit code counts only if the program exited by itself, hence both checks.
  const Outcome registered = machine_.Run({Vantoro(), "/regserver"}, Display::kNone);
  if (!registered.exited || registered.exitCode != 0)
    return "vantoro /regserver failed (" + std::to_string(registered.exitCode) + "): " + registered.err;
  return "";
}

Outcome ClientMachine::Automate(const std::vector<std::string>& args) {
  std::vector<std::string> argv{IsolatedMachine::BuildProgram("automate")};
  argv.insert(argv.end(), args.begin(), args.end());
  return machine_.Run(argv, Display::kNone);
}

}  // namespace clientstest
