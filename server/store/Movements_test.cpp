// The movement journal over a real table: what opening it repairs after a change that was cut
// off between its movements and the part, and what it leaves alone.
#include "server/store/Movements.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include "contract/Vantoro_TLB.h"
#include "platform/db/append_table.h"
#include "platform/db/database.h"
#include "platform/db/table.h"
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

// The resident memory of this process in bytes, as the kernel counts it.
size_t ResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  for (int guard = 0; guard < 200 && std::getline(status, line); ++guard)
    if (line.rfind("VmRSS:", 0) == 0) return static_cast<size_t>(std::stoull(line.substr(6))) * 1024;
  return 0;
}

// The journal only grows, so a server holding it would grow with it: a journal of a long life
// (some 40 MB of movements) is opened, written, read and undone through with the process's
// resident memory staying far below its size, and the file stays a table TTable reads whole.
TEST_F(MovementsTest, ALongJournalIsNeverHeldInMemory) {
  constexpr uint32_t kOld = 150000;
  journal_.reset();
  {
    // The old movements, written as the file's records directly: receipts of a part long gone,
    // each its own unit of work.
    TAppendTable raw;
    raw.Open((dir_ / "Moves.dbf").string());
    std::vector<uint8_t> record = raw.BlankRecord();
    for (const auto& [column, text] : std::vector<std::pair<const char*, const char*>>{
             {"TIME", "2020-01-01T00:00:00Z"}, {"USER", "old"}, {"MACHINE", "old"}, {"PARTNO", "GONE"},
             {"KIND", "RECEIVE"}, {"FIELD", "ONHAND"}, {"OLDVALUE", "1"}, {"NEWVALUE", "2"}})
      raw.SetText(record, raw.ColumnIndex(column), text);
    const int id = raw.ColumnIndex("ID"), unit = raw.ColumnIndex("UNIT");
    std::string bytes;
    bytes.reserve(static_cast<size_t>(kOld) * record.size() + 1);
    for (uint32_t k = 1; k <= kOld; ++k) {
      raw.SetInteger(record, id, static_cast<int32_t>(k));
      raw.SetInteger(record, unit, static_cast<int32_t>(k));
      bytes.append(reinterpret_cast<const char*>(record.data()), record.size());
    }
    bytes.push_back('\x1A');
    raw.Close();
    std::fstream file(dir_ / "Moves.dbf", std::ios::in | std::ios::out | std::ios::binary);
    uint8_t fixed[32];
    file.read(reinterpret_cast<char*>(fixed), sizeof fixed);
    const uint16_t headerLength = static_cast<uint16_t>(fixed[8] | (fixed[9] << 8));
    for (int i = 0; i < 4; ++i) fixed[4 + i] = static_cast<uint8_t>(kOld >> (8 * i));
    file.seekp(0);
    file.write(reinterpret_cast<const char*>(fixed), sizeof fixed);
    file.seekp(headerLength);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(file.good());
    const size_t fileBytes = bytes.size();
    std::string().swap(bytes);
    ASSERT_GT(fileBytes, size_t{32} << 20);
  }

  const size_t before = ResidentBytes();
  ASSERT_GT(before, 0u) << "no resident size in /proc/self/status";
  journal_ = std::make_unique<TStockMovements>(*store_);
  EXPECT_EQ(journal_->RolledBack(), 0);
  journal_->AddPart(AllFields(), PartValues("P1", 10));
  journal_->ReceivePart("P1", 5);
  journal_->UsePart("P1", 3);
  const std::vector<TMovement> latest = journal_->History("P1", 3);
  ASSERT_EQ(latest.size(), 3u);
  EXPECT_EQ(latest[0].Id, static_cast<int32_t>(kOld + 7)) << "the next id follows the last row";
  EXPECT_EQ(latest[0].Kind, "USE");
  EXPECT_EQ(latest[1].Kind, "RECEIVE");
  journal_->Undo(latest[0].Id);
  EXPECT_EQ(Part("P1"), "[0..4: BSTR 'P1', BSTR 'desc', R8 1.5, I4 15, I4 2]");
  Reopen();
  EXPECT_EQ(journal_->RolledBack(), 0);
  const size_t after = ResidentBytes();
  EXPECT_LT(after, before + (size_t{16} << 20))
      << "resident " << before / 1024 << " KiB before, " << after / 1024 << " KiB after";

  TTable whole;
  whole.SetDatabase(&store_->dbParts);
  whole.SetTableName("Moves.dbf");
  whole.Open();
  EXPECT_EQ(whole.RecordCount(), static_cast<int>(kOld + 8));
  whole.Last();
  EXPECT_EQ(whole.FieldByName("VIA").AsString(), "UNDO");
  EXPECT_EQ(whole.FieldByName("UNDOES").AsInteger(), static_cast<int32_t>(kOld + 7));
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
