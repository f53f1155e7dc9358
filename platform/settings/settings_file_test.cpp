// The one settings-file form: comments, sections, names, values and the messages of bad lines.
#include "platform/settings/settings_file.h"

#include <gtest/gtest.h>

namespace settings {
namespace {

// A rendering of what Parse gives, so each row states the whole outcome in one string:
// "kind(argument)@line{name=value@line,...}" per section, the preamble first as "{...}".
std::string Render(const ParseOutcome& outcome) {
  if (!outcome.text) return "error: " + outcome.error;
  // Renders one section's entries; used for the preamble and for the named sections alike.
  auto entries = [](const Section& s) {
    std::string out = "{";
    // The size is above 1 once an entry follows the opening brace, so the comma goes between
    // entries and not before the first.
    for (const Entry& e : s.entries) out += (out.size() > 1 ? "," : "") + e.name + "=" + e.value + "@" + std::to_string(e.line);
    return out + "}";
  };
  // The preamble is rendered even when it is empty, which is why rows that start with a section
  // expect "{}" in front.
  std::string out = entries(outcome.text->preamble);
  for (const Section& s : outcome.text->sections)
    out += " " + s.kind + "(" + s.argument + ")@" + std::to_string(s.line) + entries(s);
  return out;
}

TEST(SettingsFile, ReadsEveryLineByTheSameRules) {
  struct Row {
    const char* name;
    const char* text;
    const char* expected;
  };
  const Row rows[] = {
      {"empty", "", "{}"},
      {"comments_of_both_kinds_and_blank_lines", "# one\n  ; two\n\n \t \n", "{}"},
      {"settings_before_any_section", "a = 1\nb=2", "{a=1@1,b=2@2}"},
      {"names_and_kinds_lower_case_values_and_arguments_not", "[Account Alice]\nLaunch = Yes\n",
       "{} account(Alice)@1{launch=Yes@2}"},
      {"blanks_inside_brackets_and_around_words", "[  PartDB  ]\n  PATH  =  /srv/p q  \n", "{} partdb()@1{path=/srv/p q@2}"},
      {"argument_after_several_blanks", "[machine \t lab-1 ]\n", "{} machine(lab-1)@1{}"},
      {"crlf_line_ends", "[remote]\r\nport = 1\r\n", "{} remote()@1{port=1@2}"},
      {"a_hash_inside_a_value_is_part_of_it", "[PartDB]\nPATH=/srv/a #b\n", "{} partdb()@1{path=/srv/a #b@2}"},
      {"the_first_equals_sign_splits", "x = a=b\n", "{x=a=b@1}"},
      {"empty_value", "x =\n", "{x=@1}"},
      {"empty_brackets_are_a_section_without_kind", "[]\nx=1\n", "{} ()@1{x=1@2}"},
      {"open_section", "\n[PartDB\n", "error: f.conf:2: a section name must end with ']'"},
      {"line_without_equals_sign", "[a]\nPATH /x\n", "error: f.conf:2: expected 'name = value' or '[section]'"},
      {"the_first_bad_line_is_reported", "x\ny\n", "error: f.conf:1: expected 'name = value' or '[section]'"},
  };
  for (const Row& row : rows) EXPECT_EQ(Render(Parse(row.text, "f.conf")), row.expected) << row.name;
}

TEST(SettingsFile, NumbersAndYesNoMayCarryACommentOtherValuesNot) {
  // Builds an entry directly, without Parse, so that only the conversion of the value is under
  // test.
  auto entry = [](const char* value) { return Entry{"n", value, 1}; };
  // The value is cut at '#' and trimmed again, which leaves "500"; the next row shows that no
  // blank is needed before the '#'.
  EXPECT_EQ(entry("500 # half a second").Number(1, 1000), 500);
  EXPECT_EQ(entry("500#x").Number(1, 1000), 500);
  EXPECT_EQ(entry("yes # for now").YesNo(), true);
  EXPECT_EQ(entry("OFF").YesNo(), false);
  struct Bad {
    const char* value;
  };
  // Each value fails for its own reason within 1 to 1000. The first two are empty once the comment
  // is cut, "0" is below the minimum and "1001" above the maximum. "-5", "1.5" and "soon" hold a
  // character that is not a digit, and the long row of nines passes the maximum at its fourth
  // digit.
  for (Bad bad : {Bad{""}, Bad{"# only a comment"}, Bad{"0"}, Bad{"1001"}, Bad{"-5"}, Bad{"1.5"}, Bad{"soon"},
                  Bad{"99999999999999999999999"}})
    EXPECT_EQ(entry(bad.value).Number(1, 1000), std::nullopt) << bad.value;
  EXPECT_EQ(entry("maybe").YesNo(), std::nullopt);
  // The strict forms, for variables and command lines, take no comment.
  EXPECT_EQ(ParseNumber("500 # x", 1, 1000), std::nullopt);
  // Strict still allows blanks around the number, because ParseNumber trims before it reads the
  // digits.
  EXPECT_EQ(ParseNumber(" 42 ", 1, 1000), 42);
  // The whole trimmed text has to equal one of the known words, and "yes # x" does not.
  EXPECT_EQ(ParseYesNo("yes # x"), std::nullopt);
}

}  // namespace
}  // namespace settings
