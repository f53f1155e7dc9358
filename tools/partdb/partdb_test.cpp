// Runs the partdb program under a home directory of its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/db/testing/db_test_support.h"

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

// The environment words that put a process into a German locale (decimal comma), generating the
// locale into dir when the system has none; empty when neither works.
std::vector<std::string> GermanLocale(const TempDir& dir) {
  auto works = [&](const std::vector<std::string>& words) {
    std::vector<std::string> probe = {"/usr/bin/env"};
    probe.insert(probe.end(), words.begin(), words.end());
    probe.insert(probe.end(), {"/usr/bin/printf", "%.1f", "24.9"});
    std::string out;
    return RunProcess(probe, dir.path(), &out) == 0 && out == "24,9";
  };
  const std::vector<std::string> installed = {"LC_ALL=de_DE.UTF-8"};
  if (works(installed)) return installed;
  // localedef writes only into the given directory; LOCPATH points the C library at it.
  const std::string locales = dir.File("locales");
  std::filesystem::create_directories(locales);
  std::string out;
  RunProcess({"/usr/bin/localedef", "-i", "de_DE", "-f", "UTF-8", locales + "/de_DE.UTF-8"}, dir.path(), &out);
  const std::vector<std::string> generated = {"LOCPATH=" + locales, "LC_ALL=de_DE.UTF-8"};
  if (works(generated)) return generated;
  return {};
}

TEST(Partdb, ListIsTheSameJsonWhateverTheLocale) {
  TempDir home;
  std::string out;
  ASSERT_EQ(RunPartdb(home, {"create", "--sample"}, &out), 0) << out;
  std::string plain;
  ASSERT_EQ(RunPartdb(home, {"list"}, &plain), 0);
  const std::vector<std::string> german = GermanLocale(home);
  if (german.empty())
    GTEST_SKIP() << "no de_DE.UTF-8 locale: none is installed and localedef could not generate one";

  std::vector<std::string> words = {"/usr/bin/env"};
  words.insert(words.end(), german.begin(), german.end());
  words.push_back(Partdb());
  words.push_back("list");
  std::string localized;
  ASSERT_EQ(RunProcess(words, home.path(), &localized), 0);
  EXPECT_EQ(localized, plain) << "the output does not follow the locale";
  std::istringstream lines(localized);
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count)
    EXPECT_TRUE(nlohmann::json::accept(line)) << "not JSON: " << line;
  EXPECT_EQ(count, 12);
  EXPECT_NE(localized.find("\"UNITPRICE\":24.9,"), std::string::npos) << localized;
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
  ASSERT_EQ(RunPartdb(home, {"--version"}, &out), 0);
  EXPECT_EQ(out.rfind("partdb (Vantoro) ", 0), 0u) << out;
  EXPECT_EQ(RunPartdb(home, {"path", "--sample"}, &out), 2);
}

}  // namespace
