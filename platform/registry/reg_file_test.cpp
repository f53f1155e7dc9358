/*
 * Tests the registry file's text form at two levels: the escaping of single values, then the
 * formatting and parsing of whole trees. Tables hold the value, bad-escape and damaged-file cases,
 * each run by one parameterised test that names the row on failure. Formatting is compared with
 * exact text, while parsing is checked by comparing trees or their dump. Damaged input must give
 * both the right code and the right line number.
 */
#include "platform/registry/reg_file.h"

#include <gtest/gtest.h>

#include "platform/registry/testing/registry_test_env.h"
#include "platform/registry/utf8.h"

namespace {

// Makes failure output readable by showing bytes outside printable ASCII as hexadecimal, so the
// byte FF prints as <FF>. The loop variable is unsigned because a negative char would fail the
// range test and print with extra digits.
std::string Printable(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char buffer[8];
      snprintf(buffer, sizeof buffer, "<%02X>", c);
      out += buffer;
    }
  }
  return out;
}

// The texts are std::string so that a row can hold zero bytes, which a plain C string would cut
// off.
struct EscapeRow {
  const char* name;
  std::string value;
  std::string escaped;
};

// GoogleTest finds this overload by argument type and prints the row's name instead of its raw
// bytes.
void PrintTo(const EscapeRow& row, std::ostream* os) { *os << row.name; }

class RegStringEscape : public testing::TestWithParam<EscapeRow> {};

// Checks more than the expected text: the escaped form must be valid UTF-8, free of control bytes,
// and must unescape to the exact input. A new row gets all of these checks without extra code.
TEST_P(RegStringEscape, EscapesAndRoundTrips) {
  const EscapeRow& row = GetParam();
  const std::string escaped = EscapeRegString(row.value);
  EXPECT_EQ(escaped, row.escaped) << "input " << Printable(row.value);
  EXPECT_TRUE(registry_internal::IsValidUtf8(escaped)) << Printable(escaped);
  for (unsigned char c : escaped) EXPECT_TRUE(c >= 0x20 && c != 0x7F) << "control byte in " << Printable(escaped);
  auto back = UnescapeRegString(escaped);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(Printable(back.value()), Printable(row.value));
}

// Literals such as "\x9F" "e" are split because a C++ hex escape takes in every hex digit that
// follows. Strings with a zero byte are built with an explicit length for the same kind of reason:
// the constructor would stop at the zero. The final lambda supplies the test names, which must be
// unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Rows, RegStringEscape,
    testing::Values(
        EscapeRow{"plain", "PartServer Object", "PartServer Object"},
        EscapeRow{"empty", "", ""},
        EscapeRow{"quotes", "say \"hi\"", "say \\\"hi\\\""},
        EscapeRow{"backslashes", "C:\\PROGRA~1\\x.exe", "C:\\\\PROGRA~1\\\\x.exe"},
        EscapeRow{"line_breaks_and_tab", "a\r\nb\tc", "a\\r\\nb\\tc"},
        EscapeRow{"other_control_characters", std::string("\x01\x1F\x7F", 3), "\\x01\\x1F\\x7F"},
        EscapeRow{"zero_byte", std::string("a\0b", 3), "a\\x00b"},
        EscapeRow{"utf8_kept", "Gr\xC3\xBC\xC3\x9F" "e \xE6\x97\xA5 \xF0\x9F\x98\x80", "Gr\xC3\xBC\xC3\x9F" "e \xE6\x97\xA5 \xF0\x9F\x98\x80"},
        EscapeRow{"invalid_utf8_bytes", "\xFF\xFE" "a", "\\xFF\\xFEa"},
        EscapeRow{"truncated_utf8", "\xC3", "\\xC3"},
        EscapeRow{"encoded_surrogate", "\xED\xA0\x80", "\\xED\\xA0\\x80"},
        EscapeRow{"file_syntax_inside", "[HKEY_CLASSES_ROOT\\x]\n@=\"y\"", "[HKEY_CLASSES_ROOT\\\\x]\\n@=\\\"y\\\""},
        EscapeRow{"leading_and_trailing_blanks", "  x  ", "  x  "}),
    [](const testing::TestParamInfo<EscapeRow>& info) { return std::string(info.param.name); });

struct BadEscapeRow {
  const char* name;
  std::string escaped;
};

