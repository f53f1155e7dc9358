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

// The test run must set VANTORO_BUILD_DIR to the directory that has bin/partdb below it.
std::string Partdb() { return std::string(std::getenv("VANTORO_BUILD_DIR")) + "/bin/partdb"; }

// The arguments are taken by value because the program's path is inserted in front of them. The
// return value is the exit status that the tests compare.
int RunPartdb(const TempDir& home, std::vector<std::string> args, std::string* out) {
  args.insert(args.begin(), Partdb());
  return RunProcess(args, home.path(), out);
}

// Counts line ends, so a last line without one is not included. As list and history end each
// object with a line feed, the result is the number of objects.
int CountLines(const std::string& text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }

TEST(Partdb, PathFollowsTheSettingsFile) {
  TempDir home;
  std::string out;
  ASSERT_EQ(RunPartdb(home, {"path"}, &out), 0);
  EXPECT_EQ(out, home.path() + "/.local/share/vantoro/data/Parts.dbf\n");
  std::filesystem::create_directories(home.path() + "/.config/vantoro");
  // The stream is a temporary and closes at the end of the statement, so the settings are on disk
  // before the next run reads them.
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
  // Twelve is the number of entries in the program's sample list.
  EXPECT_EQ(CountLines(out), 12) << out;
  // Comparing the text, not the parsed object, also pins the order of the keys and the exact form
  // of the price.
  EXPECT_EQ(out.substr(0, out.find('\n')),
            "{\"PARTNO\":\"BLT-M6-20\",\"DESC\":\"Hex bolt M6 x 20, zinc\",\"UNITPRICE\":0.0825,\"ONHAND\":1200,"
            "\"REORDER\":300}");
  // Bytes are compared because a rewritten table could still list the same parts.
  const auto before = dbtest::ReadBytes(table);
  EXPECT_EQ(RunPartdb(home, {"create"}, &out), 1);
  EXPECT_EQ(dbtest::ReadBytes(table), before) << "the existing table is untouched";
}

// The environment words that put a process into a German locale (decimal comma), generating the
// locale into dir when the system has none; empty when neither works.
std::vector<std::string> GermanLocale(const TempDir& dir) {
  // The output decides, not just the status: a program whose locale is missing usually carries on
  // in the C locale and prints 24.9 with status 0. Only "24,9" shows that the decimal comma is in
  // force.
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
  // The status is ignored because the probe below tells whether the generated locale can be used.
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
  // Skipped and not failed, because whether such a locale can be had depends on the machine and
  // not on partdb.
  if (german.empty())
    GTEST_SKIP() << "no de_DE.UTF-8 locale: none is installed and localedef could not generate one";

  // Going through env sets the locale for this one run and leaves the test process and its other
  // runs as they are.
  std::vector<std::string> words = {"/usr/bin/env"};
  words.insert(words.end(), german.begin(), german.end());
  words.push_back(Partdb());
  words.push_back("list");
  std::string localized;
  ASSERT_EQ(RunProcess(words, home.path(), &localized), 0);
  EXPECT_EQ(localized, plain) << "the output does not follow the locale";
  std::istringstream lines(localized);
  int count = 0;
  // A decimal comma would break the syntax: after "UNITPRICE":24,9 the parser expects a key where
  // the 9 stands.
  for (std::string line; std::getline(lines, line); ++count)
    EXPECT_TRUE(nlohmann::json::accept(line)) << "not JSON: " << line;
  EXPECT_EQ(count, 12);
  EXPECT_NE(localized.find("\"UNITPRICE\":24.9,"), std::string::npos) << localized;
}

