/*
 * Runs SplitSessionLine over a table of lines and compares the outcome as one piece of text.
 * Successful words are joined with "|", and a failure becomes "error: " plus its message. Both
 * kinds of row therefore share one expected column and one test body.
 */
#include "tools/automate/line_splitter.h"

#include <gtest/gtest.h>

namespace {

struct Row {
  const char* name;
  std::string line;
  std::string expected;  // words joined with "|", or "error: <part of the message>"
};

// The strings carry blanks, brackets and escaped quotes to show that none of them ends a word
// there. "[1][2]" stays whole because the depth returns to 0 without a blank in between.
const Row kRows[] = {
    {"MethodOnly", "AreYouThere", "AreYouThere"},
    {"Blank", "   \t ", ""},
    {"Arguments", "UsePart \"X1\" 2", "UsePart|\"X1\"|2"},
    {"ArraysWithBlanks", "AddPart [0, 1] [\"X1\", \"Widget\"]", "AddPart|[0, 1]|[\"X1\", \"Widget\"]"},
    {"StringWithBlanksAndBrackets", "Echo \"a [b] {c\"", "Echo|\"a [b] {c\""},
    {"EscapedQuote", R"(Echo "a\" b" 1)", R"(Echo|"a\" b"|1)"},
    {"TypedObject", R"(GetAll {"vt": "I4[]", "lbound": 1, "value": [0, 1]})", R"(GetAll|{"vt": "I4[]", "lbound": 1, "value": [0, 1]})"},
    {"ExtraBlanksAndCarriageReturn", "  UsePart   \"X1\"\t 2 \r", "UsePart|\"X1\"|2"},
    {"GluedLiteralsStayOneWord", "Echo [1][2]", "Echo|[1][2]"},
    {"UnterminatedString", "Echo \"abc", "error: unterminated string"},
    {"BackslashAtEnd", "Echo \"abc\\", "error: unterminated string"},
    {"UnclosedBracket", "Echo [1, 2", "error: unclosed"},
    {"StrayClosingBracket", "Echo 1]", "error: unbalanced ']'"},
};

class SplitterTable : public ::testing::TestWithParam<Row> {};

TEST_P(SplitterTable, Splits) {
  const Row& row = GetParam();
  Result<std::vector<std::string>> words = SplitSessionLine(row.line);
  std::string actual;
  if (words.ok()) {
    for (size_t i = 0; i < words.value().size(); ++i) actual += (i ? "|" : "") + words.value()[i];
  } else {
    actual = "error: " + words.error().message;
  }
  // Error rows match on a fragment, so the column number may follow it; 7 is the length of "error:
  // ". Other rows must match exactly.
  if (row.expected.rfind("error: ", 0) == 0)
    EXPECT_NE(actual.find(row.expected.substr(7)), std::string::npos)
        << "line: " << row.line << "\nexpected: " << row.expected << "\nactual: " << actual;
  else
    EXPECT_EQ(actual, row.expected) << "line: " << row.line;
}

// The row name becomes part of the test name, so it must be unique and hold only letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Rows, SplitterTable, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
