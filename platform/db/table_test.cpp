/*
 * Drives tables, append-only tables, databases and data sources against real .dbf files in
 * temporary directories, and checks both what the API answers and which bytes land on disk. A test
 * either lets the engine create the file or writes hand-built bytes first, which imitates other
 * programs and interrupted writers; in both cases the file must exist before the table is opened.
 * Rows then go through Append or Edit, the field setters and Post, and are read back by walking,
 * by lookup or from the raw file. Expected failures are mostly compared by their exact message, so
 * rewording an engine error breaks tests here. The locale and the captured stderr belong to the
 * whole process, so a test that touches them has to put them back.
 */
#include "platform/db/table.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cstring>

#include "platform/db/append_table.h"
#include "platform/db/data_source.h"
#include "platform/db/database.h"
#include "platform/db/database_error.h"
#include "platform/db/testing/db_test_support.h"

namespace {

using dbtest::ExpectSoundFile;
using dbtest::PartsColumns;
using dbtest::PartsDefs;
using dbtest::Pad;
using dbtest::PartsRecord;
using dbtest::RawTable;
using dbtest::ReadBytes;
using dbtest::TempDir;
using dbtest::WriteBytes;

// Turns the outcome of a call into text, so one comparison covers both "it threw this message" and
// "it did not throw". Only EDatabaseError is translated; an exception of another type passes
// through and fails the test.
std::string ErrorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const EDatabaseError& e) {
    // Returning from the handler means that statements in fn after the throwing one have not run,
    // which matters for callbacks with several steps.
    return e.Message();
  }
  return "(no error)";
}

// A database over a temporary directory and a table "Parts.dbf" in it.
struct Fixture {
  // Members are destroyed in reverse order: the table first, then the database it points to, then
  // the directory that holds its file. Reordering them would leave the table with a dangling
  // database pointer during its destruction.
  TempDir dir;
  TDatabase db;
  TTable table;
  // Sets names and paths but neither creates nor opens anything. That leaves a test free to write
  // its own bytes to Path(), declare fields or switch to read-only before it calls Open.
  Fixture() {
    db.SetDatabaseName("PartDB");
    db.SetDriverName("STANDARD");
    db.SetParam("PATH", dir.path());
    table.SetDatabase(&db);
    table.SetTableName("Parts.dbf");
  }
  std::string Path() const { return dir.File("Parts.dbf"); }
  // Creates the file with the parts columns and no rows. The tests still call Open themselves
  // afterwards.
  void CreateEmpty() { table.CreateTable(PartsDefs()); }
  // Needs an open table, because Append starts the pending row that the setters fill and Post
  // writes. A value refused by a setter throws before Post, so the row is then still pending and
  // the caller would have to cancel it.
  void AddRow(const std::string& partNo, double price, int onHand, int reorder = 0, const std::string& desc = "") {
    table.Append();
    table.FieldByName("PARTNO").SetAsString(partNo);
    table.FieldByName("DESC").SetAsString(desc);
    table.FieldByName("UNITPRICE").SetAsFloat(price);
    table.FieldByName("ONHAND").SetAsInteger(onHand);
    table.FieldByName("REORDER").SetAsInteger(reorder);
    table.Post();
  }
  // Lists the live rows in table order. The walk moves the current row and leaves it on the last
  // one, so a test that needs a certain row afterwards has to locate it again.
  std::vector<std::string> PartNumbers() {
    std::vector<std::string> out;
    for (table.First(); !table.Eof(); table.Next()) out.push_back(table.FieldByName("PARTNO").AsString());
    return out;
  }
};

// ---- TDatabase

TEST(Database, ConnectsToAnExistingDirectory) {
  TempDir dir;
  TDatabase db;
  db.SetDatabaseName("PartDB");
  // The parameter name is in lower case here and in upper case in the fixture, so both spellings
  // must reach the same setting. No driver name is set either, which shows that the default one is
  // accepted.
  db.SetParam("path", dir.path());
  db.Open();
  EXPECT_TRUE(db.Connected());
  EXPECT_EQ(db.Directory(), dir.path());
}

TEST(Database, ConnectFailuresNameTheDatabaseAndTheDirectory) {
  TempDir dir;
  struct Row {
    const char* name;
    std::string driver, path, expected;
  };
  // A one-byte file gives a path that exists but is not a directory, which must be told apart from
  // a path that does not exist.
  const std::string file = dir.File("plain");
  WriteBytes(file, {1});
  const std::vector<Row> rows = {
      {"missing_directory", "STANDARD", dir.File("nope"),
       "Cannot connect to database 'PartDB': directory '" + dir.File("nope") + "' does not exist"},
      {"file_not_directory", "STANDARD", file,
       "Cannot connect to database 'PartDB': '" + file + "' is not a directory"},
      {"no_path", "STANDARD", "", "Cannot connect to database 'PartDB': no PATH parameter"},
      {"unknown_driver", "PARADOX", dir.path(), "Cannot connect to database 'PartDB': unknown driver 'PARADOX'"},
  };
  for (const auto& row : rows) {
    TDatabase db;
    db.SetDatabaseName("PartDB");
    db.SetDriverName(row.driver);
    // In the "no_path" case PATH is set to an empty string rather than left out, and the engine
    // must still report it as having no PATH parameter.
    db.SetParam("PATH", row.path);
    EXPECT_EQ(ErrorOf([&] { db.Open(); }), row.expected) << row.name;
    EXPECT_FALSE(db.Connected()) << row.name;
  }
}

// ---- opening and the expected columns

TEST(Table, OpenChecksDeclaredFieldsByNameAndKind) {
  // Fields constructed on a table before Open declare which columns the program expects. Open
  // compares each with the file's column of that name and fails on a missing column or on a
  // different kind, so a wrong file is noticed before a row is read.
  struct Row {
    const char* name;
    std::vector<dbf::Column> columns;
    std::string expected;
  };
  // The variants rely on the column order PARTNO, DESC, UNITPRICE, ONHAND, REORDER: erasing index
  // 3 drops ONHAND, and index 2 is the price. A change of that order in the shared columns would
  // make these cases test something else.
  auto withoutOnHand = PartsColumns();
  withoutOnHand.erase(withoutOnHand.begin() + 3);
  auto textPrice = PartsColumns();
  textPrice[2] = {"UNITPRICE", 'C', 10, 0, 0};
  auto numberDesc = PartsColumns();
  numberDesc[1] = {"DESC", 'N', 10, 0, 0};
  auto logicalReorder = PartsColumns();
  logicalReorder[4] = {"REORDER", 'L', 1, 0, 0};
  auto lowerCase = PartsColumns();
  lowerCase[0].name = "partno";
  auto floatType = PartsColumns();
  // Types 'N' and 'F' both hold numbers as text, so either satisfies a declared float field.
  floatType[2].type = 'F';
  const std::vector<Row> rows = {
      {"all_present", PartsColumns(), ""},
      {"lower_case_names_match", lowerCase, ""},
      {"f_column_is_float", floatType, ""},
      {"missing_column", withoutOnHand, "Field 'ONHAND' not found"},
      {"text_for_float", textPrice, "Type mismatch for field 'UNITPRICE', expecting: Float actual: String"},
      {"number_for_text", numberDesc, "Type mismatch for field 'DESC', expecting: String actual: Float"},
      {"logical_for_float", logicalReorder, "Type mismatch for field 'REORDER', expecting: Float actual: Boolean"},
  };
  for (const auto& row : rows) {
    Fixture f;
    // The fields must be constructed before Open, since the check happens there. They are declared
    // after the fixture, so they are also destroyed before the table they are attached to.
    TStringField partNo(f.table, "PARTNO", 12);
    TStringField desc(f.table, "DESC", 25);
    TFloatField price(f.table, "UNITPRICE");
    TFloatField onHand(f.table, "ONHAND");
    TFloatField reorder(f.table, "REORDER");
    RawTable raw;
    raw.columns = row.columns;
    WriteBytes(f.Path(), raw.Bytes());
    std::string actual = ErrorOf([&] { f.table.Open(); });
    EXPECT_EQ(actual, row.expected.empty() ? "(no error)" : row.expected) << row.name;
    // A refused open must leave the table inactive and not half open.
    EXPECT_EQ(f.table.Active(), row.expected.empty()) << row.name;
  }
}

