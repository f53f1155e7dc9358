#include "tests/clients/client_machine.h"

#include <exception>
#include <filesystem>

#include "platform/automation/ole_variant.h"
#include "platform/db/database.h"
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

std::string ClientMachine::Vantoro() {
  return std::filesystem::weakly_canonical(IsolatedMachine::BuildProgram("vantoro")).string();
}

std::string ClientMachine::Driver() { return IsolatedMachine::TestProgram("client_driver"); }

std::string ClientMachine::Prepare(const std::vector<Part>& parts) {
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
    // The server's own store writes the rows, so they are exactly what the server reads.
    TPartDM store(dir);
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
  if (!machine_.WriteConfigFile("vantoro/vantoro.conf", "[PartDB]\nPATH=" + dir + "\n"))
    return "cannot write the settings file";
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
