// Runs the partdb program under a home directory of its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/db/db_test_support.h"

namespace {

using dbtest::RunProcess;
using dbtest::TempDir;

std::string Partdb() { return std::string(std::getenv("VANTORO_BUILD_DIR")) + "/bin/partdb"; }

int RunPartdb(const TempDir& home, std::vector<std::string> args, std::string* out) {
  args.insert(args.begin(), Partdb());
  return RunProcess(args, home.path(), out);
}

int CountLines(const std::string& text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }

TEST(Partdb, PathFollowsTheSettingsFile) {
  TempDir home;
  std::string out;
  ASSERT_EQ(RunPartdb(home, {"path"}, &out), 0);
  EXPECT_EQ(out, home.path() + "/.local/share/vantoro/data/Parts.dbf\n");
  std::filesystem::create_directories(home.path() + "/.config/vantoro");
  std::ofstream(home.path() + "/.config/vantoro/vantoro.conf") << "[PartDB]\nPATH=" << home.path() << "/tables\n";
  ASSERT_EQ(RunPartdb(home, {"path"}, &out), 0);
  EXPECT_EQ(out, home.path() + "/tables/Parts.dbf\n");
}

TEST(Partdb, CreatesListsAndNeverOverwrites) {
  TempDir home;
  std::string out;
  ASSERT_EQ(RunPartdb(home, {"create", "--sample"}, &out), 0) << out;
  const std::string table = home.path() + "/.local/share/vantoro/data/Parts.dbf";
  EXPECT_TRUE(std::filesystem::exists(table));
  ASSERT_EQ(RunPartdb(home, {"list"}, &out), 0);
  EXPECT_EQ(CountLines(out), 12) << out;
  EXPECT_EQ(out.substr(0, out.find('\n')),
            "{\"PARTNO\":\"BLT-M6-20\",\"DESC\":\"Hex bolt M6 x 20, zinc\",\"UNITPRICE\":0.0825,\"ONHAND\":1200,"
            "\"REORDER\":300}");
  const auto before = dbtest::ReadBytes(table);
  EXPECT_EQ(RunPartdb(home, {"create"}, &out), 1);
  EXPECT_EQ(dbtest::ReadBytes(table), before) << "the existing table is untouched";
}

TEST(Partdb, EmptyTableListsNothing) {
  TempDir home;
  std::string out;
  ASSERT_EQ(RunPartdb(home, {"create"}, &out), 0);
  ASSERT_EQ(RunPartdb(home, {"list"}, &out), 0);
  EXPECT_EQ(out, "");
}

TEST(Partdb, FailuresAndWrongCommandLines) {
  TempDir home;
  std::string out;
  EXPECT_EQ(RunPartdb(home, {"list"}, &out), 1) << "no table yet";
  EXPECT_EQ(RunPartdb(home, {"frobnicate"}, &out), 2);
  EXPECT_EQ(RunPartdb(home, {"create", "--samples"}, &out), 2);
  ASSERT_EQ(RunPartdb(home, {"--help"}, &out), 0);
  EXPECT_NE(out.find("Usage: partdb"), std::string::npos);
}

}  // namespace
