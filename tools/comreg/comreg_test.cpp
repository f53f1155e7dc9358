// comreg as users run it: a real process on a machine of its own (its own HOME and XDG
// directories, so its own registry).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/activation/testing/isolated_machine.h"
#include "platform/registry/reg_file.h"
#include "platform/registry/testing/registry_test_env.h"

namespace {

using activation::testing::IsolatedMachine;
using activation::testing::Outcome;

// Runs comreg with args on machine; a run longer than 30 s is killed and fails.
Outcome RunComreg(IsolatedMachine& machine, const std::vector<std::string>& args) {
  // VANTORO_COMREG names the binary; without it, the build directory's bin/comreg.
  const char* named = std::getenv("VANTORO_COMREG");
  // The program goes first in argv, followed by the test's own arguments unchanged.
  std::vector<std::string> argv{named ? std::string(named) : IsolatedMachine::BuildProgram("comreg")};
  argv.insert(argv.end(), args.begin(), args.end());
  const Outcome outcome = machine.Run(argv, 30000);
  // ADD_FAILURE records the failure without leaving the function, so the caller still gets an
  // outcome and its own checks run as well.
  if (!outcome.exited) ADD_FAILURE() << "comreg did not finish within 30 s (or did not start: " << argv[0] << ")";
  return outcome;
}

// The path is relative to HKEY_CLASSES_ROOT; tests that need the root name write it out in front.
const char kClass[] = "CLSID\\{046CB035-4824-11D3-B83F-0040F67455FE}";

// Creates the three cases the rows rely on: a key with a value and subkeys, leaf keys with a
// value, and the leaf "Empty" with no value. ASSERT_TRUE returns only from this function, so a
// test carries on after a failed seed, though it is marked as failed.
void Seed(const Registry& registry) {
  ASSERT_TRUE(registry.SetValue(kClass, "PartServer Object").ok());
  ASSERT_TRUE(registry.SetValue(std::string(kClass) + "\\LocalServer32", "/opt/vantoro/bin/vantoro").ok());
  ASSERT_TRUE(registry.CreateKey(std::string(kClass) + "\\Empty").ok());
  ASSERT_TRUE(registry.SetValue("Vantoro.PartServer\\Clsid", "{046CB035-4824-11D3-B83F-0040F67455FE}").ok());
}

// One run of comreg and what it must produce. out is compared as a whole, so an empty out means
// nothing may be printed, while errPart needs only to occur somewhere in stderr.
struct Row {
  const char* name;
  std::vector<std::string> args;
  int exitCode;
  std::string out;
  std::string errPart;  // must appear in stderr; empty: stderr must be empty
};

// GoogleTest finds this overload by the argument's type and shows the row's name in its messages
// instead of the raw bytes of the struct.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class Comreg : public testing::TestWithParam<Row> {};

TEST_P(Comreg, PrintsAndExits) {
  const Row& row = GetParam();
  // Each row gets its own machine and a newly seeded registry, so rows that set or delete keys
  // cannot affect others and the order of the tests does not matter.
  IsolatedMachine machine(IsolatedMachine::kSeparate);
  Seed(machine.UserRegistry());
  const Outcome outcome = RunComreg(machine, row.args);
  std::string command;
  // Rebuilds the command line for the failure messages only; it is not what gets executed.
  for (const auto& arg : row.args) command += " " + arg;
  EXPECT_EQ(outcome.exitCode, row.exitCode) << "comreg" << command << "\nstderr: " << outcome.err;
  EXPECT_EQ(outcome.out, row.out) << "comreg" << command;
  // An empty errPart cannot go through find, which would match at position 0 in any text, so it
  // has a check of its own.
  if (row.errPart.empty())
    EXPECT_EQ(outcome.err, "") << "comreg" << command;
  else
    EXPECT_NE(outcome.err.find(row.errPart), std::string::npos) << "comreg" << command << "\nstderr: " << outcome.err;
}

// The exact export of the seeded class. "Empty" comes before "LocalServer32" although it was
// created after it, and it has no @= line because it has no default value.
const std::string kClassExport =
    "Vantoro Registry Version 1\n"
    "\n[HKEY_CLASSES_ROOT\\CLSID\\{046CB035-4824-11D3-B83F-0040F67455FE}]\n@=\"PartServer Object\"\n"
    "\n[HKEY_CLASSES_ROOT\\CLSID\\{046CB035-4824-11D3-B83F-0040F67455FE}\\Empty]\n"
    "\n[HKEY_CLASSES_ROOT\\CLSID\\{046CB035-4824-11D3-B83F-0040F67455FE}\\LocalServer32]\n"
    "@=\"/opt/vantoro/bin/vantoro\"\n";

// Exit code 1 is for a request that was understood but could not be carried out, such as a missing
// key, and 2 for a wrong command line, such as a missing argument. A leaf key lists as success
// with no output, unlike a missing key. The lambda at the end takes the test's name from the row,
// so names must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Rows, Comreg,
    testing::Values(
        Row{"query_value", {"query", std::string(kClass) + "\\LocalServer32"}, 0, "/opt/vantoro/bin/vantoro\n", ""},
        Row{"query_with_root_prefix_and_other_case",
            {"query", "HKEY_CLASSES_ROOT\\clsid\\{046cb035-4824-11d3-b83f-0040f67455fe}"}, 0, "PartServer Object\n", ""},
        Row{"query_key_without_value", {"query", std::string(kClass) + "\\Empty"}, 1, "", "has no default value"},
        Row{"query_missing_key", {"query", "CLSID\\{00000000-0000-0000-0000-000000000000}"}, 1, "",
            "Could not find the key in the registry"},
        Row{"query_bad_path", {"query", "CLSID\\\\x"}, 1, "", "Invalid key path"},
        Row{"query_without_key", {"query"}, 2, "", "query needs exactly one KEY"},
        Row{"list_subkeys", {"list", kClass}, 0, "Empty\nLocalServer32\n", ""},
        Row{"list_root", {"list"}, 0, "CLSID\nVantoro.PartServer\n", ""},
        Row{"list_root_by_name", {"list", "HKEY_CLASSES_ROOT"}, 0, "CLSID\nVantoro.PartServer\n", ""},
        Row{"list_leaf", {"list", "Vantoro.PartServer\\Clsid"}, 0, "", ""},
        Row{"list_missing_key", {"list", "TypeLib"}, 1, "", "Could not find the key in the registry"},
        Row{"export_key", {"export", kClass}, 0, kClassExport, ""},
        Row{"export_missing_key", {"export", "TypeLib"}, 1, "", "Could not find the key in the registry"},
        Row{"set_then_nothing_printed", {"set", "A\\B", "value"}, 0, "", ""},
        Row{"set_without_value", {"set", "A\\B"}, 2, "", "set needs a KEY and a VALUE"},
        Row{"delete_key_with_subkeys", {"delete", kClass}, 1, "", "has subkeys"},
        Row{"delete_missing_key", {"delete", "A"}, 1, "", "Could not find the key in the registry"},
        Row{"unknown_command", {"frobnicate"}, 2, "", "unknown command 'frobnicate'"},
        Row{"no_command", {}, 2, "", "no command given"},
        Row{"unknown_option", {"list", "--recursive"}, 2, "", "comreg: unknown option '--recursive'\nTry 'comreg --help'."},
        Row{"value_after_double_dash", {"set", "A\\B", "--", "-5"}, 0, "", ""}),
    [](const testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// Runs on an unseeded machine, so the help text must not depend on what the registry holds.
TEST(ComregHelp, DescribesEveryCommandAndExitsZero) {
  IsolatedMachine machine(IsolatedMachine::kSeparate);
  const Outcome outcome = RunComreg(machine, {"--help"});
  EXPECT_EQ(outcome.exitCode, 0);
  // Only these fragments are looked for, so the wording around them can change without breaking
  // the test; a new command needs its fragment added here.
  for (const char* word : {"query KEY", "list [KEY]", "export [KEY]", "set KEY VALUE", "delete KEY", "HKEY_CLASSES_ROOT\\",
                           "Exit status"})
    EXPECT_NE(outcome.out.find(word), std::string::npos) << word << " missing from:\n" << outcome.out;
  EXPECT_EQ(outcome.err, "");
}

TEST(ComregHelp, VersionIsTheSystemsAndExitsZero) {
  IsolatedMachine machine(IsolatedMachine::kSeparate);
  const Outcome outcome = RunComreg(machine, {"--version"});
  EXPECT_EQ(outcome.exitCode, 0);
  // rfind with position 0 matches only at the very start, which makes this a prefix test. The
  // version after the prefix is left open.
  EXPECT_EQ(outcome.out.rfind("comreg (Vantoro) ", 0), 0u) << outcome.out;
  EXPECT_EQ(outcome.err, "");
}

// A round trip: what comreg exports is parsed again and compared with the registry read directly,
// so a loss in escaping shows up as a difference.
TEST(ComregExport, WholeRegistryParsesBackToTheSameKeys) {
  // Holds the characters that are hard to write as text: a quote, a backslash, a newline, a zero
  // byte and a byte that is not valid UTF-8.
  static const char kOdd[] = "quote\" back\\ nl\n zero\0 bad\xFF";
  IsolatedMachine machine(IsolatedMachine::kSeparate);
  Seed(machine.UserRegistry());
  // The length is given because a string built from the pointer alone would stop at the zero byte,
  // after 21 of the 27 bytes. The 1 taken off is the literal's own terminator.
  ASSERT_TRUE(machine.UserRegistry().SetValue("Odd\\Value", std::string(kOdd, sizeof kOdd - 1)).ok());
  const Outcome outcome = RunComreg(machine, {"export"});
  ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
  auto parsed = ParseRegistryText(outcome.out);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  EXPECT_TRUE(parsed.value() == machine.UserRegistry().Read().value()) << outcome.out;
}

// The key is written by one process, read here through the registry library and deleted by another
// process, so each step must have reached the shared store.
TEST(ComregSet, WritesWhatQueryAndOtherProcessesRead) {
  IsolatedMachine machine(IsolatedMachine::kSeparate);
  ASSERT_EQ(RunComreg(machine,
                      {"set", "HKEY_CLASSES_ROOT\\Vantoro.PartServer\\Clsid", "{046CB035-4824-11D3-B83F-0040F67455FE}"})
                .exitCode,
            0);
  // Written with the root name in front and read without it: both forms must lead to the same key.
  EXPECT_EQ(machine.UserRegistry().QueryValue("Vantoro.PartServer\\Clsid").value(),
            std::optional<std::string>("{046CB035-4824-11D3-B83F-0040F67455FE}"));
  // The lower-case path must find the key that was created in mixed case.
  const Outcome deleted = RunComreg(machine, {"delete", "vantoro.partserver\\clsid"});
  EXPECT_EQ(deleted.exitCode, 0) << deleted.err;
  // Only the leaf is gone; its parent can still be listed and now has no subkeys.
  EXPECT_EQ(machine.UserRegistry().EnumKeys("Vantoro.PartServer").value(), std::vector<std::string>{});
}

TEST(ComregPath, PrintsTheFileUnderXdgDataHome) {
  IsolatedMachine machine(IsolatedMachine::kSeparate);
  const Outcome outcome = RunComreg(machine, {"path"});
  EXPECT_EQ(outcome.exitCode, 0);
  // The expected path comes from the machine's own registry object, so the test holds wherever the
  // temporary home is.
  EXPECT_EQ(outcome.out, machine.UserRegistry().file() + "\n");
}

TEST(ComregDamage, DamagedRegistryFailsWithTheLine) {
  IsolatedMachine machine(IsolatedMachine::kSeparate);
  WriteFileText(machine.UserRegistry().file(), "Vantoro Registry Version 1\n[HKEY_CLASSES_ROOT\\a\n");
  const Outcome outcome = RunComreg(machine, {"list"});
  EXPECT_EQ(outcome.exitCode, 1);
  EXPECT_NE(outcome.err.find("line 2"), std::string::npos) << outcome.err;
}

}  // namespace
