/*
 * Runs Registry operations against a real file in a temporary home directory and checks the error
 * code, the returned data and the content left behind. The rows of the operation table share one
 * path: a TestHome redirects the environment, Seed fills the store, RunOperation makes the row's
 * call, and DumpTree turns a fresh Read into text to compare. The single tests after them look at
 * what that table cannot show, such as the file's bytes, its inode, leftover temporary files and
 * damaged stores. Each test builds its own TestHome before it touches the store, because the
 * store's location comes from environment variables.
 */
#include "platform/registry/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/registry/reg_file.h"
#include "platform/registry/testing/registry_test_env.h"

namespace {

// Stored with upper-case letters, so that kClassLower can address the same key in another case and
// show which spelling the store keeps.
const char kClass[] = "CLSID\\{046CB035-4824-11D3-B83F-0040F67455FE}";

// The content every operation row starts from.
void Seed(const Registry& registry) {
  // A failed ASSERT here ends only Seed, not the test that called it, so the caller's comparisons
  // still run against a half-filled store.
  ASSERT_TRUE(registry.SetValue(kClass, "PartServer Object").ok());
  ASSERT_TRUE(registry.SetValue(std::string(kClass) + "\\LocalServer32", "/opt/vantoro/bin/vantoro").ok());
  // Only the leaf is set; Vantoro.PartServer comes into being as its parent and has no value.
  ASSERT_TRUE(registry.SetValue("Vantoro.PartServer\\Clsid", "{046CB035-4824-11D3-B83F-0040F67455FE}").ok());
}

// The store after Seed in DumpTree's form: a line without "=" is a key that has no value. It must
// change together with Seed, since rows for reads and refused changes expect exactly this text.
const std::string kSeedDump =
    "CLSID\n"
    "CLSID\\{046CB035-4824-11D3-B83F-0040F67455FE}=PartServer Object\n"
    "CLSID\\{046CB035-4824-11D3-B83F-0040F67455FE}\\LocalServer32=/opt/vantoro/bin/vantoro\n"
    "Vantoro.PartServer\n"
    "Vantoro.PartServer\\Clsid={046CB035-4824-11D3-B83F-0040F67455FE}\n";

enum class Op { kCreate, kSet, kQuery, kExists, kEnum, kDelete, kDeleteTree };

// One operation on a freshly seeded store and everything that can be observed of it. A refused
// operation has an empty result and kSeedDump as its dump, which shows that it changed nothing.
struct OpRow {
  // Becomes part of the test's name, so it must be unique within the table and consist of letters,
  // digits and underscores.
  const char* name;
  Op op;
  std::string key;
  std::string value;   // for kSet
  HRESULT code;
  std::string result;  // query: the value or "<none>"; enum: names joined by "|"; exists: "yes"/"no"
  std::string dump;    // the whole store afterwards
};

// GoogleTest finds this overload by the argument's type; without it a failing row would be printed
// as raw bytes.
void PrintTo(const OpRow& row, std::ostream* os) { *os << row.name; }

// Turns the differently typed results into one string so that a single test body can compare all
// rows. *code is set for each operation, *message only for one that failed.
std::string RunOperation(const Registry& registry, const OpRow& row, HRESULT* code, std::string* message) {
  // Generic because the calls return Results of different types; they share only ok(), code() and
  // error().
  auto keep = [&](const auto& result) {
    *code = result.code();
    if (!result.ok()) *message = result.error().message;
  };
  switch (row.op) {
    case Op::kCreate: keep(registry.CreateKey(row.key)); return "";
    case Op::kSet: keep(registry.SetValue(row.key, row.value)); return "";
    case Op::kDelete: keep(registry.DeleteKey(row.key)); return "";
    case Op::kDeleteTree: keep(registry.DeleteTree(row.key)); return "";
    case Op::kQuery: {
      auto value = registry.QueryValue(row.key);
      keep(value);
      return value.ok() ? value.value().value_or("<none>") : "";
    }
    case Op::kExists: {
      auto exists = registry.KeyExists(row.key);
      keep(exists);
      // A failed call gives "" rather than "no", so an error cannot pass for a missing key.
      return exists.ok() ? (exists.value() ? "yes" : "no") : "";
    }
    case Op::kEnum: {
      auto names = registry.EnumKeys(row.key);
      keep(names);
      // The separator goes before each name but the first: "CLSID", then
      // "CLSID|Vantoro.PartServer". No subkeys and a failed call both give "", and only the code
      // tells them apart.
      std::string joined;
      if (names.ok())
        for (const auto& name : names.value()) joined += (joined.empty() ? "" : "|") + name;
      return joined;
    }
  }
  // Every enumerator returns above; this serves only a value outside the enum.
  return "";
}

class RegistryOperation : public testing::TestWithParam<OpRow> {};

TEST_P(RegistryOperation, GivesResultAndContent) {
  const OpRow& row = GetParam();
  TestHome home;
  const Registry registry = home.Store();
  Seed(registry);
  HRESULT code = S_OK;
  std::string message;
  const std::string result = RunOperation(registry, row, &code, &message);
  EXPECT_EQ(code, row.code) << "key \"" << row.key << "\": expected " << HResultHex(row.code) << ", got "
                            << HResultHex(code) << " " << message;
  EXPECT_EQ(result, row.result) << "key \"" << row.key << "\"";
  // The content is compared after failed operations too, so a call that reports an error but still
  // changes the store is caught.
  auto tree = registry.Read();
  ASSERT_TRUE(tree.ok()) << tree.error().message;
  EXPECT_EQ(DumpTree(tree.value()), row.dump) << "key \"" << row.key << "\"";
}

// The same key as kClass, with the letters of both path parts in lower case.
const std::string kClassLower = "clsid\\{046cb035-4824-11d3-b83f-0040f67455fe}";

// Rows that address a key in another case expect the stored spelling in the dump. In
// set_empty_string_is_a_value the line "Vantoro.PartServer=" differs from the seeded
// "Vantoro.PartServer" by the "=" alone, which is the difference between an empty value and none.
// The bad path in set_with_bad_path_is_refused is CLSID\\x once the C++ escapes are resolved, so
// it has an empty part between two separators.
INSTANTIATE_TEST_SUITE_P(
    Rows, RegistryOperation,
    testing::Values(
        OpRow{"create_makes_missing_parents", Op::kCreate, "A\\B\\C", "", S_OK, "", "A\nA\\B\nA\\B\\C\n" + kSeedDump},
        OpRow{"create_existing_key_keeps_value_and_case", Op::kCreate, kClassLower, "", S_OK, "", kSeedDump},
        OpRow{"create_root_is_nothing_to_do", Op::kCreate, "", "", S_OK, "", kSeedDump},
        OpRow{"set_creates_missing_keys", Op::kSet, std::string(kClass) + "\\ProgID", "Vantoro.PartServer", S_OK, "",
              "CLSID\n"
              "CLSID\\{046CB035-4824-11D3-B83F-0040F67455FE}=PartServer Object\n"
              "CLSID\\{046CB035-4824-11D3-B83F-0040F67455FE}\\LocalServer32=/opt/vantoro/bin/vantoro\n"
              "CLSID\\{046CB035-4824-11D3-B83F-0040F67455FE}\\ProgID=Vantoro.PartServer\n"
              "Vantoro.PartServer\n"
              "Vantoro.PartServer\\Clsid={046CB035-4824-11D3-B83F-0040F67455FE}\n"},
        OpRow{"set_in_other_case_replaces_value_keeps_name", Op::kSet, "vantoro.partserver\\CLSID", "{X}", S_OK, "",
              "CLSID\n"
              "CLSID\\{046CB035-4824-11D3-B83F-0040F67455FE}=PartServer Object\n"
              "CLSID\\{046CB035-4824-11D3-B83F-0040F67455FE}\\LocalServer32=/opt/vantoro/bin/vantoro\n"
              "Vantoro.PartServer\n"
              "Vantoro.PartServer\\Clsid={X}\n"},
        OpRow{"set_empty_string_is_a_value", Op::kSet, "Vantoro.PartServer", "", S_OK, "",
              "CLSID\n"
              "CLSID\\{046CB035-4824-11D3-B83F-0040F67455FE}=PartServer Object\n"
              "CLSID\\{046CB035-4824-11D3-B83F-0040F67455FE}\\LocalServer32=/opt/vantoro/bin/vantoro\n"
              "Vantoro.PartServer=\n"
              "Vantoro.PartServer\\Clsid={046CB035-4824-11D3-B83F-0040F67455FE}\n"},
        OpRow{"set_on_root_is_refused", Op::kSet, "", "x", E_INVALIDARG, "", kSeedDump},
        OpRow{"set_with_bad_path_is_refused", Op::kSet, "CLSID\\\\x", "x", E_INVALIDARG, "", kSeedDump},
        OpRow{"query_gives_value", Op::kQuery, std::string(kClass) + "\\LocalServer32", "", S_OK,
              "/opt/vantoro/bin/vantoro", kSeedDump},
        OpRow{"query_ignores_letter_case", Op::kQuery, kClassLower + "\\localserver32", "", S_OK,
              "/opt/vantoro/bin/vantoro", kSeedDump},
        OpRow{"query_key_without_value_gives_none", Op::kQuery, "CLSID", "", S_OK, "<none>", kSeedDump},
        OpRow{"query_missing_key", Op::kQuery, "CLSID\\{00000000-0000-0000-0000-000000000000}", "", REGDB_E_KEYMISSING,
              "", kSeedDump},
        OpRow{"query_root_gives_none", Op::kQuery, "", "", S_OK, "<none>", kSeedDump},
        OpRow{"exists_in_other_case", Op::kExists, "VANTORO.PARTSERVER", "", S_OK, "yes", kSeedDump},
        OpRow{"exists_missing", Op::kExists, "Vantoro.PartServer\\CurVer", "", S_OK, "no", kSeedDump},
        OpRow{"enum_root", Op::kEnum, "", "", S_OK, "CLSID|Vantoro.PartServer", kSeedDump},
        OpRow{"enum_subkeys_in_stored_case", Op::kEnum, kClassLower, "", S_OK, "LocalServer32", kSeedDump},
        OpRow{"enum_leaf_is_empty", Op::kEnum, "Vantoro.PartServer\\Clsid", "", S_OK, "", kSeedDump},
        OpRow{"enum_missing_key", Op::kEnum, "TypeLib", "", REGDB_E_KEYMISSING, "", kSeedDump},
        OpRow{"delete_leaf_keeps_parent", Op::kDelete, "vantoro.partserver\\clsid", "", S_OK, "",
              "CLSID\n"
              "CLSID\\{046CB035-4824-11D3-B83F-0040F67455FE}=PartServer Object\n"
              "CLSID\\{046CB035-4824-11D3-B83F-0040F67455FE}\\LocalServer32=/opt/vantoro/bin/vantoro\n"
              "Vantoro.PartServer\n"},
        OpRow{"delete_key_with_subkeys_is_refused", Op::kDelete, kClass, "", E_ACCESSDENIED, "", kSeedDump},
        OpRow{"delete_missing_key", Op::kDelete, "Vantoro.PartServer\\CurVer", "", REGDB_E_KEYMISSING, "", kSeedDump},
        OpRow{"delete_root_is_refused", Op::kDelete, "", "", E_INVALIDARG, "", kSeedDump},
        OpRow{"delete_tree_takes_subkeys", Op::kDeleteTree, "CLSID", "", S_OK, "",
              "Vantoro.PartServer\nVantoro.PartServer\\Clsid={046CB035-4824-11D3-B83F-0040F67455FE}\n"}),
    [](const testing::TestParamInfo<OpRow>& info) { return std::string(info.param.name); });

// Plain byte order would put "C" (0x43) before "a" (0x61); folding case first gives a, b, C. The
// order is not a language's alphabet either: the name starting with Ä comes after Zeta because its
// first byte, 0xC3, is above the ASCII letters.
TEST(Registry, EnumeratesInCaseFoldedOrderWithStoredCase) {
  TestHome home;
  const Registry registry = home.Store();
  for (const char* name : {"b", "C", "a", "\xC3\x84rger", "Zeta"}) ASSERT_TRUE(registry.CreateKey(std::string("K\\") + name).ok());
  // Asks for "k" although the keys were created below "K".
  auto names = registry.EnumKeys("k");
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(names.value(), (std::vector<std::string>{"a", "b", "C", "Zeta", "\xC3\x84rger"}));
}

TEST(Registry, UnicodeNamesMatchInAnyCase) {
  TestHome home;
  const Registry registry = home.Store();
  // Capital Ä and Σ are stored next to a small ι, and the query swaps all three, so folding has to
  // work in both directions and outside ASCII.
  ASSERT_TRUE(registry.SetValue("\xC3\x84rger\\\xCE\xA3\xCE\xB9", "v").ok());  // Ärger\Σι
  auto value = registry.QueryValue("\xC3\xA4RGER\\\xCF\x83\xCE\x99");            // äRGER\σΙ
  ASSERT_TRUE(value.ok()) << value.error().message;
  EXPECT_EQ(value.value(), std::optional<std::string>("v"));
  auto names = registry.EnumKeys("");
  ASSERT_TRUE(names.ok());
  // One root key in its first spelling: the lookup in another case neither renamed it nor added a
  // second.
  EXPECT_EQ(names.value(), std::vector<std::string>{"\xC3\x84rger"});
}

TEST(Registry, ValuesRoundTripThroughTheFile) {
  TestHome home;
  const Registry registry = home.Store();
  // These values could collide with the text form: quotes, backslashes, line ends, control bytes,
  // invalid UTF-8, and text that looks like a value line or a key header. The length 9 keeps the
  // embedded NUL, where a plain literal would stop after "zero". The literal with \x9F is split
  // because the following "e" is a hex digit and would be taken into the escape.
  const std::vector<std::string> values = {
      "", "plain", "\"quoted\"", "back\\slash\\", "line\nbreak\r\n", std::string("zero\0byte", 9), "\x01\x7F\t",
      "\xFF\xFE not utf-8", "Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x98\x80", "@=\"x\"", "[HKEY_CLASSES_ROOT\\y]", ";comment"};
  // All values are stored before any is read back. Each write parses and rewrites the whole file,
  // so the first of the 12 values has to survive 11 later rewrites.
  for (size_t i = 0; i < values.size(); ++i) ASSERT_TRUE(registry.SetValue("V\\" + std::to_string(i), values[i]).ok());
  for (size_t i = 0; i < values.size(); ++i) {
    // A new object on the same path, so the value can only come from the file.
    auto back = Registry(home.RegistryFile()).QueryValue("V\\" + std::to_string(i));
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_EQ(back.value(), std::optional<std::string>(values[i])) << "row " << i;
  }
}

TEST(Registry, FileIsTheDocumentedText) {
  TestHome home;
  const Registry registry = home.Store();
  ASSERT_TRUE(registry.SetValue("Vantoro.PartServer\\Clsid", "{046CB035-4824-11D3-B83F-0040F67455FE}").ok());
  // Round trips would still pass if reader and writer changed together; this exact comparison
  // would not, and it guards files already on disk. A parent made on the way gets its own header
  // without an "@=" line.
  EXPECT_EQ(ReadFileText(home.RegistryFile()),
            "Vantoro Registry Version 1\n"
            "\n[HKEY_CLASSES_ROOT\\Vantoro.PartServer]\n"
            "\n[HKEY_CLASSES_ROOT\\Vantoro.PartServer\\Clsid]\n@=\"{046CB035-4824-11D3-B83F-0040F67455FE}\"\n");
}

TEST(Registry, ReadsChangesMadeByOthersSinceTheLastCall) {
  TestHome home;
  const Registry registry = home.Store();
  ASSERT_TRUE(registry.SetValue("a", "1").ok());
  // Replaces the file behind the object's back. It has no blank line before the key header, which
  // the reader must accept as well.
  WriteFileText(home.RegistryFile(), "Vantoro Registry Version 1\n[HKEY_CLASSES_ROOT\\a]\n@=\"2\"\n");
  EXPECT_EQ(registry.QueryValue("a").value(), std::optional<std::string>("2"));
  // The write must build on the outside change: had it started from remembered content, the dump
  // would show a=1.
  ASSERT_TRUE(registry.SetValue("b", "3").ok());
  EXPECT_EQ(DumpTree(registry.Read().value()), "a=2\nb=3\n");
}

TEST(Registry, MissingFileIsAnEmptyStoreAndReadsCreateNothing) {
  TestHome home;
  const Registry registry = home.Store();
  EXPECT_EQ(registry.QueryValue("CLSID").code(), REGDB_E_KEYMISSING);
  EXPECT_EQ(registry.EnumKeys("").value(), std::vector<std::string>{});
  // Deleting goes through the writing path, yet a missing key must end it before a store file
  // appears.
  EXPECT_EQ(registry.DeleteKey("CLSID").code(), REGDB_E_KEYMISSING);
  EXPECT_FALSE(std::filesystem::exists(home.RegistryFile()));
}

TEST(Registry, DamagedFileIsReportedAndNeverOverwritten) {
  TestHome home;
  const Registry registry = home.Store();
  const std::string damaged = "Vantoro Registry Version 1\n[HKEY_CLASSES_ROOT\\a]\n@=\"unterminated\n";
  WriteFileText(home.RegistryFile(), damaged);
  auto read = registry.QueryValue("a");
  EXPECT_EQ(read.code(), REGDB_E_READREGDB);
  // A write has to parse the current content first, so it fails with the read error and not with
  // REGDB_E_WRITEREGDB.
  auto write = registry.SetValue("b", "x");
  EXPECT_EQ(write.code(), REGDB_E_READREGDB);
  EXPECT_NE(write.error().message.find("line 3"), std::string::npos) << write.error().message;
  EXPECT_NE(write.error().message.find(home.RegistryFile()), std::string::npos) << write.error().message;
  EXPECT_EQ(ReadFileText(home.RegistryFile()), damaged);
}

TEST(Registry, UnchangedContentIsNotRewritten) {
  TestHome home;
  const Registry registry = home.Store();
  ASSERT_TRUE(registry.SetValue("a\\b", "v").ok());
  struct stat before, after;
  // A write renames a new file over the old one, so the inode number tells whether one took place,
  // even when the text is the same.
  ASSERT_EQ(stat(home.RegistryFile().c_str(), &before), 0);
  // Another letter case with the same value, then a key that already exists: neither alters the
  // text.
  ASSERT_TRUE(registry.SetValue("A\\B", "v").ok());
  ASSERT_TRUE(registry.CreateKey("a").ok());
  ASSERT_EQ(stat(home.RegistryFile().c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  // The counter-check: a real change must give a new inode, otherwise the equality above would
  // prove nothing. The numbers differ because the new file is made while the old one still exists.
  ASSERT_TRUE(registry.SetValue("a\\b", "w").ok());
  ASSERT_EQ(stat(home.RegistryFile().c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino);
}

TEST(Registry, TemporaryFilesOfKilledWritersAreRemovedByTheNextWrite) {
  TestHome home;
  const Registry registry = home.Store();
  ASSERT_TRUE(registry.SetValue("a", "1").ok());
  // Imitates what a writer killed halfway leaves behind: a temporary name beside the store,
  // holding a key header that breaks off.
  const std::string stale = home.RegistryFile() + ".tmp-AbC123";
  WriteFileText(stale, "Vantoro Registry Version 1\n[HKEY_CLASSES_ROOT\\half");
  // The value differs from the stored "1", so this call really has something to write.
  ASSERT_TRUE(registry.SetValue("a", "2").ok());
  EXPECT_FALSE(std::filesystem::exists(stale));
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(home.RegistryFile()).parent_path()))
    left.push_back(entry.path().filename());
  // Directory iteration has no defined order, so the names are sorted before the comparison. The
  // lock file is expected to stay.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"registry.reg", "registry.reg.lock"}));
}

struct UnwritableRow {
  const char* name;
  // Makes the store unwritable inside a fresh home.
  void (*spoil)(const TestHome&);
  // Root passes permission checks, so a row that relies on them would see its write succeed.
  bool needsNonRoot;
};

void PrintTo(const UnwritableRow& row, std::ostream* os) { *os << row.name; }

class RegistryUnwritable : public testing::TestWithParam<UnwritableRow> {};

TEST_P(RegistryUnwritable, WriteFailsWithWriteErrorAndReadsStillWork) {
  const UnwritableRow& row = GetParam();
  if (row.needsNonRoot && geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  TestHome home;
  // Spoils the home before anything is stored, so no registry file exists when the test reads
  // later.
  row.spoil(home);
  const Registry registry = home.Store();
  auto written = registry.SetValue("CLSID\\{046CB035-4824-11D3-B83F-0040F67455FE}", "PartServer Object");
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.code(), REGDB_E_WRITEREGDB) << written.error().message;
  // rfind with position 0 can match only at the start, so 0 means that the message begins with
  // this text.
  EXPECT_EQ(written.error().message.rfind("Could not write key to registry: ", 0), 0u) << written.error().message;
  // Reading must treat the store as empty here. That includes the row where a regular file stands
  // in place of the directory, so the path cannot even be followed.
  EXPECT_EQ(registry.QueryValue("CLSID").code(), REGDB_E_KEYMISSING);
}

// Each row blocks a different step of a write: making the directory, opening the lock file, and
// creating files in the directory.
INSTANTIATE_TEST_SUITE_P(
    Rows, RegistryUnwritable,
    testing::Values(
        UnwritableRow{"data_directory_is_a_file",
                      [](const TestHome& home) { WriteFileText(home.dir() + "/data/vantoro", "not a directory"); }, false},
        UnwritableRow{"lock_file_is_a_directory",
                      [](const TestHome& home) { std::filesystem::create_directories(home.RegistryFile() + ".lock/x"); }, false},
        UnwritableRow{"read_only_directory",
                      [](const TestHome& home) {
                        std::filesystem::create_directories(home.dir() + "/data/vantoro");
                        // Mode 0500 lets the owner list and enter the directory but not create
                        // files in it. TestHome's destructor gives the permission back before it
                        // deletes the tree.
                        chmod((home.dir() + "/data/vantoro").c_str(), 0500);
                      },
                      true}),
    [](const testing::TestParamInfo<UnwritableRow>& info) { return std::string(info.param.name); });

TEST(Registry, RegistryFileIsADirectoryIsAReadError) {
  TestHome home;
  // Unlike a missing file, which counts as an empty store, something that exists but cannot be
  // read as a file must be an error.
  std::filesystem::create_directories(home.RegistryFile());
  EXPECT_EQ(home.Store().QueryValue("a").code(), REGDB_E_READREGDB);
}

TEST(Registry, OversizedValueIsRefused) {
  TestHome home;
  // Both sides of the limit: 1048577 bytes are refused and 1048576 are accepted.
  EXPECT_EQ(home.Store().SetValue("a", std::string(kMaxRegistryValueSize + 1, 'x')).code(), E_INVALIDARG);
  EXPECT_TRUE(home.Store().SetValue("a", std::string(kMaxRegistryValueSize, 'x')).ok());
}

TEST(Registry, ExportGivesTheSubtreeInFileForm) {
  TestHome home;
  const Registry registry = home.Store();
  Seed(registry);
  auto text = registry.Export(kClassLower);
  ASSERT_TRUE(text.ok());
  // The headers carry the full path from the root in stored case, although the key was asked for
  // in lower case. The parent CLSID gets no entry of its own.
  EXPECT_EQ(text.value(),
            "Vantoro Registry Version 1\n"
            "\n[HKEY_CLASSES_ROOT\\CLSID\\{046CB035-4824-11D3-B83F-0040F67455FE}]\n@=\"PartServer Object\"\n"
            "\n[HKEY_CLASSES_ROOT\\CLSID\\{046CB035-4824-11D3-B83F-0040F67455FE}\\LocalServer32]\n"
            "@=\"/opt/vantoro/bin/vantoro\"\n");
  // Exporting the root must match the file byte for byte.
  EXPECT_EQ(registry.Export("").value(), ReadFileText(home.RegistryFile()));
  EXPECT_EQ(registry.Export("nothing").code(), REGDB_E_KEYMISSING);
}

TEST(Registry, UpdateThatFailsWritesNothing) {
  TestHome home;
  const Registry registry = home.Store();
  ASSERT_TRUE(registry.SetValue("a", "1").ok());
  const std::string before = ReadFileText(home.RegistryFile());
  auto result = registry.Update([](KeyTree& tree) -> Result<void> {
    // The tree is already changed when the error is returned, so Update has to discard it and pass
    // the caller's own code through.
    tree.Create({"b"}).set_value("2");
    return MakeError(E_ABORT, "changed my mind");
  });
  EXPECT_EQ(result.code(), E_ABORT);
  EXPECT_EQ(ReadFileText(home.RegistryFile()), before);
}

// Both paths are relative to the temporary home, whose name differs on each run.
struct LocationRow {
  const char* name;
  const char* xdgDataHome;  // nullptr: unset
  std::string expectedBelowHome;
};

void PrintTo(const LocationRow& row, std::ostream* os) { *os << row.name; }

class RegistryLocation : public testing::TestWithParam<LocationRow> {};

TEST_P(RegistryLocation, FollowsXdgDataHome) {
  const LocationRow& row = GetParam();
  TestHome home;
  // "relative" is a marker for a path that is not absolute; other values are put below the home,
  // so "/xdg" becomes the home directory followed by /xdg. The null case must unset the variable
  // because TestHome has just set it.
  if (row.xdgDataHome)
    setenv("XDG_DATA_HOME", (std::string(row.xdgDataHome) == "relative" ? "relative/dir" : home.dir() + row.xdgDataHome).c_str(), 1);
  else
    unsetenv("XDG_DATA_HOME");
  auto file = Registry::UserRegistryFile();
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file.value(), home.dir() + row.expectedBelowHome);
}

// The trailing_slash row expects a single slash before "vantoro", so simply appending "/vantoro"
// would fail it.
INSTANTIATE_TEST_SUITE_P(
    Rows, RegistryLocation,
    testing::Values(LocationRow{"xdg_data_home", "/xdg", "/xdg/vantoro/registry.reg"},
                    LocationRow{"trailing_slash", "/xdg/", "/xdg/vantoro/registry.reg"},
                    LocationRow{"unset_uses_home", nullptr, "/.local/share/vantoro/registry.reg"},
                    LocationRow{"relative_is_ignored", "relative", "/.local/share/vantoro/registry.reg"}),
    [](const testing::TestParamInfo<LocationRow>& info) { return std::string(info.param.name); });

}  // namespace
