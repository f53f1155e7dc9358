// The movement journal over a real table: what opening it repairs after a change that was cut
// off between its movements and the part, and what it leaves alone.
#include "server/store/Movements.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>

#include "contract/Vantoro_TLB.h"
#include "server/store/testing/store_test_support.h"

namespace {

using storetest::AllFields;
using storetest::Describe;
using storetest::FieldArray;
using storetest::VariantArray;

OleVariant PartValues(const std::string& number, int32_t onHand) {
  return VariantArray({OleVariant(number), OleVariant("desc"), OleVariant(1.5), OleVariant(onHand),
                       OleVariant(int32_t{2})});
}

class MovementsTest : public ::testing::Test {
 public:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("movements-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    TDatabase db;
    db.SetDatabaseName("PartDB");
    db.SetDriverName("STANDARD");
    db.SetParam("PATH", dir_.string());
    db.Open();
    TTable table;
    table.SetDatabase(&db);
    table.SetTableName("Parts.dbf");
    table.CreateTable(TPartDM::TableDefinition());
    Reopen();
  }
  void TearDown() override {
    journal_.reset();
    store_.reset();
    std::filesystem::remove_all(dir_);
  }

  // A new store and journal over the same files, as a restarted server opens them.
  void Reopen() {
    journal_.reset();
    store_.reset();
    store_ = std::make_unique<TPartDM>(dir_.string());
    journal_ = std::make_unique<TStockMovements>(*store_);
  }

  std::string Part(const std::string& number) {
    OleVariant v = store_->GetPart(number, AllFields());
    return v.IsArray() ? Describe(v) : "none";
  }

  // The journal explains every part's stock: each ONHAND movement starts where the one before
  // it ended, and the last one ends at the count the part has.
  void ExpectConsistent() {
    std::vector<TMovement> all = journal_->History("", 0);
    std::map<std::string, std::string> last;
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      if (it->Field != "ONHAND") continue;
      if (it->Kind != "ADD") {
        EXPECT_EQ(it->OldValue, last[it->PartNumber]) << "movement " << it->Id;
      }
      last[it->PartNumber] = it->NewValue;
    }
    for (const auto& [number, value] : last) {
      OleVariant onHand = store_->GetPart(number, FieldArray({fnOnHand}));
      if (onHand.IsArray()) {
        EXPECT_EQ(std::to_string(onHand.GetElement(0).AsInteger()), value) << number;
      }
    }
  }

  std::filesystem::path dir_;
  std::unique_ptr<TPartDM> store_;
  std::unique_ptr<TStockMovements> journal_;
};

TEST_F(MovementsTest, TheJournalIsADbaseTableBesideTheParts) {
  EXPECT_TRUE(std::filesystem::exists(dir_ / "Moves.dbf"));
  journal_->AddPart(AllFields(), PartValues("P1", 10));
  journal_->ReceivePart("P1", 5);
  Reopen();
  EXPECT_EQ(journal_->RolledBack(), 0) << "complete changes are left as they are";
  ASSERT_EQ(journal_->History("P1", 1).size(), 1u);
  EXPECT_EQ(journal_->History("P1", 1)[0].Kind, "RECEIVE");
  ExpectConsistent();
}