TEST(Table, OpenFailsClearlyForFilesThatAreNoTables) {
  struct Row {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string expectedSuffix;
  };
  // Apart from its language driver byte this is a well-formed table, so the code page is the sole
  // reason left to refuse it.
  RawTable unknownCodePage;
  unknownCodePage.columns = PartsColumns();
  unknownCodePage.languageDriver = 0xEE;
  const std::vector<Row> rows = {
      {"empty_file", {}, "the file is too short to be a dBASE table"},
      {"text_file", std::vector<uint8_t>(100, 'x'), "Unsupported table format (version byte 0x78)"},
      {"unknown_code_page", unknownCodePage.Bytes(), "unknown code page (language driver 0xEE)"},
  };
  // The three files fail at different stages. The empty one has no complete header; the text
  // file's 100 bytes get past that check, and its first byte 'x' is 0x78, the version byte in the
  // message; the last one gets as far as the code page.
  for (const auto& row : rows) {
    Fixture f;
    WriteBytes(f.Path(), row.bytes);
    EXPECT_EQ(ErrorOf([&] { f.table.Open(); }), "Cannot open table '" + f.Path() + "': " + row.expectedSuffix)
        << row.name;
  }
  Fixture missing;
  EXPECT_EQ(ErrorOf([&] { missing.table.Open(); }),
            "Cannot open table '" + missing.Path() + "': No such file or directory");
  Fixture directory;
  // A directory in the table's place exists and has the right name, so the failure has to come
  // from opening or reading it. Its reason, like the one for the missing file, is the operating
  // system's own error text.
  mkdir(directory.Path().c_str(), 0700);
  EXPECT_EQ(ErrorOf([&] { directory.table.Open(); }), "Cannot open table '" + directory.Path() + "': Is a directory");
}

TEST(Table, FindsATableWhoseNameDiffersInLetterCase) {
  Fixture f;
  RawTable raw;
  raw.columns = PartsColumns();
  raw.records = {PartsRecord("A1", "x", "1", "2", "3")};
  // The fixture asks for "Parts.dbf" but the directory holds only "PARTS.DBF". On a case-sensitive
  // file system a plain open would fail, so the engine has to search the directory for a matching
  // name.
  WriteBytes(f.dir.File("PARTS.DBF"), raw.Bytes());
  f.table.Open();
  EXPECT_EQ(f.table.RecordCount(), 1);
}

TEST(Table, AnnotatedSamplesOpenAsDocumented) {
  struct Row {
    const char* file;
    std::string expected;  // the row count, or the error after "Cannot open table '...': "
  };
  const std::vector<Row> rows = {
      {"parts_dbase3.dbf", "2 rows"},
      {"dbase4_memo_cp437.dbf", "1 rows"},
      {"truncated_append.dbf", "2 rows"},
      {"bad_version.dbf", "Unsupported table format (version byte 0x30)"},
      {"no_terminator.dbf", "The header has no terminator (0x0D) after its column descriptors"},
      {"record_length_mismatch.dbf", "The record length in the header (80) does not match its columns (79)"},
      {"unknown_type.dbf", "Column 'PARTNO' has the unsupported type 'X'"},
  };
  const char* source = std::getenv("VANTORO_SOURCE_DIR");
  // This has to be an ASSERT: building a std::string from a null pointer below would be undefined
  // behaviour, so the test must stop here when the variable is not set.
  ASSERT_NE(source, nullptr) << "VANTORO_SOURCE_DIR is set by the build";
  for (const auto& row : rows) {
    TDatabase db;
    db.SetParam("PATH", std::string(source) + "/platform/db/fuzz/corpus");
    TTable table;
    table.SetDatabase(&db);
    table.SetTableName(row.file);
    // The samples belong to the source tree: opening one for writing could repair its header.
    table.SetReadOnly(true);
    std::string actual;
    try {
      table.Open();
      actual = std::to_string(table.RecordCount()) + " rows";
    } catch (const EDatabaseError& e) {
      const std::string prefix = "Cannot open table '" + table.FilePath() + "': ";
      // Strips the common prefix so that the expected column holds just the reason. The search is
      // anchored at position 0, and a message without the prefix is kept whole, which makes an
      // unexpected error readable in the failure output.
      actual = e.Message().rfind(prefix, 0) == 0 ? e.Message().substr(prefix.size()) : e.Message();
    }
    EXPECT_EQ(actual, row.expected) << row.file;
  }
}

// ---- writing: the header is right after every post

TEST(Table, HeaderIsSoundAfterEveryPost) {
  Fixture f;
  f.CreateEmpty();
  // The arguments after the path are the record count expected in the file and the number of
  // columns. The file is examined while the table is still open, so the engine may not put off its
  // header update until Close.
  ExpectSoundFile(f.Path(), 0, 5);
  f.table.Open();
  for (int i = 0; i < 3; ++i) {
    f.AddRow("P" + std::to_string(i), 1.5, i);
    ExpectSoundFile(f.Path(), static_cast<uint32_t>(i + 1), 5);
  }
  // Locate makes P1 the current row, and Edit, Post and Delete below all act on that row.
  ASSERT_TRUE(f.table.Locate("PARTNO", "P1"));
  f.table.Edit();
  f.table.FieldByName("ONHAND").SetAsInteger(99);
  f.table.Post();
  ExpectSoundFile(f.Path(), 3, 5);
  f.table.Delete();
  // Deleting marks the record and leaves it in place, so the file still counts 3 records while the
  // table shows 2 rows. A count lowered to 2 here would drop the last record, P2, from the file.
  ExpectSoundFile(f.Path(), 3, 5);
  EXPECT_EQ(f.table.RecordCount(), 2);
}

TEST(Table, CreateNeverReplacesAnExistingTable) {
  Fixture f;
  f.CreateEmpty();
  f.table.Open();
  f.AddRow("KEEP", 1, 1);
  f.table.Close();
  // The existing file has to be refused before anything is written to it; the reopening below
  // proves that its row survived.
  EXPECT_EQ(ErrorOf([&] { f.CreateEmpty(); }), "Table '" + f.Path() + "' already exists");
  f.table.Open();
  EXPECT_EQ(f.PartNumbers(), std::vector<std::string>{"KEEP"});
}

TEST(Table, ValuesRoundTripThroughTheFile) {
  Fixture f;
  f.CreateEmpty();
  f.table.Open();
  // The price has 11 digits before the point and 4 after it, 15 significant digits, which a double
  // preserves through decimal text, so the exact comparison below is justified. The smallest int
  // is written as -2147483647 - 1 because the literal 2147483648 does not fit an int.
  f.AddRow("BIG", 12345678901.2345, 2147483647, -2147483647 - 1, "largest values");
  f.AddRow("SMALL", 0.0001, -1, 0, "");
  // Closing and reopening makes the values below come from the file and not from rows held in
  // memory.
  f.table.Close();
  f.table.Open();
  ASSERT_TRUE(f.table.Locate("PARTNO", "BIG"));
  EXPECT_EQ(f.table.FieldByName("UNITPRICE").AsFloat(), 12345678901.2345);
  EXPECT_EQ(f.table.FieldByName("ONHAND").AsInteger(), 2147483647);
  EXPECT_EQ(f.table.FieldByName("REORDER").AsInteger(), -2147483647 - 1);
  EXPECT_EQ(f.table.FieldByName("DESC").AsString(), "largest values");
  ASSERT_TRUE(f.table.Locate("PARTNO", "SMALL"));
  EXPECT_EQ(f.table.FieldByName("UNITPRICE").AsFloat(), 0.0001);
  EXPECT_EQ(f.table.FieldByName("ONHAND").AsInteger(), -1);
}

TEST(Table, TextIsCutToTheFieldSize) {
  Fixture f;
  TStringField partNo(f.table, "PARTNO", 12);
  TStringField desc(f.table, "DESC", 25);
  TFloatField price(f.table, "UNITPRICE");
  TFloatField onHand(f.table, "ONHAND");
  TFloatField reorder(f.table, "REORDER");
  f.CreateEmpty();
  f.table.Open();
  f.table.Append();
  partNo.SetAsString("ABCDEFGHIJKLMNO");
  desc.SetAsString(std::string(40, 'd'));
  // The text is already cut when it is set, so a form shows before Post what will be stored: 15
  // letters become the first 12.
  EXPECT_EQ(partNo.AsString(), "ABCDEFGHIJKL");
  f.table.Post();
  EXPECT_EQ(partNo.AsString(), "ABCDEFGHIJKL");
  EXPECT_EQ(desc.AsString(), std::string(25, 'd'));
  // A column left untouched after Append is blank, which counts as null. AsFloat still gives 0.0
  // for it, so code that must tell "no price" from "price 0" has to ask IsNull.
  EXPECT_TRUE(price.IsNull());
  EXPECT_EQ(price.AsFloat(), 0.0);
}

