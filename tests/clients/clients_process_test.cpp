// Keldrin's and Quorvel's windows end to end: each window in a process of its own (client_driver,
// offscreen), the part server started by COM for the first client that connects, every test on a
// machine of its own. The windows are driven through their design names; the texts of their
// message boxes are read as shown.
//
// Whether a client reloaded its grid is observed through a marker: the test writes a text into a
// cell of a part row that the change does not touch. A reload (RefreshGrid) rewrites every shown
// cell of every part row, so a marker still there after the client showed the change proves the
// change reached that client through the event's own arrays, without a GetAll.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/activation/testing/isolated_machine.h"
#include "tests/clients/client_machine.h"

namespace {

using activation::testing::ClientProcess;
using activation::testing::Display;
using activation::testing::IsolatedMachine;
using activation::testing::Outcome;
using clientstest::ClientMachine;

constexpr const char* kAdminHeadings = "Part # | Description | Unit Price | On Hand | Reorder";
constexpr const char* kStockHeadings = "Part # | Description | Unit Price | On Hand";

std::string AdminGrid(const std::vector<std::string>& rows) {
  std::string out = kAdminHeadings;
  for (const std::string& row : rows) out += " / " + row;
  return out;
}

std::string StockGrid(const std::vector<std::string>& rows) {
  std::string out = kStockHeadings;
  for (const std::string& row : rows) out += " / " + row;
  return out;
}

const std::vector<std::string> kAdminRows = {"A-1 | Nut | 0.25 | 7 | 100", "B-2 | Bolt | 12.5 | 25 | 5",
                                             "C-3 | Pin | 1 | 2 | 3"};
const std::vector<std::string> kStockRows = {"A-1 | Nut | 0.25 | 7", "B-2 | Bolt | 12.5 | 25", "C-3 | Pin | 1 | 2"};

class ClientsProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(machine_.Prepare(clientstest::ThreeParts()), ""); }

  // Connects a client and checks that it shows the table.
  void Connect(ClientProcess& client) {
    ASSERT_EQ(client.Ask("do click btnConnect"), "done") << Errors(client);
    ASSERT_EQ(client.Ask("connected"), "yes");
  }

  // Fills the Part Properties dialog that command opens (after selecting row, when not 0) with
  // texts (empty ones are left as they are) and confirms it with Enter.
  void ThroughDialog(ClientProcess& admin, const std::string& command, int row, const std::vector<std::string>& texts) {
    if (row > 0) {
      ASSERT_EQ(admin.Ask("row " + std::to_string(row)), "ok");
    }
    ASSERT_EQ(admin.Ask("do menu " + command), "modal form Part Properties") << Errors(admin);
    const char* const edits[] = {"ecPartNumber", "ecDescription", "ecUnitPrice", "ecOnHand", "ecReorder"};
    for (size_t i = 0; i < texts.size(); ++i) {
      if (!texts[i].empty()) {
        ASSERT_EQ(admin.Ask(std::string("set ") + edits[i] + " " + texts[i]), "ok");
      }
    }
    ASSERT_EQ(admin.Ask("do key Return"), "done");
    ASSERT_EQ(admin.Ask("wait"), "done");
  }

  // Chooses Use Part... on row and answers the prompt with quantity.
  std::string UsePart(ClientProcess& stock, int row, const std::string& quantity) {
    EXPECT_EQ(stock.Ask("row " + std::to_string(row)), "ok");
    EXPECT_EQ(stock.Ask("do menu UsrPart1"), "modal form Use Part") << Errors(stock);
    EXPECT_EQ(stock.Ask("set ecValue " + quantity), "ok");
    EXPECT_EQ(stock.Ask("do key Return"), "done");
    return stock.Ask("wait");
  }

  std::string Errors(const ClientProcess& client) { return machine_.Machine().ErrorsOf(client.pid()); }

  ClientMachine machine_;
};

