/*
 * Table-driven checks of path parsing, name comparison and root prefix removal, with a separate
 * test for the depth limit. Each row type carries a name, which the lambda at the end of its table
 * turns into the test's name and PrintTo prints in messages. Row names must therefore be unique
 * within a table and consist of letters, digits and underscores.
 */
#include "platform/registry/key_path.h"

#include <gtest/gtest.h>

namespace {

// A refused path is expected to leave joined empty, so such rows give an error code and "".
struct ParseRow {
  const char* name;
  std::string path;
  HRESULT code;
  std::string joined;  // the names joined by "|", when the path is valid
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of the row type.
void PrintTo(const ParseRow& row, std::ostream* os) { *os << row.name; }

class KeyPathParse : public testing::TestWithParam<ParseRow> {};

// Names are joined by "|" instead of a backslash, so a separator that was wrongly left inside a
// name shows up in the comparison. The root yields S_OK with no names, hence an empty joined text
// as well.
TEST_P(KeyPathParse, SplitsOrRefuses) {
  const ParseRow& row = GetParam();
  auto parsed = ParseKeyPath(row.path);
  std::string joined;
  if (parsed)
    for (const auto& name : parsed.value()) joined += (joined.empty() ? "" : "|") + name;
  EXPECT_EQ(parsed.code(), row.code) << "input \"" << row.path << "\" message: "
                                     << (parsed ? std::string() : parsed.error().message);
  EXPECT_EQ(joined, row.joined) << "input \"" << row.path << "\"";
}

// The literal for the UTF-8 name is broken before its final "e" because a hex escape takes in
// every hex digit that follows, and e is one. The multibyte row repeats a two-byte character 255
// times, which shows that the limit counts characters: the name has 510 bytes and is still valid.
INSTANTIATE_TEST_SUITE_P(
    Rows, KeyPathParse,
    testing::Values(
        ParseRow{"root", "", S_OK, ""},
        ParseRow{"one_name", "CLSID", S_OK, "CLSID"},
        ParseRow{"class_key", "CLSID\\{046CB035-4824-11D3-B83F-0040F67455FE}\\LocalServer32", S_OK,
                 "CLSID|{046CB035-4824-11D3-B83F-0040F67455FE}|LocalServer32"},
        ParseRow{"blanks_and_brackets_are_names", " a b \\[x]", S_OK, " a b |[x]"},
        ParseRow{"utf8_name", "Gr\xC3\xBC\xC3\x9F" "e", S_OK, "Gr\xC3\xBC\xC3\x9F" "e"},
        ParseRow{"leading_backslash", "\\CLSID", E_INVALIDARG, ""},
        ParseRow{"trailing_backslash", "CLSID\\", E_INVALIDARG, ""},
        ParseRow{"doubled_backslash", "CLSID\\\\x", E_INVALIDARG, ""},
        ParseRow{"control_character", "a\nb", E_INVALIDARG, ""},
        ParseRow{"delete_character", "a\x7F", E_INVALIDARG, ""},
        ParseRow{"invalid_utf8", "a\xFF", E_INVALIDARG, ""},
        ParseRow{"name_of_255_characters", std::string(255, 'k'), S_OK, std::string(255, 'k')},
        ParseRow{"name_of_256_characters", std::string(256, 'k'), E_INVALIDARG, ""},
        ParseRow{"255_multibyte_characters", [] { std::string s; for (int i = 0; i < 255; ++i) s += "\xC3\xA4"; return s; }(),
                 S_OK, [] { std::string s; for (int i = 0; i < 255; ++i) s += "\xC3\xA4"; return s; }()}),
    [](const testing::TestParamInfo<ParseRow>& info) { return std::string(info.param.name); });

TEST(KeyPath, DepthIsLimited) {
  std::string deep = "k";
  // Starting from one name, the loop adds 511 more and reaches exactly 512; the last check adds
  // the 513th.
  for (size_t i = 1; i < kMaxKeyDepth; ++i) deep += "\\k";
  EXPECT_TRUE(ParseKeyPath(deep).ok());
  EXPECT_EQ(ParseKeyPath(deep + "\\k").code(), E_INVALIDARG);
}

// The two names are compared as raw UTF-8 text, and equal says whether they mean the same key.
struct FoldRow {
  const char* name;
  std::string a, b;
  bool equal;
};

void PrintTo(const FoldRow& row, std::ostream* os) { *os << row.name; }

class KeyNameFold : public testing::TestWithParam<FoldRow> {};

TEST_P(KeyNameFold, ComparesWithoutCase) {
  const FoldRow& row = GetParam();
  EXPECT_EQ(KeyNamesEqual(row.a, row.b), row.equal) << "\"" << row.a << "\" vs \"" << row.b << "\"";
}

// The umlaut and Greek rows need case mappings beyond ASCII, so they depend on the C.UTF-8 locale
// being available. Folding changes case only, so e and its accented form stay different names.
INSTANTIATE_TEST_SUITE_P(
    Rows, KeyNameFold,
    testing::Values(FoldRow{"ascii", "LocalServer32", "localserver32", true},
                    FoldRow{"guid_hex_digits", "{046cb035-4824-11d3-b83f-0040f67455fe}",
                            "{046CB035-4824-11D3-B83F-0040F67455FE}", true},
                    FoldRow{"latin_umlaut", "\xC3\x84rger", "\xC3\xA4RGER", true},  // Ärger / äRGER
                    FoldRow{"greek", "\xCE\xA3\xCE\x99", "\xCF\x83\xCE\xB9", true},  // ΣΙ / σι
                    FoldRow{"different_names", "ProgID", "ProgIDs", false},
                    FoldRow{"accents_matter", "e", "\xC3\xA9", false}),
    [](const testing::TestParamInfo<FoldRow>& info) { return std::string(info.param.name); });

struct PrefixRow {
  const char* name;
  std::string input, expected;
};

void PrintTo(const PrefixRow& row, std::ostream* os) { *os << row.name; }

class RootPrefix : public testing::TestWithParam<PrefixRow> {};

TEST_P(RootPrefix, IsRemoved) {
  // The returned view points into the parameter's own string, which outlives the copy made here.
  EXPECT_EQ(std::string(StripRootPrefix(GetParam().input)), GetParam().expected) << "input " << GetParam().input;
}

// With a trailing backslash the 18-character input is cut at position 18, which gives an empty
// text just like the root name alone. The last row has a first name that merely begins with the
// short prefix, so it must come back whole.
INSTANTIATE_TEST_SUITE_P(Rows, RootPrefix,
                         testing::Values(PrefixRow{"full_name", "HKEY_CLASSES_ROOT\\CLSID\\x", "CLSID\\x"},
                                         PrefixRow{"lower_case", "hkey_classes_root\\CLSID", "CLSID"},
                                         PrefixRow{"short_name", "HKCR\\CLSID", "CLSID"},
                                         PrefixRow{"root_alone", "HKEY_CLASSES_ROOT", ""},
                                         PrefixRow{"root_with_backslash", "HKEY_CLASSES_ROOT\\", ""},
                                         PrefixRow{"no_prefix", "CLSID\\x", "CLSID\\x"},
                                         PrefixRow{"longer_first_name", "HKCRX\\a", "HKCRX\\a"}),
                         [](const testing::TestParamInfo<PrefixRow>& info) { return std::string(info.param.name); });

}  // namespace