// A change whose movements reached the journal while its part did not (the process was killed
// in between): opening the journal takes the movements out again, and the part keeps its
// state. The cut is made by putting the part back behind the journal's back.
TEST_F(MovementsTest, OpeningRollsBackAChangeCutOffBeforeItsPart) {
  struct Row {
    const char* name;
    std::function<void(TStockMovements&)> change;
    std::function<void(TPartDM&)> undoPartOnly;
    const char* part;
    const char* after;
  };
  const std::string p1 = "[0..4: BSTR 'P1', BSTR 'desc', R8 1.5, I4 10, I4 2]";
  const std::vector<Row> rows = {
      {"use", [](TStockMovements& j) { j.UsePart("P1", 4); }, [](TPartDM& s) { s.UsePart("P1", -4); }, "P1",
       p1.c_str()},
      {"receive", [](TStockMovements& j) { j.ReceivePart("P1", 4); }, [](TPartDM& s) { s.UsePart("P1", 4); }, "P1",
       p1.c_str()},
      {"modify",
       [](TStockMovements& j) {
         j.ModifyPart("P1", FieldArray({fnDescription, fnOnHand}), VariantArray({OleVariant("x"), OleVariant(int32_t{3})}));
       },
       [](TPartDM& s) {
         s.ModifyPart("P1", FieldArray({fnDescription, fnOnHand}), VariantArray({OleVariant("desc"), OleVariant(int32_t{10})}));
       },
       "P1", p1.c_str()},
      {"add", [](TStockMovements& j) { j.AddPart(AllFields(), PartValues("P2", 1)); },
       [](TPartDM& s) { s.DeletePart("P2"); }, "P2", "none"},
      {"delete", [](TStockMovements& j) { j.DeletePart("P1"); },
       [](TPartDM& s) { s.AddPart(AllFields(), PartValues("P1", 10)); }, "P1", p1.c_str()},
      {"import, half applied",
       [](TStockMovements& j) {
         j.Import(FieldArray({fnPartNumber, fnOnHand}),
                  VariantArray({VariantArray({OleVariant("P1"), OleVariant(int32_t{99})}),
                                VariantArray({OleVariant("P3"), OleVariant(int32_t{7})})}));
       },
       // The first row reached the table, the second did not.
       [](TPartDM& s) { s.DeletePart("P3"); }, "P1", p1.c_str()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TearDown();
    SetUp();
    journal_->AddPart(AllFields(), PartValues("P1", 10));
    const size_t before = journal_->History("", 0).size();
    row.change(*journal_);
    ASSERT_GT(journal_->History("", 0).size(), before);
    row.undoPartOnly(*store_);
    Reopen();
    EXPECT_EQ(journal_->RolledBack(), 1);
    EXPECT_EQ(journal_->History("", 0).size(), before) << "the cut-off movements are gone";
    EXPECT_EQ(Part(row.part), row.after);
    EXPECT_EQ(Part("P3"), "none");
    ExpectConsistent();
    Reopen();
    EXPECT_EQ(journal_->RolledBack(), 0) << "a second open finds nothing to repair";
  }
}

// A refused change takes its movements out before the refusal is raised.
TEST_F(MovementsTest, ARefusedChangeLeavesNoMovement) {
  journal_->AddPart(AllFields(), PartValues("P1", 10));
  journal_->AddPart(AllFields(), PartValues("P2", 10));
  const size_t before = journal_->History("", 0).size();
  EXPECT_THROW(journal_->AddPart(AllFields(), PartValues("P1", 3)), Exception);
  EXPECT_THROW(journal_->ModifyPart("P1", FieldArray({fnPartNumber}), VariantArray({OleVariant("P2")})), Exception);
  EXPECT_THROW(journal_->ModifyPart("P1", FieldArray({fnUnitPrice}), VariantArray({OleVariant(1e30)})), Exception);
  EXPECT_THROW(journal_->UsePart("P1", 11), Exception);
  EXPECT_EQ(journal_->History("", 0).size(), before);
  ExpectConsistent();
}

// A server runs in its user's locale (the Qt application takes it from the environment); a
// movement's text is read back without it, so a deletion undone in a German locale gives the part
// its price with its decimals.
TEST_F(MovementsTest, UndoReadsTheJournalsNumbersWhateverTheLocale) {
  const std::string dir = std::string(std::getenv("VANTORO_BUILD_DIR") ? std::getenv("VANTORO_BUILD_DIR") : "") + "/locale";
  if (!std::filesystem::exists(dir + "/de_DE.UTF-8/LC_NUMERIC"))
    GTEST_SKIP() << "the build's de_DE.UTF-8 test locale is missing (target vantoro_test_locales)";
  journal_->AddPart(AllFields(), VariantArray({OleVariant("P1"), OleVariant("desc"), OleVariant(2.75),
                                               OleVariant(int32_t{10}), OleVariant(int32_t{2})}));
  journal_->DeletePart("P1");
  const int32_t deletion = journal_->History("P1", 1)[0].Id;
  ::setenv("LOCPATH", dir.c_str(), 1);
  ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr);
  const TPartChange change = journal_->Undo(deletion);
  std::setlocale(LC_ALL, "C");
  ::unsetenv("LOCPATH");
  EXPECT_EQ(change.After.UnitPrice, 2.75);
  EXPECT_EQ(Part("P1"), "[0..4: BSTR 'P1', BSTR 'desc', R8 2.75, I4 10, I4 2]");
}

}  // namespace