TEST_F(ClientsProcessTest, TwoClientsShareOneServerObjectAndEachSeesTheOthersChanges) {
  ClientProcess admin = machine_.Admin();
  ClientProcess stock = machine_.Stock();
  Connect(admin);
  ASSERT_EQ(machine_.Servers().size(), 1u) << "the first Connect had COM start the part server";
  Connect(stock);
  EXPECT_EQ(machine_.Servers().size(), 1u) << "the second client attached to the running object";
  EXPECT_EQ(admin.Ask("grid"), AdminGrid(kAdminRows));
  EXPECT_EQ(stock.Ask("grid"), StockGrid(kStockRows));

  ThroughDialog(admin, "InsertPart1", 0, {"D-4", "Washer", "0.05", "500", "50"});
  EXPECT_EQ(stock.Ask("waitcell 0 4 D-4"), "ok") << stock.Ask("grid");
  EXPECT_EQ(stock.Ask("grid"), StockGrid({kStockRows[0], kStockRows[1], kStockRows[2], "D-4 | Washer | 0.05 | 500"}));

  EXPECT_EQ(UsePart(stock, 4, "20"), "done");
  EXPECT_EQ(admin.Ask("waitcell 3 4 480"), "ok") << admin.Ask("grid");
  EXPECT_EQ(admin.Ask("grid"),
            AdminGrid({kAdminRows[0], kAdminRows[1], kAdminRows[2], "D-4 | Washer | 0.05 | 480 | 50"}));
  EXPECT_EQ(stock.Ask("waitcell 3 4 480"), "ok") << "the changing client sees its change through the event too";
}

TEST_F(ClientsProcessTest, APriceChangeRewritesItsRowInEveryClientWithoutAReload) {
  ClientProcess admin = machine_.Admin();
  ClientProcess other = machine_.Admin();
  ClientProcess stock = machine_.Stock();
  Connect(admin);
  Connect(other);
  Connect(stock);
  for (ClientProcess* client : {&admin, &other, &stock}) ASSERT_EQ(client->Ask("cell 1 1 marked"), "ok");

  ThroughDialog(admin, "EditPart1", 2, {"", "", "13.75"});
  for (ClientProcess* client : {&admin, &other, &stock}) EXPECT_EQ(client->Ask("waitcell 2 2 13.75"), "ok");
  const std::string adminGrid =
      AdminGrid({"A-1 | marked | 0.25 | 7 | 100", "B-2 | Bolt | 13.75 | 25 | 5", kAdminRows[2]});
  EXPECT_EQ(admin.Ask("grid"), adminGrid);
  EXPECT_EQ(other.Ask("grid"), adminGrid);
  EXPECT_EQ(stock.Ask("grid"), StockGrid({"A-1 | marked | 0.25 | 7", "B-2 | Bolt | 13.75 | 25", kStockRows[2]}))
      << "the stock client skips the reorder value of the event";
}

TEST_F(ClientsProcessTest, ARenamedPartKeepsItsRowAndPlaceInEveryClient) {
  ClientProcess admin = machine_.Admin();
  ClientProcess stock = machine_.Stock();
  Connect(admin);
  Connect(stock);
  ASSERT_EQ(stock.Ask("cell 1 3 marked"), "ok");
  ThroughDialog(admin, "EditPart1", 2, {"Z-9", "Big bolt"});
  EXPECT_EQ(stock.Ask("waitcell 0 2 Z-9"), "ok") << stock.Ask("grid");
  EXPECT_EQ(stock.Ask("grid"), StockGrid({kStockRows[0], "Z-9 | Big bolt | 12.5 | 25", "C-3 | marked | 1 | 2"}));
  EXPECT_EQ(admin.Ask("grid"), AdminGrid({kAdminRows[0], "Z-9 | Big bolt | 12.5 | 25 | 5", kAdminRows[2]}));
}

// The admin user edits a part while the stock client relieves stock of it: OK with a new
// description must leave the stock client's quantity in place.
TEST_F(ClientsProcessTest, AnEditLeavesTheStockChangesMadeWhileItsDialogWasOpen) {
  ClientProcess admin = machine_.Admin();
  ClientProcess stock = machine_.Stock();
  Connect(admin);
  Connect(stock);
  ASSERT_EQ(admin.Ask("row 2"), "ok");
  ASSERT_EQ(admin.Ask("do menu EditPart1"), "modal form Part Properties") << Errors(admin);
  EXPECT_EQ(UsePart(stock, 2, "10"), "done");
  EXPECT_EQ(admin.Ask("waitcell 3 2 15"), "ok") << "the change reached the admin window while its dialog is open";
  EXPECT_EQ(admin.Ask("get ecOnHand"), "25") << "the dialog still shows what it opened with";
  ASSERT_EQ(admin.Ask("set ecDescription Hex bolt"), "ok");
  ASSERT_EQ(admin.Ask("do key Return"), "done");
  ASSERT_EQ(admin.Ask("wait"), "done");
  EXPECT_EQ(stock.Ask("waitcell 1 2 Hex bolt"), "ok") << stock.Ask("grid");
  EXPECT_EQ(stock.Ask("grid"), StockGrid({kStockRows[0], "B-2 | Hex bolt | 12.5 | 15", kStockRows[2]}));
  EXPECT_EQ(admin.Ask("grid"), AdminGrid({kAdminRows[0], "B-2 | Hex bolt | 12.5 | 15 | 5", kAdminRows[2]}));
  const Outcome stored = machine_.Automate({"--new", "Vantoro.PartServer", "GetPart", "\"B-2\"", "[3]"});
  ASSERT_EQ(stored.exitCode, 0) << stored.err;
  EXPECT_EQ(stored.out, "[15]\n");
}