// Sets the process's locale for one test and restores the "C" locale of the test program.
class ScopedLocale {
 public:
  explicit ScopedLocale(const char* name) {
    // LC_ALL overrides the other two variables. Clearing all three first means the name given here
    // decides, and an empty name leaves the process as if it had been started without a locale.
    for (const char* var : {"LC_ALL", "LC_CTYPE", "LANG"}) unsetenv(var);
    if (*name) setenv("LC_ALL", name, 1);
    // An empty string tells setlocale to read the environment, so the variables must be in place
    // before this call.
    setlocale(LC_ALL, "");
  }
  ~ScopedLocale() {
    unsetenv("LC_ALL");
    setlocale(LC_ALL, "C");
  }
};

// Cuts the 25 bytes of DESC out of the raw file, padding included and without any decoding. The
// header and record lengths are little-endian 16-bit values at bytes 8 and 10; the 1 skips the
// deletion flag and the 12 skips PARTNO. With a header of 193 bytes and records of 79, record 1
// has its DESC at 193 + 79 + 13 = 285. It fits only tables with the parts layout.
std::string DescBytesOfRecord(const std::vector<uint8_t>& file, size_t record) {
  const size_t headerLength = file[8] | (file[9] << 8);
  const size_t recordLength = file[10] | (file[11] << 8);
  const size_t at = headerLength + record * recordLength + 1 + 12;
  return std::string(reinterpret_cast<const char*>(file.data()) + at, 25);
}

// A server started without a locale (COM, systemd, cron, a container) stores and reads the same
// text as one started in the user's session: text goes between UTF-8 and the table's code page
// directly, and a character the code page cannot hold is refused instead of stored as '?'.
TEST(Table, TextGoesToTheCodePageWhateverTheLocale) {
  // The literal is split before the "e" because a hex escape takes in every hex digit that
  // follows: "\xA9e" would be read as one escape. The same split appears in the other literals
  // below.
  const std::string creme = "Cr\xC3\xA8me br\xC3\xBBl\xC3\xA9" "e \xE2\x82\xAC";  // Crème brûlée €
  for (const char* locale : {"", "C", "C.UTF-8"}) {
    // Declared before the fixture, so the table is opened, used and destroyed while this locale is
    // in force.
    ScopedLocale scoped(locale);
    Fixture f;
    f.CreateEmpty();
    f.table.Open();
    f.AddRow("Cr\xC3\xA8me", 1, 1, 0, creme);
    // In code page 1252 the letters take one byte each: E8, FB and E9, and the euro sign is 80.
    // The comparison is on raw bytes because a wrong conversion made in both directions would
    // still read back correctly.
    EXPECT_EQ(DescBytesOfRecord(ReadBytes(f.Path()), 0), Pad("Cr\xE8me br\xFBl\xE9" "e \x80", 25))
        << "locale '" << locale << "'";
    f.table.Close();
    f.table.Open();
    ASSERT_TRUE(f.table.Locate("PARTNO", "Cr\xC3\xA8me")) << "locale '" << locale << "'";
    EXPECT_EQ(f.table.FieldByName("DESC").AsString(), creme) << "locale '" << locale << "'";
    // AsStringAt reads a row by its index instead of the current row, so it is a second way to the
    // decoded text and has to agree with the first.
    EXPECT_EQ(f.table.FieldByName("DESC").AsStringAt(0), creme) << "locale '" << locale << "'";

    f.table.Edit();
    // The digit could be stored but the omega could not. The whole text is refused, so no part of
    // it reaches the row.
    EXPECT_EQ(ErrorOf([&] { f.table.FieldByName("DESC").SetAsString("\xCE\xA9" "1"); }),
              "The text '\xCE\xA9" "1' holds characters that code page 1252 cannot store.")
        << "locale '" << locale << "'";
    EXPECT_EQ(f.table.FieldByName("DESC").AsString(), creme) << "the pending row keeps its value";
    f.table.Cancel();
    f.table.Append();
    EXPECT_EQ(ErrorOf([&] { f.table.FieldByName("PARTNO").SetAsString("\xE6\x97\xA5"); }),
              "The text '\xE6\x97\xA5' holds characters that code page 1252 cannot store.");
    f.table.Cancel();
    // The abandoned Append must not leave a record behind.
    EXPECT_EQ(f.table.RecordCount(), 1);
  }
}

// GDAL marks no language driver (byte 0) and names the encoding in a .cpg file beside the table.
// The engine reads it and writes back in the same encoding; the header and the .cpg stay.
TEST(Table, ReadsAndWritesTheEncodingTheCpgFileNames) {
  struct Row {
    const char* name;
    const char* cpg;
    std::string creme;   // "Crème" as the encoding stores it
    std::string brulee;  // "Brûlée"
    int codePage;
  };
  // Different spellings must lead to one code page: "UTF-8" and "UTF8" with a line end give 65001,
  // "1252", "CP1252" and "ANSI 1252" give 1252, and both Latin-1 names give 28591. The cp850 and
  // cp437 rows store identical bytes for these words, so only the CodePage check tells them apart.
  const std::vector<Row> rows = {
      {"utf8", "UTF-8", "Cr\xC3\xA8me", "Br\xC3\xBBl\xC3\xA9" "e", 65001},
      {"utf8_no_dash", "UTF8\r\n", "Cr\xC3\xA8me", "Br\xC3\xBBl\xC3\xA9" "e", 65001},
      {"cp1252_number", "1252", "Cr\xE8me", "Br\xFBl\xE9" "e", 1252},
      {"cp1252_cp", "CP1252", "Cr\xE8me", "Br\xFBl\xE9" "e", 1252},
      {"cp1252_arcgis", "ANSI 1252", "Cr\xE8me", "Br\xFBl\xE9" "e", 1252},
      {"cp850", "850", "Cr\x8Ame", "Br\x96l\x82" "e", 850},
      {"cp437", "437", "Cr\x8Ame", "Br\x96l\x82" "e", 437},
      {"latin1", "ISO-8859-1", "Cr\xE8me", "Br\xFBl\xE9" "e", 28591},
      {"latin1_gdal", "88591", "Cr\xE8me", "Br\xFBl\xE9" "e", 28591},
  };
  for (const auto& row : rows) {
    Fixture f;
    RawTable raw;
    // A zero language driver is what makes the engine look for the .cpg file at all.
    raw.languageDriver = 0x00;
    raw.columns = PartsColumns();
    raw.records = {PartsRecord("P1", row.creme, "1", "1", "1")};
    WriteBytes(f.Path(), raw.Bytes());
    WriteBytes(f.dir.File("Parts.cpg"), std::vector<uint8_t>(row.cpg, row.cpg + std::strlen(row.cpg)));
    f.table.Open();
    EXPECT_EQ(f.table.CodePage(), row.codePage) << row.name;
    ASSERT_TRUE(f.table.Locate("PARTNO", "P1")) << row.name;
    EXPECT_EQ(f.table.FieldByName("DESC").AsString(), "Cr\xC3\xA8me") << row.name;
    // The key is given in UTF-8 while the column holds the table's encoding, so a lookup has to
    // bring both to the same form before it compares them.
    EXPECT_TRUE(f.table.Locate("DESC", "Cr\xC3\xA8me")) << row.name;
    f.AddRow("P2", 1, 1, 0, "Br\xC3\xBBl\xC3\xA9" "e");
    auto bytes = ReadBytes(f.Path());
    // P2 was appended behind P1 and is therefore record 1. Its bytes show that new text is written
    // in the encoding named by the .cpg file and not in the default one.
    EXPECT_EQ(DescBytesOfRecord(bytes, 1), Pad(row.brulee, 25)) << row.name;
    EXPECT_EQ(bytes[29], 0x00) << row.name << ": the language driver stays unmarked";
    EXPECT_EQ(ReadBytes(f.dir.File("Parts.cpg")), std::vector<uint8_t>(row.cpg, row.cpg + std::strlen(row.cpg)));
  }
}

