// The movements through the real program: a client of the first interface and one of the second
// on one running server, and a server killed while it changes stock, after which parts and
// journal still agree. Each test runs build/bin/vantoro, started by COM, under a machine of its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "contract/Vantoro_TLB.h"
#include "platform/activation/testing/isolated_machine.h"
#include "platform/com/guid.h"
#include "platform/com/hresult.h"
#include "server/store/DataModule.h"
#include "server/store/Movements.h"
#include "server/store/testing/store_test_support.h"

namespace {

using activation::testing::Display;
using activation::testing::IsolatedMachine;
using storetest::AllFields;
using storetest::FieldArray;
using storetest::VariantArray;

std::string Vantoro() { return std::filesystem::weakly_canonical(IsolatedMachine::BuildProgram("vantoro")).string(); }
std::string Client() { return IsolatedMachine::TestProgram("vantoro_test_client"); }
const std::string kOk = HResultHex(S_OK);

class MovementsProcessTest : public ::testing::Test {
 protected:
  // A parts table holding P1 with 1000 on hand, named by the machine's settings; the server is
  // registered, so the first client's activation starts it.
  void SetUp() override {
    ASSERT_FALSE(machine_.root().empty());
    dir_ = machine_.root() + "/parts";
    std::filesystem::create_directories(dir_);
    {
      TDatabase db;
      db.SetDatabaseName("PartDB");
      db.SetParam("PATH", dir_);
      db.Open();
      TTable table;
      table.SetDatabase(&db);
      table.SetTableName("Parts.dbf");
      table.CreateTable(TPartDM::TableDefinition());
    }
    {
      TPartDM store(dir_);
      store.AddPart(AllFields(), VariantArray({OleVariant("P1"), OleVariant("bearing"), OleVariant(3.45),
                                               OleVariant(int32_t{1000}), OleVariant(int32_t{20})}));
    }
    ASSERT_TRUE(machine_.WriteConfigFile("vantoro/vantoro.conf", "[PartDB]\nPATH=" + dir_ + "\n"));
    ASSERT_EQ(machine_.Run({Vantoro(), "/regserver"}, Display::kNone).exitCode, 0);
  }

  // Opens the files as a restarted server would and checks that the journal explains the stock:
  // every ONHAND movement of P1 starts where the one before it ended, and the last one ends at
  // the count P1 has. The movements counted.
  size_t ExpectConsistent() {
    TPartDM store(dir_);
    TStockMovements journal(store);
    std::vector<TMovement> all = journal.History("P1", 0);
    std::string last;
    size_t onHandMovements = 0;
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      if (it->Field != "ONHAND") continue;
      ++onHandMovements;
      if (it->Kind != "ADD" && !last.empty()) {
        EXPECT_EQ(it->OldValue, last) << "movement " << it->Id;
      }
      last = it->NewValue;
    }
    OleVariant onHand = store.GetPart("P1", FieldArray({fnOnHand}));
    EXPECT_EQ(std::to_string(onHand.GetElement(0).AsInteger()), last.empty() ? "1000" : last);
    return onHandMovements;
  }

  IsolatedMachine machine_{IsolatedMachine::kSeparate};
  std::string dir_;
};

// A client written for the first interface (its IID, its vtable, its DISPIDs by name) and a client
// of the second work side by side on one server; the first one's changes are movements too.
TEST_F(MovementsProcessTest, OldAndNewClientsShareOneServer) {
  auto old = machine_.Converse({Client(), GuidToString(CLSID_PartServer)});
  ASSERT_EQ(old.Ask("create"), "ok 0") << machine_.ErrorsOf(old.pid());
  auto fresh = machine_.Converse({Client(), GuidToString(CLSID_PartServer)});
  ASSERT_EQ(fresh.Ask("create"), "ok 0") << machine_.ErrorsOf(fresh.pid());
  ASSERT_EQ(machine_.ProcessesOf(Vantoro()).size(), 1u);

  EXPECT_EQ(old.Ask("count 0"), "ok 1");
  EXPECT_EQ(old.Ask("use 0 P1 40"), "ok " + kOk);
  EXPECT_EQ(old.Ask("latebound-use 0 P1 10"), "ok 6 " + kOk) << "UsePart keeps DISPID 6";
  EXPECT_EQ(fresh.Ask("receive 0 P1 25"), "ok " + kOk);
  EXPECT_NE(fresh.Ask("receive 0 P1 0"), "ok " + kOk) << "a receipt of nothing is refused";
  EXPECT_EQ(fresh.Ask("history 0 P1"), "ok 3") << "the three changes, whichever interface made them";
  EXPECT_EQ(old.Ask("release 0"), "ok");
  EXPECT_EQ(fresh.Ask("release 0"), "ok");
  old.CloseInput();
  fresh.CloseInput();
  EXPECT_EQ(machine_.WaitExit(old.pid()), 0);
  EXPECT_EQ(machine_.WaitExit(fresh.pid()), 0);
  for (pid_t server : machine_.ProcessesOf(Vantoro())) machine_.WaitExit(server);
  EXPECT_EQ(ExpectConsistent(), 3u);
  TPartDM store(dir_);
  EXPECT_EQ(store.GetPart("P1", FieldArray({fnOnHand})).GetElement(0).AsInteger(), 975);
}

