/*
 * Pins the conversions of TextCodec and both code page lookups with literal byte strings. Reading
 * and writing each have a parameterized suite: a row picks its code page through a lookup, the
 * test body creates a codec for it and compares the result byte for byte, with hex dumps to make a
 * mismatch readable. The plain tests after them cover the spellings of encoding names, cutting at
 * character boundaries and the language-driver bytes. Tests share no codec, so they can run in any
 * order.
 */
#include "platform/db/code_page.h"

#include <gtest/gtest.h>

namespace {

// Shows each byte as two hex digits and a blank: "\xC3\xA9" becomes "C3 A9 ". The loop variable is
// unsigned because plain char may be signed; 0xE9 would then widen to a negative int and print as
// more than two digits.
std::string Hex(const std::string& s) {
  std::string out;
  // Two digits, the blank and the terminating zero fill these four bytes exactly.
  char buf[4];
  for (unsigned char c : s) {
    std::snprintf(buf, sizeof buf, "%02X ", c);
    out += buf;
  }
  return out;
}

// The result is dereferenced unchecked, so the name must be one the lookup knows; the same holds
// for every row below that dereferences LookupLanguageDriver.
const CodePageInfo& Utf8() { return *LookupCodePageName("UTF-8"); }
const CodePageInfo& Latin1() { return *LookupCodePageName("ISO-8859-1"); }

// The engine's text is UTF-8 whatever the process's locale: no row here depends on one.
struct ReadRow {
  const char* name;
  // A reference to the lookup's own entry, not a copy, so the entry has to outlive the row.
  const CodePageInfo& codePage;
  std::string tableBytes;
  std::string expected;  // UTF-8
};

class CodePageRead : public testing::TestWithParam<ReadRow> {};

TEST_P(CodePageRead, ConvertsTableTextToUtf8) {
  const auto& row = GetParam();
  auto codec = TextCodec::Create(row.codePage);
  // A failed Create ends the row here, because the next step takes the codec out of the result.
  ASSERT_TRUE(codec.ok()) << codec.error().message;
  std::string actual = codec.value().ToText(row.tableBytes);
  EXPECT_EQ(actual, row.expected) << "input " << Hex(row.tableBytes) << " expected " << Hex(row.expected) << " actual "
                                  << Hex(actual);
}

// The same character is read from different bytes to show that the code page decides: é is 0xE9 in
// 1252 and Latin-1 but 0x82 in 437. The two bad-input rows expect one '?' between untouched
// neighbours. Row names become part of the test names, so they must be unique within the suite and
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Rows, CodePageRead,
    testing::Values(ReadRow{"ascii_passes", *LookupLanguageDriver(0x03), "Widget 12", "Widget 12"},
                    ReadRow{"cp1252_e_acute", *LookupLanguageDriver(0x03), "Caf\xE9", "Caf\xC3\xA9"},
                    ReadRow{"cp1252_euro", *LookupLanguageDriver(0x03), "\x80", "\xE2\x82\xAC"},
                    ReadRow{"cp1252_undefined_byte", *LookupLanguageDriver(0x03), "a\x81z", "a?z"},
                    ReadRow{"cp437_e_acute", *LookupLanguageDriver(0x01), "Caf\x82", "Caf\xC3\xA9"},
                    ReadRow{"cp437_box_drawing", *LookupLanguageDriver(0x01), "\xC9", "\xE2\x95\x94"},
                    ReadRow{"cp850_o_stroke", *LookupLanguageDriver(0x02), "\x9B", "\xC3\xB8"},
                    ReadRow{"unmarked_reads_as_1252", *LookupLanguageDriver(0x00), "\xE9", "\xC3\xA9"},
                    ReadRow{"latin1_e_acute", Latin1(), "\xE9", "\xC3\xA9"},
                    ReadRow{"utf8_passes", Utf8(), "Cr\xC3\xA8me \xE2\x82\xAC", "Cr\xC3\xA8me \xE2\x82\xAC"},
                    ReadRow{"utf8_stray_byte", Utf8(), "a\xFFz", "a?z"}),
    [](const auto& info) { return std::string(info.param.name); });