TEST(Table, CpgFileIsReadOnlyWhereNoLanguageDriverIsMarked) {
  struct Row {
    const char* name;
    uint8_t languageDriver;
    const char* cpgName;
    const char* cpg;
    std::string expected;  // the code page, or the error
  };
  // Code page 1252 is the fallback when neither the header nor a .cpg file names one, and a .cpg
  // of blanks counts as naming none. A name the engine does not know is an error instead of a
  // fallback, because guessing would garble text. Driver 0x02 stands for code page 850 and wins
  // over a .cpg that says otherwise.
  const std::vector<Row> rows = {
      {"no_cpg_reads_as_1252", 0x00, nullptr, "", "1252"},
      {"blank_cpg_reads_as_1252", 0x00, "Parts.cpg", " \n", "1252"},
      {"upper_case_cpg", 0x00, "PARTS.CPG", "UTF-8", "65001"},
      {"marked_driver_wins", 0x02, "Parts.cpg", "UTF-8", "850"},
      {"unknown_cpg_is_refused", 0x00, "Parts.cpg", "UTF-16",
       "unknown code page 'UTF-16' in its .cpg file"},
  };
  for (const auto& row : rows) {
    Fixture f;
    RawTable raw;
    raw.languageDriver = row.languageDriver;
    raw.columns = PartsColumns();
    WriteBytes(f.Path(), raw.Bytes());
    // A null name means that no .cpg file is written; this differs from the blank file of the next
    // case.
    if (row.cpgName) WriteBytes(f.dir.File(row.cpgName), std::vector<uint8_t>(row.cpg, row.cpg + std::strlen(row.cpg)));
    std::string actual;
    try {
      f.table.Open();
      actual = std::to_string(f.table.CodePage());
    } catch (const EDatabaseError& e) {
      const std::string prefix = "Cannot open table '" + f.Path() + "': ";
      actual = e.Message().rfind(prefix, 0) == 0 ? e.Message().substr(prefix.size()) : e.Message();
    }
    EXPECT_EQ(actual, row.expected) << row.name;
  }
}

// In a UTF-8 table a column's width counts bytes: over-long text is cut as it always was, to the
// field's size in characters and the column's width in bytes, and never inside a character.
TEST(Table, Utf8TextIsCutAtACharacterBoundary) {
  Fixture f;
  RawTable raw;
  raw.languageDriver = 0x00;
  raw.columns = PartsColumns();
  WriteBytes(f.Path(), raw.Bytes());
  WriteBytes(f.dir.File("Parts.cpg"), {'U', 'T', 'F', '-', '8'});
  TStringField partNo(f.table, "PARTNO", 12);
  TStringField desc(f.table, "DESC", 25);
  f.table.Open();
  std::string e20;
  for (int i = 0; i < 20; ++i) e20 += "\xC3\xA9";
  f.table.Append();
  partNo.SetAsString("AB" + e20);  // 22 characters, 42 bytes: 2 + 5 characters fit 12 bytes
  desc.SetAsString("x" + e20);     // 21 characters, 41 bytes: 1 + 12 characters fit 25 bytes
  f.table.Post();
  // substr counts bytes, so 10 means five letters of two bytes each. The field size alone would
  // allow "AB" and ten letters, 22 bytes; the column's 12 bytes are the tighter limit and leave 2
  // + 10. For DESC the result is 1 + 24 = 25 bytes.
  EXPECT_EQ(partNo.AsString(), "AB" + e20.substr(0, 10));
  EXPECT_EQ(desc.AsString(), "x" + e20.substr(0, 24));
  f.table.Append();
  // With one byte per character the size and the width set the same limit, so 15 letters are cut
  // to 12.
  partNo.SetAsString("ABCDEFGHIJKLMNO");
  f.table.Post();
  EXPECT_EQ(partNo.AsString(), "ABCDEFGHIJKL") << "ASCII is cut to the size as before";
}

TEST(Table, FloatFieldRoundsHalvesToEven) {
  struct Row {
    const char* text;
    int32_t expected;
  };
  // A half goes to the even neighbour: 2.5 becomes 2, 3.5 becomes 4 and 0.5 becomes 0. Rounding
  // halves away from zero would give 3, 4 and 1. Other fractions go to the nearest integer, and a
  // blank field reads as 0.
  const std::vector<Row> rows = {{"2.5", 2}, {"3.5", 4}, {"-2.5", -2}, {"2.4", 2}, {"2.6", 3}, {"0.5", 0}, {"", 0}};
  Fixture f;
  RawTable raw;
  raw.columns = PartsColumns(1);
  for (const auto& row : rows) raw.records.push_back(PartsRecord(row.text, "", "", row.text, ""));
  WriteBytes(f.Path(), raw.Bytes());
  f.table.Open();
  f.table.First();
  // The list and the table are walked in step, which works because a table visits its rows in file
  // order. The ASSERT stops the test if the table has fewer rows than the list.
  for (const auto& row : rows) {
    ASSERT_FALSE(f.table.Eof());
    EXPECT_EQ(f.table.FieldByName("ONHAND").AsInteger(), row.expected) << "stored '" << row.text << "'";
    f.table.Next();
  }
}

TEST(Table, RejectedValuesLeaveThePendingRowUnchanged) {
  Fixture f;
  f.CreateEmpty();
  f.table.Open();
  f.AddRow("P1", 2.5, 7);
  f.table.Edit();
  TField& price = f.table.FieldByName("UNITPRICE");
  // N(19,4) means 19 characters in all with 4 decimals, which leaves 14 digits before the point.
  // 1e30 needs 31, so it is refused when it is set instead of being cut or stored as something
  // else.
  EXPECT_EQ(ErrorOf([&] { price.SetAsFloat(1e30); }), "Value 1e+30 does not fit field 'UNITPRICE' (N(19,4))");
  EXPECT_EQ(ErrorOf([&] { price.SetAsString("abc"); }), "'abc' is not a valid floating point value");
  EXPECT_EQ(price.AsFloat(), 2.5);
  f.table.Cancel();
  // The same field object is used after Cancel: the setter checks the table's state at each call,
  // so holding on to a field does not allow writing outside an edit.
  EXPECT_EQ(ErrorOf([&] { price.SetAsFloat(1); }), "Dataset not in edit or insert mode");
}

// ---- reading files of other programs

TEST(Table, DeletedRowsAreNeverVisited) {
  Fixture f;
  RawTable raw;
  raw.columns = PartsColumns();
  // The flag '*' marks a deleted record. One stands at the very start and one between live rows,
  // so both First and Next have to skip them.
  raw.records = {PartsRecord("A", "", "1", "1", "1", '*'), PartsRecord("B", "", "1", "1", "1"),
                 PartsRecord("C", "", "1", "1", "1", '*'), PartsRecord("D", "", "1", "1", "1")};
  WriteBytes(f.Path(), raw.Bytes());
  f.table.Open();
  EXPECT_EQ(f.table.RecordCount(), 2);
  EXPECT_EQ(f.PartNumbers(), (std::vector<std::string>{"B", "D"}));
  EXPECT_FALSE(f.table.Locate("PARTNO", "A"));
}

// Reads the 32-bit little-endian record count at bytes 4 to 7; the bytes 00 01 00 00 give 256.
// Each byte is widened to unsigned before the shift, since a large top byte shifted as an int
// would run into the sign bit.
uint32_t CountInHeader(const std::vector<uint8_t>& file) {
  return static_cast<uint32_t>(file[4]) | (static_cast<uint32_t>(file[5]) << 8) |
         (static_cast<uint32_t>(file[6]) << 16) | (static_cast<uint32_t>(file[7]) << 24);
}