// The server is killed while a client keeps changing the stock, at a different moment each
// round; after each kill the table and the journal agree, and the next server goes on from there.
TEST_F(MovementsProcessTest, AServerKilledWhileChangingStockLeavesPartsAndJournalConsistent) {
  size_t movements = 0;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto client = machine_.Converse({Client(), GuidToString(CLSID_PartServer)});
    ASSERT_EQ(client.Ask("create"), "ok 0") << machine_.ErrorsOf(client.pid());
    const std::vector<pid_t> servers = machine_.ProcessesOf(Vantoro());
    ASSERT_EQ(servers.size(), 1u);
    // A burst of changes, then the kill after a number of answers that differs per round, while
    // the rest of the burst is still being served.
    const int burst = 60;
    for (int k = 0; k < burst; ++k) client.Send(k % 2 ? "use 0 P1 2" : "receive 0 P1 3");
    const int answers = 5 + round * 11;
    for (int k = 0; k < answers; ++k) ASSERT_EQ(client.Receive(), "ok " + kOk) << "answer " << k;
    machine_.Kill(servers[0]);
    client.Kill();
    const size_t now = ExpectConsistent();
    EXPECT_GE(now, movements + answers) << "every answered change is in the journal";
    movements = now;
  }
}

// partdb finds the running server's object and imports through it (so its clients hear of it),
// and writes straight into the table when no server runs.
TEST_F(MovementsProcessTest, PartdbImportsThroughTheRunningServerAndStraightWithoutOne) {
  const std::string partdb = std::filesystem::weakly_canonical(IsolatedMachine::BuildProgram("partdb")).string();
  const std::string file = machine_.root() + "/in.csv";
  std::ofstream(file) << "PARTNO,ONHAND\r\nP1,990\r\nP2,4\r\n";
  auto client = machine_.Converse({Client(), GuidToString(CLSID_PartServer)});
  ASSERT_EQ(client.Ask("create"), "ok 0") << machine_.ErrorsOf(client.pid());
  const std::vector<pid_t> servers = machine_.ProcessesOf(Vantoro());
  ASSERT_EQ(servers.size(), 1u);
  auto through = machine_.Run({partdb, "import", file}, Display::kNone);
  EXPECT_EQ(through.exitCode, 0) << through.err;
  EXPECT_EQ(through.out, file + ": 2 rows imported through the running part server\n");
  EXPECT_EQ(client.Ask("count 0"), "ok 2");
  EXPECT_EQ(client.Ask("release 0"), "ok");
  client.CloseInput();
  EXPECT_EQ(machine_.WaitExit(client.pid()), 0);
  EXPECT_TRUE(machine_.WaitExit(servers[0])) << "the server COM started ends with its last object";

  std::ofstream(file) << "PARTNO,ONHAND\r\nP1,980\r\n";
  auto straight = machine_.Run({partdb, "import", file}, Display::kNone);
  EXPECT_EQ(straight.exitCode, 0) << straight.err;
  EXPECT_EQ(straight.out, file + ": 1 row imported into " + dir_ + "/Parts.dbf\n");
  EXPECT_EQ(machine_.ProcessesOf(Vantoro()), std::vector<pid_t>{}) << "no server was started for it";
  EXPECT_EQ(ExpectConsistent(), 2u);
}

}  // namespace