// A table without parts is a success with empty output, unlike the missing table in the next test,
// which gives status 1.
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
  // Has to run before anything creates a table in this home. Status 1 stands for a command that
  // failed, 2 for a command line that was refused.
  EXPECT_EQ(RunPartdb(home, {"list"}, &out), 1) << "no table yet";
  EXPECT_EQ(RunPartdb(home, {"frobnicate"}, &out), 2);
  // One letter too many must be refused, not taken for --sample.
  EXPECT_EQ(RunPartdb(home, {"create", "--samples"}, &out), 2);
  ASSERT_EQ(RunPartdb(home, {"--help"}, &out), 0);
  EXPECT_NE(out.find("Usage: partdb"), std::string::npos);
  ASSERT_EQ(RunPartdb(home, {"--version"}, &out), 0);
  // Searching backwards from position 0 can match only at the start, so this checks the beginning
  // of the line and leaves the version number open.
  EXPECT_EQ(out.rfind("partdb (Vantoro) ", 0), 0u) << out;
  EXPECT_EQ(RunPartdb(home, {"path", "--sample"}, &out), 2);
}

}  // namespace

// The output of partdb with its errors, through a shell that joins the two streams.
int RunPartdbJoined(const TempDir& home, const std::string& words, std::string* out) {
  // The words reach the shell unquoted, so paths passed in must be free of spaces and characters
  // that the shell interprets.
  return RunProcess({"/bin/sh", "-c", Partdb() + " " + words + " 2>&1"}, home.path(), out);
}

// The default place, valid for a home that has no settings file naming another directory.
std::string Table(const TempDir& home) { return home.path() + "/.local/share/vantoro/data/Parts.dbf"; }

TEST(PartdbCsv, ExportThenImportIntoAnEmptyTableRoundTripsExactly) {
  // Two homes keep the tables apart, so what the second one lists can only have come through the
  // CSV file.
  TempDir first, second;
  std::string out, list;
  ASSERT_EQ(RunPartdb(first, {"create", "--sample"}, &out), 0) << out;
  // Text that needs quoting survives the trip too.
  const std::string extra = first.path() + "/extra.csv";
  // The description holds a comma and doubled quotes and is read as Seal, "double" lip. With this
  // part the table has 13 rows, the count expected from the second import.
  std::ofstream(extra) << "PARTNO,DESC,UNITPRICE,ONHAND,REORDER\r\nQ-1,\"Seal, \"\"double\"\" lip\",0.1250,7,0\r\n";
  ASSERT_EQ(RunPartdbJoined(first, "import " + extra, &out), 0) << out;
  const std::string a = first.path() + "/a.csv", b = second.path() + "/b.csv";
  ASSERT_EQ(RunPartdb(first, {"export", "--csv", a}, &out), 0) << out;
  ASSERT_EQ(RunPartdb(first, {"list"}, &list), 0);

  ASSERT_EQ(RunPartdb(second, {"create"}, &out), 0) << out;
  ASSERT_EQ(RunPartdbJoined(second, "import " + a, &out), 0) << out;
  // The words "imported into" belong to the branch that writes to the table file, so this also
  // shows that no running server took the import.
  EXPECT_NE(out.find("13 rows imported into"), std::string::npos) << out;
  ASSERT_EQ(RunPartdb(second, {"export", "--csv", b}, &out), 0) << out;
  EXPECT_EQ(dbtest::ReadBytes(a), dbtest::ReadBytes(b));
  ASSERT_EQ(RunPartdb(second, {"list"}, &out), 0);
  EXPECT_EQ(out, list);
  ASSERT_EQ(RunPartdb(second, {"export", "--csv"}, &out), 0);
  // The header is 36 characters long and its line feed sits at position 37. Searching from 40 thus
  // finds the end of the first part's line, and the comparison covers two lines.
  EXPECT_EQ(out.substr(0, out.find('\n', 40) + 1),
            "PARTNO,DESC,UNITPRICE,ONHAND,REORDER\r\nBLT-M6-20,\"Hex bolt M6 x 20, zinc\",0.0825,1200,300\r\n");

  // Each imported part is a journaled movement.
  ASSERT_EQ(RunPartdb(second, {"history", "Q-1"}, &out), 0);
  // One imported part gives five lines here, as many as the columns its row supplies.
  EXPECT_EQ(CountLines(out), 5) << out;
  EXPECT_NE(out.find("\"KIND\":\"Import\""), std::string::npos) << out;
}