// A writer killed between writing a record and counting it, a file cut short, or a record
// damaged in its flag byte: the engine reads the complete, sound rows; opening for writing makes
// the header count agree with the complete records (so readers that trust the count see the
// same rows) and changes no other byte but the change serial; a read-only open changes nothing.
TEST(Table, CountAndSizeThatDisagreeGiveTheCompleteRows) {
  struct Row {
    const char* name;
    std::vector<char> flags;  // one record per flag, part numbers R0, R1, ...
    std::optional<uint32_t> count;
    std::string tail;
    std::vector<std::string> expected;
    // This counts records in the file, deleted and damaged ones included, so it can be larger than
    // the number of expected rows.
    uint32_t countAfterOpen;
    // Records inside the header's count whose flag is neither a blank nor '*'. They are skipped
    // when reading but keep their place in the file.
    int damaged;
  };
  // 30 bytes of a record, as left by a write that stopped midway. It looks like the start of a
  // live row but is not complete, so it must not become one.
  const std::string halfRecord = PartsRecord("RX", "", "", "", "").substr(0, 30);
  // The header's count decides what a bad flag means. Inside the count the record is damaged and
  // skipped: with a NUL flag on the second of three, R0 and R2 remain and the count stays 3. Past
  // the count a bad flag means that the bytes are no record: 'j' after two counted records leaves
  // the count at 2. An uncounted record with a valid flag is taken in, also when it is deleted,
  // which raises the count from 2 to 3 but adds no row.
  const std::vector<Row> rows = {
      {"header_counts_more_than_written", {' ', ' '}, 5, "\x1A", {"R0", "R1"}, 2, 0},
      {"half_written_record_after_count", {' ', ' '}, 2, halfRecord, {"R0", "R1"}, 2, 0},
      {"complete_uncounted_record", {' ', ' ', ' '}, 2, "\x1A", {"R0", "R1", "R2"}, 3, 0},
      {"uncounted_record_then_half_record", {' ', ' ', ' '}, 2, halfRecord, {"R0", "R1", "R2"}, 3, 0},
      {"uncounted_deleted_record", {' ', ' ', '*'}, 2, "\x1A", {"R0", "R1"}, 3, 0},
      {"uncounted_bytes_without_flag", {' ', ' ', 'j'}, 2, "\x1A", {"R0", "R1"}, 2, 0},
      {"end_marker_then_junk", {' ', ' '}, 2, "\x1A" + std::string(100, 'j'), {"R0", "R1"}, 2, 0},
      {"no_end_marker", {' ', ' '}, 2, "", {"R0", "R1"}, 2, 0},
      {"header_counts_a_half_record", {' ', ' '}, 3, halfRecord, {"R0", "R1"}, 2, 0},
      {"counted_record_with_nul_flag", {' ', '\0', ' '}, 3, "\x1A", {"R0", "R2"}, 3, 1},
      {"counted_record_with_letter_flag", {'X', ' ', 'X'}, 3, "\x1A", {"R1"}, 3, 2},
  };
  for (const bool readOnly : {false, true}) {
    for (const auto& row : rows) {
      const std::string name = std::string(row.name) + (readOnly ? " (read-only)" : "");
      Fixture f;
      RawTable raw;
      raw.columns = PartsColumns();
      for (size_t i = 0; i < row.flags.size(); ++i) {
        raw.records.push_back(PartsRecord("R" + std::to_string(i), "", "1", "1", "1"));
        // The first byte of a record is its deletion flag, so replacing it leaves the column
        // values intact.
        raw.records.back()[0] = row.flags[i];
      }
      raw.countInHeader = row.count;
      raw.tail = row.tail;
      const std::vector<uint8_t> before = raw.Bytes();
      WriteBytes(f.Path(), before);
      f.table.SetReadOnly(readOnly);
      // The capture encloses Open alone, so messages from later calls cannot satisfy or spoil the
      // checks on the diagnostics.
      testing::internal::CaptureStderr();
      f.table.Open();
      const std::string diagnostics = testing::internal::GetCapturedStderr();
      EXPECT_EQ(f.PartNumbers(), row.expected) << name;
      EXPECT_EQ(f.table.RecordCount(), static_cast<int>(row.expected.size())) << name;
      EXPECT_EQ(f.table.DamagedRecords(), row.damaged) << name;
      EXPECT_EQ(diagnostics.find("damaged") != std::string::npos, row.damaged > 0) << name << ": " << diagnostics;

      std::vector<uint8_t> after = ReadBytes(f.Path());
      if (readOnly) {
        // A read-only table shows the same rows but leaves the file byte for byte as it was. The
        // loop goes on to the next case here because the append below needs a writable table.
        EXPECT_EQ(after, before) << name;
        continue;
      }
      EXPECT_EQ(CountInHeader(after), row.countAfterOpen) << name;
      // The repair is reported exactly when the count in the file has changed; opening a
      // consistent file must not mention one.
      EXPECT_EQ(diagnostics.find("now counts") != std::string::npos, CountInHeader(before) != row.countAfterOpen)
          << name << ": " << diagnostics;
      // Only the count (4..7) and the change serial (16..19) may differ.
      ASSERT_EQ(after.size(), before.size()) << name;
      for (size_t i = 0; i < after.size(); ++i)
        if ((i < 4 || i > 7) && (i < 16 || i > 19)) {
          EXPECT_EQ(after[i], before[i]) << name << " byte " << i;
        }

      // The next append lands after the complete records and leaves a sound file.
      f.AddRow("NEW", 1, 1);
      auto expected = row.expected;
      expected.push_back("NEW");
      EXPECT_EQ(f.PartNumbers(), expected) << name;
      ExpectSoundFile(f.Path(), row.countAfterOpen + 1, 5);
    }
  }
}

// An append-only table and a table of rows on one file: each sees the other's writes, the file
// stays sound after each, and opening for writing counts a record a killed writer left uncounted.
TEST(AppendTable, WritesTheSameFileATableReadsAndReadsItsRecordsByIndex) {
  Fixture f;
  RawTable raw;
  raw.columns = PartsColumns();
  raw.records = {PartsRecord("R0", "", "1", "1", "1"), PartsRecord("R1", "", "1", "1", "1")};
  raw.countInHeader = 1;  // R1 was written by a writer killed before it counted it
  WriteBytes(f.Path(), raw.Bytes());
  TAppendTable log;
  // Opening for writing repairs the count from 1 to 2 and says so on stderr, so the capture has to
  // begin before Open.
  testing::internal::CaptureStderr();
  log.Open(f.Path());
  EXPECT_NE(testing::internal::GetCapturedStderr().find("it now counts 2"), std::string::npos);
  EXPECT_EQ(log.RecordCount(), 2u);
  // Column names are matched without regard to case. The index is looked up once and then used for
  // each record.
  const int partNo = log.ColumnIndex("partno"), onHand = log.ColumnIndex("ONHAND");
  EXPECT_EQ(ErrorOf([&] { log.ColumnIndex("NONE"); }), "Field 'NONE' not found");

  // A record is a plain byte buffer owned by the caller. The setters change just the buffer, and
  // nothing reaches the file until Append or Rewrite.
  std::vector<uint8_t> record = log.BlankRecord();
  log.SetText(record, partNo, "A2");
  log.SetInteger(record, onHand, -7);
  // Append returns the zero-based index of the new record: behind R0 and R1 it is 2.
  EXPECT_EQ(log.Append(record), 2u);
  ExpectSoundFile(f.Path(), 3, 5);
  EXPECT_EQ(ErrorOf([&] { log.SetText(record, log.ColumnIndex("UNITPRICE"), "1e30"); }),
            "Value 1e+30 does not fit field 'UNITPRICE' (N(19,4))");
  EXPECT_EQ(ErrorOf([&] { log.SetText(record, partNo, "\xCE\xA9"); }),
            "The text '\xCE\xA9' holds characters that code page 1252 cannot store.");

  f.table.Open();
  EXPECT_EQ(f.PartNumbers(), (std::vector<std::string>{"R0", "R1", "A2"}));
  f.AddRow("T3", 1, 5);
  // Starting from a new blank record keeps the -7 of A2 out of A4, whose ONHAND is expected to
  // read as 0 further down.
  record = log.BlankRecord();
  log.SetText(record, partNo, "A4");
  // The other table wrote T3 as record 3 in the meantime. Append has to take its position from the
  // file's present state; a remembered count would give 3 and overwrite that row.
  EXPECT_EQ(log.Append(record), 4u) << "after the row the other table appended";
  log.MarkDeleted(0);
  dbf::RecordBytes block;
  ASSERT_EQ(log.Read(2, 1, block), 1u);
  // Rewrite replaces a whole record, so the present bytes are read, copied and changed in one
  // column; starting from a blank record would erase the others.
  std::vector<uint8_t> changed(block.begin(), block.end());
  log.SetInteger(changed, onHand, 12);
  log.Rewrite(2, changed);
  ExpectSoundFile(f.Path(), 5, 5);
  // The open table shows the deletion, the new row and the rewritten one without being reopened or
  // refreshed by hand.
  EXPECT_EQ(f.PartNumbers(), (std::vector<std::string>{"R1", "A2", "T3", "A4"}));
  ASSERT_TRUE(f.table.Locate("PARTNO", "A2"));
  EXPECT_EQ(f.table.FieldByName("ONHAND").AsInteger(), 12);

  // Asking for 100 records from index 0 yields the 5 that exist. They lie back to back in the
  // block, so record k starts at k times the record length.
  ASSERT_EQ(log.Read(0, 100, block), 5u) << "every record, the deleted one too";
  const size_t length = log.RecordLength();
  EXPECT_FALSE(TAppendTable::Live(std::span<const uint8_t>(block.data(), length)));
  std::vector<std::string> numbers;
  for (size_t k = 0; k < 5; ++k) numbers.push_back(log.Text(std::span(block.data() + k * length, length), partNo));
  EXPECT_EQ(numbers, (std::vector<std::string>{"R0", "R1", "A2", "T3", "A4"}));
  EXPECT_EQ(log.Integer(std::span(block.data() + 3 * length, length), onHand), 5);
  EXPECT_EQ(log.Integer(std::span(block.data() + 4 * length, length), onHand), 0) << "blank reads as 0";
  // A start index just past the last record gives 0 and no error, so a reading loop can end on
  // that.
  EXPECT_EQ(log.Read(5, 10, block), 0u);
}