void PrintTo(const BadEscapeRow& row, std::ostream* os) { *os << row.name; }

class RegStringUnescapeRefuses : public testing::TestWithParam<BadEscapeRow> {};

TEST_P(RegStringUnescapeRefuses, WithInvalidArg) {
  auto result = UnescapeRegString(GetParam().escaped);
  EXPECT_EQ(result.code(), E_INVALIDARG) << "input " << Printable(GetParam().escaped);
}

// The doubled backslashes are C++ quoting, so the unescaper sees \q or \x4. In the last two rows
// the bad byte itself is in the input, unescaped.
INSTANTIATE_TEST_SUITE_P(Rows, RegStringUnescapeRefuses,
                         testing::Values(BadEscapeRow{"lone_backslash_at_end", "abc\\"},
                                         BadEscapeRow{"unknown_escape", "\\q"},
                                         BadEscapeRow{"short_hex", "\\x4"},
                                         BadEscapeRow{"non_hex_digit", "\\xG0"},
                                         BadEscapeRow{"bare_quote", "a\"b"},
                                         BadEscapeRow{"raw_newline", "a\nb"},
                                         BadEscapeRow{"raw_invalid_utf8", "a\xFF"}),
                         [](const testing::TestParamInfo<BadEscapeRow>& info) { return std::string(info.param.name); });

// The keys are created out of order on purpose. In plain byte order CLSID would come before apple,
// as C is 0x43 and a is 0x61; the expected text has apple first because names are compared
// case-folded. CLSID was only created as a parent, so it has a header and no value line, while the
// empty value of the last key is written as @="".
TEST(RegFile, FormatsOneHeaderPerKeyParentsFirstInFoldedOrder) {
  KeyTree tree;
  tree.Create({"CLSID", "{046CB035-4824-11D3-B83F-0040F67455FE}"}).set_value("PartServer Object");
  tree.Create({"CLSID", "{046CB035-4824-11D3-B83F-0040F67455FE}", "LocalServer32"}).set_value("/opt/v/vantoro");
  tree.Create({"Vantoro.PartServer"}).set_value("");
  tree.Create({"apple"});
  EXPECT_EQ(FormatRegistryText(tree),
            "Vantoro Registry Version 1\n"
            "\n[HKEY_CLASSES_ROOT\\apple]\n"
            "\n[HKEY_CLASSES_ROOT\\CLSID]\n"
            "\n[HKEY_CLASSES_ROOT\\CLSID\\{046CB035-4824-11D3-B83F-0040F67455FE}]\n@=\"PartServer Object\"\n"
            "\n[HKEY_CLASSES_ROOT\\CLSID\\{046CB035-4824-11D3-B83F-0040F67455FE}\\LocalServer32]\n@=\"/opt/v/vantoro\"\n"
            "\n[HKEY_CLASSES_ROOT\\Vantoro.PartServer]\n@=\"\"\n");
}

// A tree without keys still formats to a file the parser accepts, since the signature alone is a
// complete store.
TEST(RegFile, EmptyTreeIsTheSignatureAlone) {
  EXPECT_EQ(FormatRegistryText(KeyTree()), "Vantoro Registry Version 1\n");
  auto parsed = ParseRegistryText("Vantoro Registry Version 1\n");
  ASSERT_TRUE(parsed.ok());
  EXPECT_FALSE(parsed.value().root().has_children());
}

TEST(RegFile, ParsesWhatItFormats) {
  KeyTree tree;
  // The six bytes are x, zero, quote, backslash, newline and FF, which take the parser through the
  // named, hexadecimal and invalid-byte escapes.
  tree.Create({"a", "B", "c"}).set_value(std::string("x\0\"\\\n\xFF", 6));
  tree.Create({"a", "d"}).set_value("");
  // Brackets inside names check that the parser looks only at the first and last character of a
  // header line.
  tree.Create({"[odd] name", "]"});
  auto parsed = ParseRegistryText(FormatRegistryText(tree));
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  EXPECT_TRUE(parsed.value() == tree) << DumpTree(parsed.value());
}