TEST(PartdbCsv, ImportRefusalsNameLineAndColumnAndWriteNothing) {
  struct Row {
    const char* name;
    const char* text;
    const char* message;
  };
  const std::vector<Row> rows = {
      {"no number", "PARTNO,ONHAND\r\nA1,5\r\nA2,many\r\n", "line 3, column 2 (ONHAND): 'many' is no whole number"},
      {"no price", "PARTNO,UNITPRICE\r\nA1,1,5\r\n", "line 2, column 3: the row has 3 fields, the header 2"},
      {"unknown column", "PARTNO,COLOUR\r\nA1,red\r\n", "line 1, column 2 (COLOUR): no such column"},
      {"no part number", "DESC\r\nx\r\n", "line 1, column 1: the header names no PARTNO column"},
      {"bad quote", "PARTNO,DESC\r\nA1,\"x\"y\r\n", "line 2, column 2: a quoted field goes on after its closing quote"},
      {"twice", "PARTNO\r\nA1\r\nA1\r\n", "line 3, column 1 (PARTNO): part number A1 is also on line 2"},
      {"too dear", "PARTNO,UNITPRICE\r\nA1,1\r\nA2,1e30\r\n", "line 3: Value 1e+30 does not fit field 'UNITPRICE'"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new home for each case keeps one refusal from affecting the next.
    TempDir home;
    std::string out;
    ASSERT_EQ(RunPartdb(home, {"create", "--sample"}, &out), 0) << out;
    std::string listBefore, historyBefore, listAfter, historyAfter;
    ASSERT_EQ(RunPartdb(home, {"list"}, &listBefore), 0);
    ASSERT_EQ(RunPartdb(home, {"history"}, &historyBefore), 0);
    const std::string file = home.path() + "/in.csv";
    std::ofstream(file) << row.text;
    // The streams are joined because the refusal is printed to standard error.
    EXPECT_EQ(RunPartdbJoined(home, "import " + file, &out), 1);
    EXPECT_NE(out.find(file + ": " + row.message), std::string::npos) << out;
    // A row the store refused after others were written leaves deleted records, never parts.
    ASSERT_EQ(RunPartdb(home, {"list"}, &listAfter), 0);
    ASSERT_EQ(RunPartdb(home, {"history"}, &historyAfter), 0);
    EXPECT_EQ(listAfter, listBefore) << "all or nothing";
    EXPECT_EQ(historyAfter, historyBefore) << "no movement of a refused import";
  }
}

TEST(PartdbCsv, DryRunSaysWhatWouldChangeAndWritesNothing) {
  TempDir home;
  std::string out;
  ASSERT_EQ(RunPartdb(home, {"create", "--sample"}, &out), 0) << out;
  const auto before = dbtest::ReadBytes(Table(home));
  const std::string file = home.path() + "/in.csv";
  // One row for each outcome: NUT-M6 already has 2500 on hand, WSH-M6 goes from 4000 to 1, and
  // NEW-1 is not among the sample parts.
  std::ofstream(file) << "PARTNO,ONHAND\r\nNUT-M6,2500\r\nWSH-M6,1\r\nNEW-1,4\r\n";
  ASSERT_EQ(RunPartdbJoined(home, "import " + file + " --dry-run", &out), 0) << out;
  EXPECT_EQ(out, file + ": 1 to add, 1 to update, 1 unchanged; nothing was written\n");
  EXPECT_EQ(dbtest::ReadBytes(Table(home)), before);
  EXPECT_EQ(RunPartdbJoined(home, "export", &out), 2) << "export needs --csv";
}
