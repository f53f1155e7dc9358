// The command line made from a LocalServer32 entry.
#include "platform/activation/service/local_server_command.h"

#include <gtest/gtest.h>

namespace activation::service {
namespace {

// One entry and the argv expected from it. An empty argv can stand for a refusal because a
// successful parse holds at least the program path and the switch.
struct CommandRow {
  const char* name;
  const char* entry;
  std::vector<std::string> argv;  // empty: refused
};

// The brackets keep word borders visible: one word "a b" gives [a b], while two words give [a][b].
// A plain join with blanks would make a wrong split look right.
std::string Joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& w : words) text += "[" + w + "]";
  return text;
}

class LocalServerCommandTest : public ::testing::TestWithParam<CommandRow> {};

TEST_P(LocalServerCommandTest, GivesTheProgramItsArgumentsAndTheEmbeddingSwitch) {
  const CommandRow& row = GetParam();
  Result<std::vector<std::string>> argv = LocalServerCommand(row.entry);
  if (row.argv.empty()) {
    // The streamed text is evaluated only when the assertion fails, which is when argv does hold a
    // value to print.
    ASSERT_FALSE(argv.ok()) << row.name << ": \"" << row.entry << "\" gave " << Joined(argv.value());
    EXPECT_EQ(argv.code(), CO_E_SERVER_EXEC_FAILURE) << row.name;
    // Refuse starts its message with this word, so finding it shows that the error came from the
    // parser and tells the reader which entry is meant.
    EXPECT_NE(argv.error().message.find("LocalServer32"), std::string::npos) << argv.error().message;
  } else {
    ASSERT_TRUE(argv.ok()) << row.name << ": \"" << row.entry << "\": " << argv.error().message;
    EXPECT_EQ(Joined(argv.value()), Joined(row.argv)) << row.name << ": \"" << row.entry << "\"";
  }
}

// The first six rows are accepted and the rest are refused, each for one reason. The name of a row
// becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Rows, LocalServerCommandTest,
    ::testing::Values(
        CommandRow{"plain_path", "/opt/vantoro/bin/vantoro", {"/opt/vantoro/bin/vantoro", "-Embedding"}},
        CommandRow{"quoted_path_with_blank", "\"/opt/my apps/vantoro\"", {"/opt/my apps/vantoro", "-Embedding"}},
        CommandRow{"path_with_arguments", "/opt/s --stall -x", {"/opt/s", "--stall", "-x", "-Embedding"}},
        CommandRow{"quoted_argument", "\"/opt/a b/s\" \"one arg\" two", {"/opt/a b/s", "one arg", "two", "-Embedding"}},
        CommandRow{"surrounding_blanks", "  \t/opt/s  ", {"/opt/s", "-Embedding"}},
        CommandRow{"shell_characters_have_no_meaning", "/opt/s ;rm $HOME|x", {"/opt/s", ";rm", "$HOME|x", "-Embedding"}},
        CommandRow{"empty", "", {}},
        CommandRow{"blanks_only", "   ", {}},
        CommandRow{"empty_quotes", "\"\"", {}},
        CommandRow{"relative_path", "bin/vantoro", {}},
        CommandRow{"unterminated_quote", "\"/opt/my apps/vantoro", {}},
        CommandRow{"text_after_closing_quote", "\"/opt/a\"b", {}},
        CommandRow{"quote_inside_word", "/opt/a\"b\"", {}},
        CommandRow{"control_character", "/opt/s\n--evil", {}}),
    [](const ::testing::TestParamInfo<CommandRow>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace activation::service