// The child's header comes before its parent's, so a is first created without a value. The later
// header spells it A and the root in lower case, yet it must reach the same key: the dump shows
// one key a with the value w, in the spelling it was first given.
TEST(RegFile, ToleratesCrLfByteOrderMarkCommentsAndImplicitParents) {
  auto parsed = ParseRegistryText(
      "\xEF\xBB\xBFVantoro Registry Version 1\r\n"
      "; edited by hand\r\n"
      "\r\n"
      "[HKEY_CLASSES_ROOT\\a\\b]\r\n"
      "@=\"v\"\r\n"
      "[hkey_classes_root\\A]\r\n"
      "@=\"w\"\r\n");
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  EXPECT_EQ(DumpTree(parsed.value()), "a=w\na\\b=v\n");
}

struct DamageRow {
  const char* name;
  std::string text;
  std::string fault;  // part of the message, with the line number
};

void PrintTo(const DamageRow& row, std::ostream* os) { *os << row.name; }

class RegFileDamage : public testing::TestWithParam<DamageRow> {};

// Looks for the fault as a part of the message, so rows can leave out the end of the wording but
// still pin the line number.
TEST_P(RegFileDamage, IsReportedWithItsLine) {
  const DamageRow& row = GetParam();
  auto parsed = ParseRegistryText(row.text);
  ASSERT_FALSE(parsed.ok()) << "input " << Printable(row.text);
  EXPECT_EQ(parsed.code(), REGDB_E_READREGDB);
  EXPECT_NE(parsed.error().message.find(row.fault), std::string::npos)
      << "expected \"" << row.fault << "\" in \"" << parsed.error().message << "\"";
}

const std::string kSig = "Vantoro Registry Version 1\n";

INSTANTIATE_TEST_SUITE_P(
    Rows, RegFileDamage,
    testing::Values(
        DamageRow{"empty_file", "", "line 1: expected \"Vantoro Registry Version 1\""},
        DamageRow{"other_format", "Windows Registry Editor Version 5.00\n", "line 1: expected"},
        DamageRow{"truncated_signature", "Vantoro Regis", "line 1: expected"},
        DamageRow{"header_without_bracket", kSig + "[HKEY_CLASSES_ROOT\\a\n", "line 2: key header without closing ]"},
        DamageRow{"header_of_other_root", kSig + "[HKEY_LOCAL_MACHINE\\a]\n", "line 2: key header does not start"},
        DamageRow{"short_root_name", kSig + "[HKCR\\a]\n", "line 2: key header does not start"},
        DamageRow{"empty_key_name", kSig + "[HKEY_CLASSES_ROOT\\a\\\\b]\n", "line 2: Invalid key path"},
        DamageRow{"value_before_any_key", kSig + "@=\"x\"\n", "line 2: value outside a key"},
        DamageRow{"value_of_root", kSig + "[HKEY_CLASSES_ROOT]\n@=\"x\"\n", "line 3: value outside a key"},
        DamageRow{"two_values", kSig + "[HKEY_CLASSES_ROOT\\a]\n@=\"x\"\n@=\"y\"\n", "line 4: second default value"},
        DamageRow{"named_value", kSig + "[HKEY_CLASSES_ROOT\\a]\n\"Version\"=\"1.0\"\n", "line 3: named values"},
        DamageRow{"unquoted_value", kSig + "[HKEY_CLASSES_ROOT\\a]\n@=x\n", "line 3: value is not a quoted string"},
        DamageRow{"unterminated_value", kSig + "[HKEY_CLASSES_ROOT\\a]\n@=\"x\n", "line 3: value is not a quoted string"},
        DamageRow{"bad_escape", kSig + "[HKEY_CLASSES_ROOT\\a]\n@=\"\\q\"\n", "line 3: unknown escape"},
        DamageRow{"raw_control_in_value", kSig + "[HKEY_CLASSES_ROOT\\a]\n@=\"\x01\"\n", "line 3: raw control"},
        DamageRow{"invalid_utf8_in_value", kSig + "[HKEY_CLASSES_ROOT\\a]\n@=\"\xC3\"\n", "line 3: text is not valid UTF-8"},
        DamageRow{"garbage_line", kSig + "[HKEY_CLASSES_ROOT\\a]\nxyz\n", "line 3: unrecognised line"},
        DamageRow{"zero_bytes", kSig + std::string("\0\0\0", 3), "line 2: unrecognised line"}),
    [](const testing::TestParamInfo<DamageRow>& info) { return std::string(info.param.name); });

}  // namespace