TEST(Table, ReadsDbase4AndOtherColumnKinds) {
  Fixture f;
  RawTable raw;
  raw.version = 0x8B;
  // Language driver 0x01 selects code page 437, in which the byte 82 is the letter é.
  raw.languageDriver = 0x01;
  raw.columns = {{"NAME", 'C', 8, 0, 0},
                 {"QTY", 'F', 10, 2, 0},
                 {"OK", 'L', 1, 0, 0},
                 {"SINCE", 'D', 8, 0, 0},
                 {"NOTES", 'M', 10, 0, 0}};
  // The first blank is the deletion flag; the values follow at the widths 8, 10, 1, 8 and 10.
  // Together with the flag that makes 38 bytes, and a value of another length would shift all
  // columns after it.
  raw.records = {" Caf\x82    " + dbtest::Pad("12.50", 10, true) + "T" + "20240517" + "         7"};
  WriteBytes(f.Path(), raw.Bytes());
  // The locale is switched by hand and put back by the last two lines. The checks in between are
  // EXPECTs, because an ASSERT would return early and leave this locale to the tests that follow.
  setenv("LC_ALL", "C.UTF-8", 1);
  setlocale(LC_ALL, "");
  f.table.Open();
  f.table.First();
  EXPECT_EQ(f.table.FieldByName("NAME").AsString(), "Caf\xC3\xA9");
  EXPECT_EQ(f.table.FieldByName("QTY").AsFloat(), 12.5);
  EXPECT_EQ(f.table.FieldByName("QTY").DataType(), TFieldType::ftFloat);
  EXPECT_EQ(f.table.FieldByName("OK").AsString(), "T");
  EXPECT_EQ(f.table.FieldByName("SINCE").AsString(), "20240517");
  // A memo column holds a reference in the table itself, and the field returns that text, here "7"
  // without its leading blanks, not the memo's contents.
  EXPECT_EQ(f.table.FieldByName("NOTES").AsString(), "7");
  EXPECT_EQ(f.table.FieldByName("NOTES").DataType(), TFieldType::ftMemo);
  f.table.Edit();
  EXPECT_EQ(ErrorOf([&] { f.table.FieldByName("OK").SetAsString("F"); }),
            "Field 'OK' of kind Boolean cannot be modified");
  EXPECT_EQ(ErrorOf([&] { f.table.FieldByName("NAME").SetAsString("\xC3\xA9t\xC3\xA9\xE2\x82\xAC"); }),
            "The text '\xC3\xA9t\xC3\xA9\xE2\x82\xAC' holds characters that code page 437 cannot store.")
      << "code page 437 has no euro sign";
  f.table.FieldByName("NAME").SetAsString("\xC3\xA9t\xC3\xA9");
  f.table.Post();
  auto bytes = ReadBytes(f.Path());
  // A header of 32 bytes, five column descriptors of 32 each and a terminator make 193. After the
  // deletion flag, NAME therefore fills bytes 194 to 201.
  const size_t headerLength = 32 + 5 * 32 + 1;
  EXPECT_EQ(std::string(bytes.begin() + headerLength + 1, bytes.begin() + headerLength + 9), "\x82t\x82     ")
      << "text is stored in the table's code page 437";
  EXPECT_EQ(bytes[0], 0x8B) << "the version byte stays";
  setlocale(LC_ALL, "C");
  unsetenv("LC_ALL");
}

// ---- lookups

TEST(Table, LocateIsExactAndCaseSensitive) {
  struct Row {
    const char* key;
    bool found;
    std::string foundDesc;
  };
  Fixture f;
  f.CreateEmpty();
  f.table.Open();
  f.AddRow("AB", 1, 1, 0, "first AB");
  f.AddRow("AB1", 1, 1, 0, "ab one");
  f.AddRow(" AB", 1, 1, 0, "leading blank");
  f.AddRow("AB", 1, 1, 0, "second AB");
  // A key must equal the value with its padding removed. "A" is just a beginning, "AB " carries a
  // blank that counts, and the 15-character key is longer than the column, so it is not cut to
  // fit. " AB" is found because leading blanks belong to the value.
  const std::vector<Row> rows = {{"AB", true, "first AB"},       {"ab", false, ""},  {"A", false, ""},
                                 {"AB1", true, "ab one"},        {"AB ", false, ""}, {" AB", true, "leading blank"},
                                 {"AB1234567890123", false, ""}, {"", false, ""}};
  for (const auto& row : rows) {
    // Starting on the last row shows that a search begins at the top: row 3 also holds "AB", yet
    // the first row must be the one found.
    f.table.Last();
    bool found = f.table.Locate("PARTNO", row.key);
    EXPECT_EQ(found, row.found) << "key '" << row.key << "'";
    if (found) {
      EXPECT_EQ(f.table.FieldByName("DESC").AsString(), row.foundDesc) << "key '" << row.key << "'";
    } else {
      EXPECT_EQ(f.table.CurrentRow(), 3) << "a failed lookup leaves the current row: key '" << row.key << "'";
    }
  }
  // An unknown column is an error and not a failed search, so a misspelled name cannot pass for
  // "no such row".
  EXPECT_EQ(ErrorOf([&] { f.table.Locate("NOPE", "x"); }), "Field 'NOPE' not found");
}

// Lookups are answered by an index over the loaded rows; every change, here or through another
// table on the file, must reach it, and the first row in table order must still win.
TEST(Table, LookupsFollowEveryChangeAndTheFirstRowWins) {
  struct Step {
    const char* name;
    std::function<void(Fixture&, TTable& other)> change;
    std::vector<std::pair<std::string, std::string>> found;  // key, DESC of the row found ("" none)
  };
  // Renames the first row that holds the old number. A failed ASSERT leaves only this lambda; the
  // step's lookups still run afterwards.
  auto rename = [](TTable& t, const std::string& from, const std::string& to) {
    ASSERT_TRUE(t.Locate("PARTNO", from));
    t.Edit();
    t.FieldByName("PARTNO").SetAsString(to);
    t.Post();
  };
  // The steps build on one another and must stay in this order. The rows start as A, B, A with the
  // texts "first A", "B", "second A". Once the first is deleted and B has become C and then A, the
  // row with the text "B" stands before "second A" and must win the lookup of A. Renaming it to D
  // through the other table brings "second A" back.
  const std::vector<Step> steps = {
      {"as written", [](Fixture&, TTable&) {}, {{"A", "first A"}, {"B", "B"}, {"C", ""}}},
      {"the first of two rows deleted",
       [](Fixture& f, TTable&) {
         ASSERT_TRUE(f.table.Locate("PARTNO", "A"));
         f.table.Delete();
       },
       {{"A", "second A"}, {"B", "B"}}},
      {"renamed here", [&](Fixture& f, TTable&) { rename(f.table, "B", "C"); }, {{"B", ""}, {"C", "B"}}},
      {"renamed back onto an earlier row's number", [&](Fixture& f, TTable&) { rename(f.table, "C", "A"); },
       {{"A", "B"}, {"C", ""}}},
      {"renamed through another table", [&](Fixture&, TTable& other) { rename(other, "A", "D"); },
       {{"A", "second A"}, {"D", "B"}}},
      {"appended through another table",
       [](Fixture&, TTable& other) {
         other.Append();
         other.FieldByName("PARTNO").SetAsString("E");
         other.FieldByName("DESC").SetAsString("E elsewhere");
         other.Post();
       },
       {{"E", "E elsewhere"}, {"D", "B"}}},
      {"deleted through another table",
       [](Fixture&, TTable& other) {
         ASSERT_TRUE(other.Locate("PARTNO", "D"));
         other.Delete();
       },
       {{"D", ""}, {"A", "second A"}}},
      {"many rows appended here, past every growth of the index",
       [](Fixture& f, TTable&) {
         for (int i = 0; i < 300; ++i) f.AddRow("M" + std::to_string(i), 1, i, 0, "M" + std::to_string(i));
       },
       {{"M0", "M0"}, {"M150", "M150"}, {"M299", "M299"}, {"A", "second A"}, {"E", "E elsewhere"}}},
  };
  Fixture f;
  f.CreateEmpty();
  f.table.Open();
  f.AddRow("A", 1, 1, 0, "first A");
  f.AddRow("B", 1, 1, 0, "B");
  f.AddRow("A", 1, 1, 0, "second A");
  TTable other;
  other.SetDatabase(&f.db);
  // The name has no extension here but leads to the same file as "Parts.dbf".
  other.SetTableName("Parts");
  other.Open();
  for (const Step& step : steps) {
    step.change(f, other);
    for (const auto& [key, desc] : step.found) {
      const bool found = f.table.Locate("PARTNO", key);
      EXPECT_EQ(found, !desc.empty()) << step.name << ": key " << key;
      if (found) {
        EXPECT_EQ(f.table.FieldByName("DESC").AsString(), desc) << step.name << ": key " << key;
      }
      // The second table has to give the same answer after each step, so changes must travel in
      // both directions.
      EXPECT_EQ(other.Locate("PARTNO", key), !desc.empty()) << step.name << ", other table: key " << key;
    }
  }
}

