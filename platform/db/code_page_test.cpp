#include "platform/db/code_page.h"

#include <gtest/gtest.h>

namespace {

std::string Hex(const std::string& s) {
  std::string out;
  char buf[4];
  for (unsigned char c : s) {
    std::snprintf(buf, sizeof buf, "%02X ", c);
    out += buf;
  }
  return out;
}

struct ReadRow {
  const char* name;
  uint8_t languageDriver;
  const char* processCharset;
  std::string tableBytes;
  std::string expected;
};

class CodePageRead : public testing::TestWithParam<ReadRow> {};

TEST_P(CodePageRead, ConvertsTableTextToProcessText) {
  const auto& row = GetParam();
  const CodePageInfo* cp = LookupLanguageDriver(row.languageDriver);
  ASSERT_NE(cp, nullptr);
  auto codec = TextCodec::Create(*cp, row.processCharset);
  ASSERT_TRUE(codec.ok()) << codec.error().message;
  std::string actual = codec.value().ToProcess(row.tableBytes);
  EXPECT_EQ(actual, row.expected) << "input " << Hex(row.tableBytes) << " expected " << Hex(row.expected) << " actual "
                                  << Hex(actual);
}

INSTANTIATE_TEST_SUITE_P(Rows, CodePageRead,
                         testing::Values(ReadRow{"ascii_passes", 0x03, "UTF-8", "Widget 12", "Widget 12"},
                                         ReadRow{"cp1252_e_acute", 0x03, "UTF-8", "Caf\xE9", "Caf\xC3\xA9"},
                                         ReadRow{"cp1252_euro", 0x03, "UTF-8", "\x80", "\xE2\x82\xAC"},
                                         ReadRow{"cp1252_undefined_byte", 0x03, "UTF-8", "a\x81z", "a?z"},
                                         ReadRow{"cp437_e_acute", 0x01, "UTF-8", "Caf\x82", "Caf\xC3\xA9"},
                                         ReadRow{"cp437_box_drawing", 0x01, "UTF-8", "\xC9", "\xE2\x95\x94"},
                                         ReadRow{"cp850_o_stroke", 0x02, "UTF-8", "\x9B", "\xC3\xB8"},
                                         ReadRow{"unmarked_reads_as_1252", 0x00, "UTF-8", "\xE9", "\xC3\xA9"},
                                         ReadRow{"latin1_process", 0x01, "ISO-8859-1", "\x82", "\xE9"},
                                         ReadRow{"ascii_process_loses_accents", 0x03, "ANSI_X3.4-1968", "Caf\xE9!",
                                                 "Caf?!"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct WriteRow {
  const char* name;
  uint8_t languageDriver;
  std::string processText;  // UTF-8
  std::string expected;
  bool lossless;
};

class CodePageWrite : public testing::TestWithParam<WriteRow> {};

TEST_P(CodePageWrite, ConvertsProcessTextToTableText) {
  const auto& row = GetParam();
  auto codec = TextCodec::Create(*LookupLanguageDriver(row.languageDriver), "UTF-8");
  ASSERT_TRUE(codec.ok()) << codec.error().message;
  bool lossless = false;
  std::string actual = codec.value().ToTable(row.processText, &lossless);
  EXPECT_EQ(actual, row.expected) << "input " << Hex(row.processText) << " expected " << Hex(row.expected) << " actual "
                                  << Hex(actual);
  EXPECT_EQ(lossless, row.lossless) << "input " << Hex(row.processText);
}

INSTANTIATE_TEST_SUITE_P(Rows, CodePageWrite,
                         testing::Values(WriteRow{"ascii_passes", 0x03, "Bolt M6", "Bolt M6", true},
                                         WriteRow{"question_mark_is_no_loss", 0x03, "Why?", "Why?", true},
                                         WriteRow{"cp1252_e_acute", 0x03, "Caf\xC3\xA9", "Caf\xE9", true},
                                         WriteRow{"cp437_e_acute", 0x01, "Caf\xC3\xA9", "Caf\x82", true},
                                         WriteRow{"euro_missing_in_437", 0x01, "5\xE2\x82\xAC", "5?", false},
                                         WriteRow{"cjk_missing_in_1252", 0x03, "\xE6\x97\xA5\xE6\x9C\xAC", "??", false},
                                         WriteRow{"invalid_utf8_byte", 0x03, "a\xFFz", "a?z", false},
                                         WriteRow{"cut_utf8_sequence", 0x03, "ab\xC3", "ab?", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CodePage, UnknownLanguageDriverIsNotGuessed) { EXPECT_EQ(LookupLanguageDriver(0xEE), nullptr); }

TEST(CodePage, NewTablesUseWindows1252) { EXPECT_EQ(LookupLanguageDriver(kDefaultLanguageDriver)->codePage, 1252); }

}  // namespace