struct WriteRow {
  const char* name;
  const CodePageInfo& codePage;
  std::string text;      // UTF-8
  std::string expected;  // table bytes, or the message of the refusal
  bool refused;
};

class CodePageWrite : public testing::TestWithParam<WriteRow> {};

TEST_P(CodePageWrite, ConvertsUtf8ToTableTextOrRefuses) {
  const auto& row = GetParam();
  auto codec = TextCodec::Create(row.codePage);
  ASSERT_TRUE(codec.ok()) << codec.error().message;
  auto actual = codec.value().ToTable(row.text);
  // An ASSERT, since the branches below take error() or value(), and each exists only in its own
  // outcome.
  ASSERT_EQ(!actual.ok(), row.refused) << "input " << Hex(row.text);
  if (row.refused) {
    // The whole message is compared, so a change to its wording, or to how it quotes the text and
    // the code page number, has to be made in the rows too.
    EXPECT_EQ(actual.error().message, row.expected);
  } else {
    EXPECT_EQ(actual.value(), row.expected) << "input " << Hex(row.text) << " expected " << Hex(row.expected)
                                            << " actual " << Hex(actual.value());
  }
}

// Some literals are split because a hex escape swallows every hex digit that follows: "\xA9" "1"
// is two bytes, while "\xA91" would be one escape too large for a char. A '?' already in the text
// must not be mistaken for a lost character. The last two rows expect the other message, for
// invalid UTF-8: 0xC3 starts a two-byte sequence that the text ends before completing, and it is
// refused although the table itself is UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Rows, CodePageWrite,
    testing::Values(
        WriteRow{"ascii_passes", *LookupLanguageDriver(0x03), "Bolt M6", "Bolt M6", false},
        WriteRow{"question_mark_is_no_loss", *LookupLanguageDriver(0x03), "Why?", "Why?", false},
        WriteRow{"cp1252_creme_brulee_euro", *LookupLanguageDriver(0x03), "Cr\xC3\xA8me br\xC3\xBBl\xC3\xA9" "e \xE2\x82\xAC",
                 "Cr\xE8me br\xFBl\xE9" "e \x80", false},
        WriteRow{"cp437_e_acute", *LookupLanguageDriver(0x01), "Caf\xC3\xA9", "Caf\x82", false},
        WriteRow{"cp850_o_stroke", *LookupLanguageDriver(0x02), "\xC3\xB8", "\x9B", false},
        WriteRow{"latin1_e_acute", Latin1(), "\xC3\xA9", "\xE9", false},
        WriteRow{"utf8_keeps_everything", Utf8(), "\xCE\xA9 \xE6\x97\xA5", "\xCE\xA9 \xE6\x97\xA5", false},
        WriteRow{"omega_missing_in_1252", *LookupLanguageDriver(0x03), "\xCE\xA9" "1",
                 "The text '\xCE\xA9" "1' holds characters that code page 1252 cannot store.", true},
        WriteRow{"euro_missing_in_437", *LookupLanguageDriver(0x01), "5\xE2\x82\xAC",
                 "The text '5\xE2\x82\xAC' holds characters that code page 437 cannot store.", true},
        WriteRow{"euro_missing_in_latin1", Latin1(), "\xE2\x82\xAC",
                 "The text '\xE2\x82\xAC' holds characters that code page 28591 cannot store.", true},
        WriteRow{"cjk_missing_in_1252", *LookupLanguageDriver(0x03), "\xE6\x97\xA5",
                 "The text '\xE6\x97\xA5' holds characters that code page 1252 cannot store.", true},
        WriteRow{"invalid_utf8_byte", *LookupLanguageDriver(0x03), "a\xFFz", "The text 'a\xFFz' is not valid UTF-8.", true},
        WriteRow{"cut_utf8_sequence", Utf8(), "ab\xC3", "The text 'ab\xC3' is not valid UTF-8.", true}),
    [](const auto& info) { return std::string(info.param.name); });