TEST_F(ClientsProcessTest, UsePartRewritesOnlyTheOnHandCellInEveryClient) {
  ClientProcess admin = machine_.Admin();
  ClientProcess stock = machine_.Stock();
  Connect(admin);
  Connect(stock);
  // In the part's own row: the event names only fnOnHand, so every other cell keeps its text.
  ASSERT_EQ(admin.Ask("cell 1 1 marked"), "ok");
  ASSERT_EQ(admin.Ask("cell 4 1 marked"), "ok");
  ASSERT_EQ(stock.Ask("cell 2 1 marked"), "ok");
  EXPECT_EQ(UsePart(stock, 1, "2"), "done");
  EXPECT_EQ(admin.Ask("waitcell 3 1 5"), "ok") << admin.Ask("grid");
  EXPECT_EQ(admin.Ask("grid"), AdminGrid({"A-1 | marked | 0.25 | 5 | marked", kAdminRows[1], kAdminRows[2]}));
  EXPECT_EQ(stock.Ask("grid"), StockGrid({"A-1 | Nut | marked | 5", kStockRows[1], kStockRows[2]}));
}

TEST_F(ClientsProcessTest, TheStockClientShowsTheServersRefusalsWithTheirExactTexts) {
  ClientProcess stock = machine_.Stock();
  Connect(stock);
  struct Row {
    const char* name;
    int row;
    const char* quantity;
    const char* shown;
  } rows[] = {
      // The heading "Part #" is sent as the part number; the shown refusal ends in "#".
      {"heading row", 0, "1", "modal box Unknown part number Part #"},
      {"more than on hand", 1, "8", "modal box You requested 8 of part A-1.  That part currently has an onhand quantity of 7."},
      {"letters", 1, "abc", "modal box 'abc' is not a valid integer value."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(UsePart(stock, row.row, row.quantity), row.shown);
    EXPECT_EQ(stock.Ask("box"), std::string(row.shown).substr(6));
    EXPECT_EQ(stock.Ask("wait"), "done");
    EXPECT_EQ(stock.Ask("grid"), StockGrid(kStockRows));
  }
}

TEST_F(ClientsProcessTest, ThePartPropertiesDialogTakesItsKeysLimitsAndNumbers) {
  ClientProcess admin = machine_.Admin();
  Connect(admin);
  // Esc and the close box cancel: nothing is sent, nothing changes.
  for (const char* cancel : {"do key Escape", "do close"}) {
    SCOPED_TRACE(cancel);
    ASSERT_EQ(admin.Ask("do menu InsertPart1"), "modal form Part Properties");
    ASSERT_EQ(admin.Ask("set ecPartNumber X-1"), "ok");
    EXPECT_EQ(admin.Ask(cancel), "done");
    EXPECT_EQ(admin.Ask("wait"), "done");
    EXPECT_EQ(admin.Ask("grid"), AdminGrid(kAdminRows));
  }

  ASSERT_EQ(admin.Ask("do menu InsertPart1"), "modal form Part Properties");
  EXPECT_EQ(admin.Ask("focus"), "ecPartNumber");
  // Typing stops where the table's columns end: 12 characters of part number, 25 of description.
  EXPECT_EQ(admin.Ask("do type PN-0123456789-extra"), "done");
  EXPECT_EQ(admin.Ask("get ecPartNumber"), "PN-012345678");
  EXPECT_EQ(admin.Ask("do key Tab"), "done");
  EXPECT_EQ(admin.Ask("focus"), "ecDescription");
  EXPECT_EQ(admin.Ask("do type Stainless steel hex socket cap screw"), "done");
  EXPECT_EQ(admin.Ask("get ecDescription"), "Stainless steel hex socke");

  // Refused numbers: the message, the dialog still open with the focus on the edit that failed.
  struct Refusal {
    const char* edit;
    const char* text;
    const char* shown;
  } refusals[] = {
      {"ecUnitPrice", "1,5", "modal box '1,5' is not a valid floating point value."},
      {"ecOnHand", "abc", "modal box 'abc' is not a valid integer value."},
      {"ecOnHand", "40 ", "modal box '40 ' is not a valid integer value."},
      {"ecReorder", "", "modal box '' is not a valid integer value."},
  };
  ASSERT_EQ(admin.Ask("set ecUnitPrice 2.5"), "ok");
  ASSERT_EQ(admin.Ask("set ecOnHand 40"), "ok");
  ASSERT_EQ(admin.Ask("set ecReorder 10"), "ok");
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.shown);
    const std::string kept = admin.Ask(std::string("get ") + refusal.edit);
    ASSERT_EQ(admin.Ask(std::string("set ") + refusal.edit + " " + refusal.text), "ok");
    EXPECT_EQ(admin.Ask("do key Return"), refusal.shown);
    EXPECT_EQ(admin.Ask("box"), std::string(refusal.shown).substr(6));
    EXPECT_EQ(admin.Ask("modal"), "form Part Properties");
    EXPECT_EQ(admin.Ask("focus"), refusal.edit);
    ASSERT_EQ(admin.Ask(std::string("set ") + refusal.edit + " " + kept), "ok");
    EXPECT_EQ(admin.Ask("grid"), AdminGrid(kAdminRows)) << "nothing was sent";
  }
  // Accepted numbers with blanks where they are allowed.
  ASSERT_EQ(admin.Ask("set ecUnitPrice  2.5 "), "ok");
  ASSERT_EQ(admin.Ask("set ecOnHand    40"), "ok");
  EXPECT_EQ(admin.Ask("do key Return"), "done");
  EXPECT_EQ(admin.Ask("wait"), "done");
  // The reload of the OnAdd event shows what the table holds: what the dialog showed.
  EXPECT_EQ(admin.Ask("grid"), AdminGrid({kAdminRows[0], kAdminRows[1], kAdminRows[2],
                                          "PN-012345678 | Stainless steel hex socke | 2.5 | 40 | 10"}));
}