// Another program may cut the file short under an open table (a tool that rewrites it in place).
// The lookup, which looks at the mapped header, reports the damage instead of ending the process
// with SIGBUS, and the table reads the file again once it is whole.
TEST(Table, ALookupOnAFileCutShortUnderItReportsInsteadOfCrashing) {
  Fixture f;
  f.CreateEmpty();
  f.table.Open();
  f.AddRow("A", 1, 1, 0, "first A");
  const std::vector<uint8_t> whole = ReadBytes(f.Path());
  ASSERT_EQ(truncate(f.Path().c_str(), 0), 0);
  // Any database error will do, and its wording is left open. Touching a mapped page that lies
  // beyond the end of the file would raise SIGBUS, so the engine has to notice the lost length
  // before it reads the header.
  EXPECT_NE(ErrorOf([&] { f.table.Locate("PARTNO", "A"); }), "(no error)");
  WriteBytes(f.Path(), whole);
  f.table.Close();
  f.table.Open();
  EXPECT_TRUE(f.table.Locate("PARTNO", "A"));
}

// Other programs pad text with NULs instead of blanks; a lookup reads those as blanks, whatever
// bytes the rest of the value holds.
TEST(Table, LookupsFindValuesPaddedWithNuls) {
  Fixture f;
  RawTable raw;
  raw.columns = PartsColumns();
  auto nulPadded = [](const std::string& partNo) {
    std::string record = PartsRecord(partNo, "", "1", "1", "1");
    // PARTNO fills bytes 1 to 12 of the record. For "N1" the bytes 3 to 12 become NUL; for
    // "TWELVE-CHARS" the range is empty, which covers a value with no padding at all.
    std::fill(record.begin() + 1 + static_cast<std::ptrdiff_t>(partNo.size()), record.begin() + 13, '\0');
    return record;
  };
  for (const std::string partNo : {"N1", "\xC9T\xC9-8", "TWELVE-CHARS", "SEVEN77", "EIGHT888"})
    raw.records.push_back(nulPadded(partNo));
  WriteBytes(f.Path(), raw.Bytes());
  f.table.Open();
  // The stored byte C9 and the key's bytes C3 89 are the same letter É, so the conversion of the
  // key has to work together with the NUL padding.
  for (const std::string key : {"N1", "\xC3\x89T\xC3\x89-8", "TWELVE-CHARS", "SEVEN77", "EIGHT888"})
    EXPECT_TRUE(f.table.Locate("PARTNO", key)) << key;
  // Keys one character short or with an added blank must still fail: treating NULs as padding may
  // not turn the comparison into a prefix match.
  for (const std::string key : {"N", "N1 ", "SEVEN7", "EIGHT88", "TWELVE-CHAR"})
    EXPECT_FALSE(f.table.Locate("PARTNO", key)) << key;
}

// FindRow looks past a given row and leaves the pending row and the current row alone, so a
// posting caller can look for a second holder of a value.
TEST(Table, FindRowLooksPastARowWithoutLeavingEditMode) {
  Fixture f;
  f.CreateEmpty();
  f.table.Open();
  f.AddRow("A", 1, 1);
  f.AddRow("B", 1, 1);
  f.AddRow("A", 1, 1);
  ASSERT_TRUE(f.table.Locate("PARTNO", "B"));
  f.table.Edit();
  f.table.FieldByName("PARTNO").SetAsString("A");
  // Without a third argument the search covers the table from the top. With one it starts behind
  // that row: past row 0 the next "A" is row 2, and past row 2 there is none, which gives -1.
  EXPECT_EQ(f.table.FindRow("PARTNO", "A"), 0);
  EXPECT_EQ(f.table.FindRow("PARTNO", "A", 0), 2);
  EXPECT_EQ(f.table.FindRow("PARTNO", "A", 2), -1);
  EXPECT_EQ(f.table.FindRow("PARTNO", "B"), 1) << "the pending row is not yet the table's";
  EXPECT_EQ(f.table.FindRow("ONHAND", "1", 0), 1) << "columns without an index are walked";
  EXPECT_EQ(f.table.State(), TDataSetState::dsEdit);
  EXPECT_EQ(f.table.CurrentRow(), 1);
  f.table.Cancel();
}

TEST(Table, WalkEndsOnTheLastRow) {
  Fixture f;
  f.CreateEmpty();
  f.table.Open();
  f.table.First();
  EXPECT_TRUE(f.table.Eof());
  // -1 stands for "no current row". Fields then read as empty, while Edit is refused because there
  // is nothing to change.
  EXPECT_EQ(f.table.CurrentRow(), -1);
  EXPECT_EQ(f.table.FieldByName("PARTNO").AsString(), "");
  EXPECT_EQ(ErrorOf([&] { f.table.Edit(); }), "Cannot perform this operation on an empty dataset");
  f.AddRow("A", 1, 1);
  f.AddRow("B", 1, 1);
  f.table.First();
  f.table.Next();
  // Reaching the last row is not yet the end. Eof turns true when Next is called there, so the
  // usual loop from First until Eof handles the last row once. The current row stays on it and its
  // fields remain readable.
  EXPECT_FALSE(f.table.Eof());
  f.table.Next();
  EXPECT_TRUE(f.table.Eof());
  EXPECT_EQ(f.table.CurrentRow(), 1);
  EXPECT_EQ(f.table.FieldByName("PARTNO").AsString(), "B");
}

// ---- editing

TEST(Table, CancelKeepsTheRowAndLeavesBrowseMode) {
  Fixture f;
  f.CreateEmpty();
  f.table.Open();
  f.AddRow("P1", 1, 5);
  f.table.Edit();
  EXPECT_EQ(f.table.State(), TDataSetState::dsEdit);
  f.table.FieldByName("ONHAND").SetAsInteger(1);
  f.table.Cancel();
  EXPECT_EQ(f.table.State(), TDataSetState::dsBrowse);
  // Cancel drops the pending 1, and the field shows the stored 5 again.
  EXPECT_EQ(f.table.FieldByName("ONHAND").AsInteger(), 5);
  f.table.Append();
  f.table.FieldByName("PARTNO").SetAsString("GHOST");
  f.table.Cancel();
  EXPECT_EQ(f.table.RecordCount(), 1);
  ExpectSoundFile(f.Path(), 1, 5);
}