// The spellings GDAL, ArcGIS and QGIS write into a .cpg file.
TEST(CodePage, CodePageFileNamesInTheirUsualSpellings) {
  struct Row {
    const char* text;
    int codePage;  // 0: not known
  };
  // The rows vary letter case, separators and prefixes. Those with 0 show that a partial match is
  // not enough: "12" does not find 1252, and neither "ANSI 99999" nor "ISO-8859-5" is accepted for
  // its familiar beginning.
  const std::vector<Row> rows = {
      {"UTF-8", 65001},     {"UTF8", 65001},       {"utf-8", 65001},     {"65001", 65001},    {"1252", 1252},
      {"CP1252", 1252},     {"ANSI 1252", 1252},   {"windows-1252", 1252}, {"ANSI", 1252},    {"850", 850},
      {"CP850", 850},       {"OEM 850", 850},      {"437", 437},         {"IBM437", 437},     {"ISO-8859-1", 28591},
      {"ISO8859-1", 28591}, {"88591", 28591},      {"8859-1", 28591},    {"latin1", 28591},   {"1251", 1251},
      {"", 0},              {"UTF-16", 0},         {"Big5", 0},          {"12", 0},           {"ANSI 99999", 0},
      {"ISO-8859-5", 0},
  };
  for (const auto& row : rows) {
    const CodePageInfo* found = LookupCodePageName(row.text);
    // A null result is compared as 0, so known and unknown names share one check and a missing
    // entry is not dereferenced.
    EXPECT_EQ(found ? found->codePage : 0, row.codePage) << "'" << row.text << "'";
  }
}

// A column's width is in bytes: UTF-8 text is cut at a character boundary, single-byte text at
// the byte (one byte is one character).
TEST(CodePage, CutNeverSplitsAUtf8Character) {
  auto utf8 = TextCodec::Create(Utf8());
  ASSERT_TRUE(utf8.ok());
  const std::string text = "ab\xC3\xA9\xE2\x82\xAC";  // a b é €: 4 characters, 7 bytes
  // An exact fit: all 7 bytes are kept.
  EXPECT_EQ(utf8.value().Cut(text, 12, 7), text);
  // The characters end after bytes 1, 2, 4 and 7, so a limit of 6 falls inside the € and the cut
  // goes back to 4.
  EXPECT_EQ(utf8.value().Cut(text, 12, 6), "ab\xC3\xA9");
  // Byte 3 is the first half of é, so the cut goes back to 2.
  EXPECT_EQ(utf8.value().Cut(text, 12, 3), "ab");
  // Here the character limit decides: three characters take only 4 of the 12 bytes allowed.
  EXPECT_EQ(utf8.value().Cut(text, 3, 12), "ab\xC3\xA9");
  auto cp1252 = TextCodec::Create(*LookupLanguageDriver(0x03));
  ASSERT_TRUE(cp1252.ok());
  // With one byte per character the smaller limit wins: 4 of (4, 5) here, 5 of (12, 5) below.
  EXPECT_EQ(cp1252.value().Cut("abcdef", 4, 5), "abcd");
  EXPECT_EQ(cp1252.value().Cut("abcdef", 12, 5), "abcde");
}

// An unknown byte gives nullptr, unlike byte 0, which reads as 1252; callers have to check before
// using the entry.
TEST(CodePage, UnknownLanguageDriverIsNotGuessed) { EXPECT_EQ(LookupLanguageDriver(0xEE), nullptr); }

TEST(CodePage, NewTablesUseWindows1252) { EXPECT_EQ(LookupLanguageDriver(kDefaultLanguageDriver)->codePage, 1252); }

}  // namespace