TEST_F(ClientsProcessTest, EditOnAPartDeletedMeanwhileShowsTheVariantMessageAndNoDialog) {
  ClientProcess admin = machine_.Admin();
  Connect(admin);
  // Deleted through an object of its own, whose events reach no client: the window still shows
  // the part.
  const Outcome deleted = machine_.Automate({"--new", "Vantoro.PartServer", "DeletePart", "\"B-2\""});
  ASSERT_EQ(deleted.exitCode, 0) << deleted.err;
  ASSERT_EQ(admin.Ask("row 2"), "ok");
  EXPECT_EQ(admin.Ask("do menu EditPart1"), "modal box Variant is not an array.");
  EXPECT_EQ(admin.Ask("box"), "box Variant is not an array.");
  EXPECT_EQ(admin.Ask("wait"), "done") << "no dialog follows";
  EXPECT_EQ(admin.Ask("grid"), AdminGrid(kAdminRows));
}

TEST_F(ClientsProcessTest, ASecondConnectOnlyReloads) {
  ClientProcess admin = machine_.Admin();
  Connect(admin);
  const Outcome added = machine_.Automate(
      {"--new", "Vantoro.PartServer", "AddPart", "[0, 1, 2, 3, 4]", "[\"D-4\", \"Washer\", 0.05, 500, 50]"});
  ASSERT_EQ(added.exitCode, 0) << added.err;
  EXPECT_EQ(admin.Ask("grid"), AdminGrid(kAdminRows)) << "a part added through another object sends this client nothing";
  // A machine that does not exist: a Connect that connected anew would fail on it.
  ASSERT_EQ(admin.Ask("set ecServer no-such-machine.invalid"), "ok");
  EXPECT_EQ(admin.Ask("do click btnConnect"), "done");
  EXPECT_EQ(admin.Ask("grid"), AdminGrid({kAdminRows[0], kAdminRows[1], kAdminRows[2], "D-4 | Washer | 0.05 | 500 | 50"}));
  EXPECT_EQ(machine_.Servers().size(), 1u);
}

TEST_F(ClientsProcessTest, InsertBeforeAnyConnectConnectsAndFillsTheGridThroughOnAdd) {
  ClientProcess admin = machine_.Admin();
  EXPECT_EQ(admin.Ask("grid"), "") << "one empty cell";
  EXPECT_TRUE(machine_.Servers().empty());
  ThroughDialog(admin, "InsertPart1", 0, {"D-4", "Washer", "0.05", "500", "50"});
  EXPECT_EQ(admin.Ask("connected"), "yes");
  EXPECT_EQ(machine_.Servers().size(), 1u);
  EXPECT_EQ(admin.Ask("grid"), AdminGrid({kAdminRows[0], kAdminRows[1], kAdminRows[2], "D-4 | Washer | 0.05 | 500 | 50"}));
}