TEST(Table, TwoTablesOnOneFileSeeEachOthersChangesAndLocks) {
  Fixture f;
  f.CreateEmpty();
  f.table.Open();
  TTable other;
  other.SetDatabase(&f.db);
  other.SetTableName("Parts");
  // A short timeout keeps the test quick, since a refused lock is reported only after the wait.
  other.SetLockTimeout(std::chrono::milliseconds(50));
  other.Open();
  f.AddRow("P1", 1, 10);
  EXPECT_EQ(other.RecordCount(), 1) << "a row appended elsewhere is seen";
  ASSERT_TRUE(other.Locate("PARTNO", "P1"));
  // Edit takes a lock on the row and holds it until Post or Cancel. In the meantime the first
  // table can still locate and read the row but can neither edit nor delete it.
  other.Edit();
  ASSERT_TRUE(f.table.Locate("PARTNO", "P1"));
  f.table.SetLockTimeout(std::chrono::milliseconds(50));
  EXPECT_EQ(ErrorOf([&] { f.table.Edit(); }), "Record locked by another user.");
  EXPECT_EQ(ErrorOf([&] { f.table.Delete(); }), "Record locked by another user.");
  other.FieldByName("ONHAND").SetAsInteger(11);
  other.Post();
  f.table.Edit();
  EXPECT_EQ(f.table.FieldByName("ONHAND").AsInteger(), 11) << "Edit re-reads the row under its lock";
  // Needed before the next line: while this table stays in edit mode it holds the lock, and the
  // other table's Delete would be refused.
  f.table.Cancel();
  other.Delete();
  EXPECT_EQ(f.table.RecordCount(), 0) << "a row deleted elsewhere is gone";
}

// Every write on a table that cannot be written says so in the same words, whether the file is
// read-only for this process or the table was opened for reading.
TEST(Table, EveryWriteOnAReadOnlyTableSaysItIsReadOnly) {
  struct Write {
    const char* name;
    std::function<void(TTable&)> run;
  };
  const std::vector<Write> writes = {
      {"append_and_post",
       [](TTable& t) {
         // The test does not say which of the three steps has to throw, only that the sequence
         // ends with the read-only message.
         t.Append();
         t.FieldByName("PARTNO").SetAsString("NEW");
         t.Post();
       }},
      {"edit", [](TTable& t) { t.Edit(); }},
      {"delete", [](TTable& t) { t.Delete(); }},
  };
  struct Access {
    const char* name;
    bool openReadOnly;
    bool chmodFile;
  };
  std::vector<Access> accesses = {{"opened_read_only", true, false}};
  // Permission bits do not stop the superuser from writing, so under root the file would open as
  // writable and this case would fail.
  if (geteuid() != 0) accesses.push_back({"file_mode_0444", false, true});
  for (const auto& access : accesses) {
    for (const auto& write : writes) {
      Fixture f;
      f.CreateEmpty();
      f.table.Open();
      // The row is written while the file is still writable; access is restricted only after
      // Close.
      f.AddRow("P1", 1, 5);
      f.table.Close();
      if (access.chmodFile) chmod(f.Path().c_str(), 0444);
      f.table.SetReadOnly(access.openReadOnly);
      f.table.Open();
      ASSERT_TRUE(f.table.Locate("PARTNO", "P1"));
      EXPECT_EQ(ErrorOf([&] { write.run(f.table); }), "Table '" + f.Path() + "' is read-only")
          << access.name << " " << write.name;
      // Cancel is called whichever step failed, so it must also be harmless on a table that never
      // left browse mode.
      f.table.Cancel();
      EXPECT_EQ(f.table.State(), TDataSetState::dsBrowse) << access.name << " " << write.name;
      EXPECT_EQ(f.PartNumbers(), std::vector<std::string>{"P1"}) << access.name << " " << write.name;
    }
  }
}

// ---- change notification

class Recorder : public TDataSetObserver {
 public:
  std::vector<std::string> events;
  void RowsAboutToBeInserted(int a, int b) override { events.push_back("about-insert " + Range(a, b)); }
  void RowsInserted(int a, int b) override { events.push_back("inserted " + Range(a, b)); }
  void RowsAboutToBeRemoved(int a, int b) override { events.push_back("about-remove " + Range(a, b)); }
  void RowsRemoved(int a, int b) override { events.push_back("removed " + Range(a, b)); }
  void RowChanged(int row) override { events.push_back("changed " + std::to_string(row)); }
  void AboutToReset() override { events.push_back("about-reset"); }
  void Reset() override { events.push_back("reset"); }
  void CurrentRowChanged(int row) override { events.push_back("current " + std::to_string(row)); }
  void StateChanged(TDataSetState s) override {
    // The state's numeric value is the index, so the names must keep the order of the enumeration.
    const char* names[] = {"inactive", "browse", "edit", "insert"};
    events.push_back(std::string("state ") + names[static_cast<int>(s)]);
  }
  void DataSetDestroyed(TTable*) override { events.push_back("destroyed"); }
  // Hands over the events and leaves an empty list, so each check covers just what happened since
  // the previous one.
  std::vector<std::string> Take() { return std::exchange(events, {}); }

 private:
  static std::string Range(int a, int b) { return std::to_string(a) + ".." + std::to_string(b); }
};

using Events = std::vector<std::string>;

TEST(Table, ObserversLearnOfEveryChangeThroughADataSource) {
  Fixture f;
  f.CreateEmpty();
  // The source is attached before Open so that the observer sees the opening as well.
  TDataSource source(&f.table);
  Recorder grid;
  source.Subscribe(&grid);
  f.table.Open();
  EXPECT_EQ(grid.Take(), (Events{"about-reset", "reset", "state browse", "current -1"}));
  f.AddRow("A", 1, 1);
  // Append announces only a change of state; the row itself is announced at Post, between the
  // "about" and the "inserted" event, when its position is known. The state is already back to
  // browse by then.
  EXPECT_EQ(grid.Take(), (Events{"state insert", "state browse", "about-insert 0..0", "inserted 0..0", "current 0"}));
  f.AddRow("B", 1, 1);
  grid.Take();
  ASSERT_TRUE(f.table.Locate("PARTNO", "A"));
  EXPECT_EQ(grid.Take(), (Events{"current 0"}));
  f.table.Edit();
  f.table.FieldByName("ONHAND").SetAsInteger(3);
  f.table.Post();
  // Setting a field sends nothing here; one "changed" follows at Post.
  EXPECT_EQ(grid.Take(), (Events{"state edit", "state browse", "changed 0"}));
  f.table.Delete();
  // When row 0 goes, B moves up to index 0 and becomes current. The current event is sent although
  // the number is the same, because it now means another row.
  EXPECT_EQ(grid.Take(), (Events{"about-remove 0..0", "removed 0..0", "current 0"}));
  EXPECT_EQ(f.table.FieldByName("PARTNO").AsStringAt(0), "B");

  // A change by another table on the same file is a reset at the next synchronisation.
  TTable other;
  other.SetDatabase(&f.db);
  other.SetTableName("Parts.dbf");
  other.Open();
  other.Append();
  other.FieldByName("PARTNO").SetAsString("C");
  other.Post();
  f.table.Refresh();
  EXPECT_EQ(grid.Take(), (Events{"about-reset", "reset", "current 0"}));
  EXPECT_EQ(f.table.RowCount(), 2);
  EXPECT_EQ(f.table.FieldByName("PARTNO").AsStringAt(1), "C");

  // A walk with controls disabled announces only where it ended.
  f.table.DisableControls();
  for (f.table.First(); !f.table.Eof(); f.table.Next()) {
  }
  f.table.EnableControls();
  // The walk starts and ends inside the disabled section, so the stops at rows 0 and 1 are not
  // reported one by one; the single event names the final row.
  EXPECT_EQ(grid.Take(), (Events{"current 1"}));
  // The observer is declared after the source and is therefore destroyed first, so it has to be
  // taken off while both exist.
  source.Unsubscribe(&grid);
}

TEST(Table, DestroyingTheTableDetachesSourceAndFields) {
  Recorder grid;
  TDataSource source;
  source.Subscribe(&grid);
  // The fixture lives on the heap so that the table can be destroyed while the source and the
  // field still exist, the reverse of the usual order.
  auto f = std::make_unique<Fixture>();
  TStringField partNo(f->table, "PARTNO", 12);
  source.SetDataSet(&f->table);
  grid.Take();
  f.reset();
  EXPECT_EQ(source.DataSet(), nullptr);
  // To an observer of the source, the loss of the table looks like a reset to an inactive, empty
  // one, so a grid needs no special case for it.
  EXPECT_EQ(grid.Take(), (Events{"about-reset", "reset", "state inactive", "current -1"}));
  EXPECT_EQ(partNo.DataSet(), nullptr);
  // The field outlives its table and must know it: using it gives an error instead of following a
  // dangling pointer.
  EXPECT_EQ(ErrorOf([&] { partNo.AsString(); }), "Field 'PARTNO' has no dataset");
}

}  // namespace