TEST_F(ClientsProcessTest, ClosingTheWindowEndsTheProgramAndTheServerLetsGo) {
  ClientProcess admin = machine_.Admin();
  ClientProcess stock = machine_.Stock();
  Connect(admin);
  Connect(stock);
  const std::vector<pid_t> servers = machine_.Servers();
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(admin.Ask("quit"), "ok");
  EXPECT_EQ(machine_.Machine().WaitExit(admin.pid()), 0);
  EXPECT_TRUE(IsolatedMachine::Alive(servers[0])) << "the stock client still holds the object";
  stock.CloseInput();  // the driver closes the window at the end of its input
  EXPECT_EQ(machine_.Machine().WaitExit(stock.pid()), 0);
  EXPECT_TRUE(machine_.Machine().WaitExit(servers[0]).has_value())
      << "a server started by COM ends when its last client has let go";
}

// The programs themselves (not the driver): each starts with its window and without connecting,
// so no part server is started for it, and it keeps running until its window is closed.
TEST_F(ClientsProcessTest, TheProgramsStartUnconnected) {
  for (const char* program : {"keldrin", "quorvel"}) {
    SCOPED_TRACE(program);
    const pid_t pid = machine_.Machine().Start({IsolatedMachine::BuildProgram(program)}, Display::kOffscreen);
    EXPECT_FALSE(machine_.Machine().WaitExit(pid, 2000).has_value()) << machine_.Machine().ErrorsOf(pid);
    EXPECT_TRUE(machine_.Servers().empty()) << "the program connected by itself";
    machine_.Machine().Kill(pid);
  }
}

}  // namespace

// The part server killed under both clients: the next call of each fails once with the server's
// loss, the component lets go of the dead object, and Connect (or any command) reaches a new
// server without restarting the clients.
TEST_F(ClientsProcessTest, AfterThePartServerIsKilledTheNextConnectReachesANewOne) {
  ClientProcess admin = machine_.Admin();
  ClientProcess stock = machine_.Stock();
  Connect(admin);
  Connect(stock);
  const std::vector<pid_t> servers = machine_.Servers();
  ASSERT_EQ(servers.size(), 1u);
  machine_.Machine().Kill(servers[0]);
  ASSERT_TRUE(machine_.Machine().WaitExit(servers[0]).has_value());

  // Connect while still connected only reloads: that reload finds the server gone.
  const std::string failed = admin.Ask("do click btnConnect");
  EXPECT_EQ(failed.rfind("modal box ", 0), 0u) << failed;
  EXPECT_EQ(admin.Ask("box").rfind("box ", 0), 0u);
  EXPECT_EQ(admin.Ask("wait"), "done");
  EXPECT_EQ(admin.Ask("connected"), "no") << "the admin client kept the dead object";
  EXPECT_EQ(admin.Ask("status"), "Disconnected");
  Connect(admin);
  const std::vector<pid_t> now = machine_.Servers();
  ASSERT_EQ(now.size(), 1u) << "Connect had COM start a new part server";
  EXPECT_NE(now[0], servers[0]);
  EXPECT_EQ(admin.Ask("grid"), AdminGrid(kAdminRows));
  EXPECT_EQ(admin.Ask("status"), "Connected to this computer");

  // The stock client's first command after the loss fails the same way; its next one reaches
  // the new server, which the admin client sees change.
  EXPECT_EQ(stock.Ask("row 1"), "ok");
  const std::string refused = stock.Ask("do menu UsrPart1");
  EXPECT_EQ(refused, "modal form Use Part") << Errors(stock);
  EXPECT_EQ(stock.Ask("set ecValue 1"), "ok");
  // The failure is shown once the prompt has gone, as the error display does.
  stock.Ask("do key Return");
  EXPECT_EQ(stock.Ask("wait").rfind("modal box ", 0), 0u);
  EXPECT_EQ(stock.Ask("box").rfind("box ", 0), 0u);
  EXPECT_EQ(stock.Ask("wait"), "done");
  EXPECT_EQ(stock.Ask("connected"), "no");
  EXPECT_EQ(UsePart(stock, 1, "2"), "done");
  EXPECT_EQ(stock.Ask("connected"), "yes");
  EXPECT_EQ(machine_.Servers(), now) << "the stock client attached to the running server";
  EXPECT_EQ(admin.Ask("waitcell 3 1 5"), "ok") << admin.Ask("grid");
}
