/*
 * Checks the dBASE format functions in both directions: header bytes that must parse or fail with
 * an exact message, number text to double, and double to number text. Most cases are table rows of
 * a struct with a name, an input and an expected result, run through one parameterised body per
 * struct. Header rows start from one well-formed table image and change a single byte, so a
 * failure points at the field that byte belongs to. A randomised test compares the number reader
 * with the standard library bit for bit.
 */
#include "platform/db/dbf_format.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <random>
#include <string>

#include "platform/db/testing/db_test_support.h"

namespace {

using dbtest::PartsColumns;
using dbtest::RawTable;

// The message is compared word for word, so rewording an error in the parser means changing its
// row here. The name becomes the test's suffix, which googletest requires to be unique and made of
// letters, digits or underscores.
struct HeaderRow {
  const char* name;
  std::vector<uint8_t> bytes;
  std::string expectedError;  // empty: parses
};

// Takes the vector by value, so the caller's image stays as it was. The index is not checked: at
// must lie inside the bytes.
std::vector<uint8_t> Patched(std::vector<uint8_t> bytes, size_t at, uint8_t value) {
  bytes[at] = value;
  return bytes;
}

// The rows rely on the layout this yields: five columns, so the terminator sits at 32 + 5 * 32 =
// 192, the first column is PARTNO of type C, and a record has 79 bytes.
std::vector<uint8_t> PartsBytes() {
  RawTable t;
  t.columns = PartsColumns();
  return t.Bytes();
}

class HeaderParse : public testing::TestWithParam<HeaderRow> {};

TEST_P(HeaderParse, AcceptsOrRejectsWithItsMessage) {
  const auto& row = GetParam();
  auto header = dbf::ParseHeader(row.bytes);
  if (row.expectedError.empty()) {
    // The message is fetched only on failure, because a successful result carries no error to
    // print.
    EXPECT_TRUE(header.ok()) << "expected success, got: " << (header.ok() ? "" : header.error().message);
  } else {
    // ASSERT ends the test here, so the next line does not ask a successful result for its error.
    ASSERT_FALSE(header.ok()) << "expected: " << row.expectedError;
    EXPECT_EQ(header.error().message, row.expectedError) << "HRESULT " << std::hex << header.error().code;
  }
}

// Offsets below 32 hit the fixed header: 0 is the version, 8 and 9 the low and high byte of the
// header length, 10 the low byte of the record length, 15 the encryption flag. Thus 0x10 at 9
// claims a header of at least 4096 bytes, and 40 at 8 is less than the 32 + 32 + 1 that one column
// needs. In the first descriptor, which starts at 32, byte 0 begins the name, 11 is the type and
// 16 the width.
INSTANTIATE_TEST_SUITE_P(
    Rows, HeaderParse,
    testing::Values(
        HeaderRow{"dbase3", PartsBytes(), ""}, HeaderRow{"dbase3_memo", Patched(PartsBytes(), 0, 0x83), ""},
        HeaderRow{"dbase4", Patched(PartsBytes(), 0, 0x04), ""},
        HeaderRow{"dbase4_memo", Patched(PartsBytes(), 0, 0x8B), ""},
        HeaderRow{"foxpro_version", Patched(PartsBytes(), 0, 0x30), "Unsupported table format (version byte 0x30)"},
        HeaderRow{"too_short", std::vector<uint8_t>(10, 3), "The file is too short to be a dBASE table"},
        HeaderRow{"encrypted", Patched(PartsBytes(), 15, 1), "The table is encrypted"},
        HeaderRow{"no_terminator", Patched(PartsBytes(), 32 + 5 * 32, 0x00),
                  "The header has no terminator (0x0D) after its column descriptors"},
        HeaderRow{"bad_type", Patched(PartsBytes(), 32 + 11, 'X'), "Column 'PARTNO' has the unsupported type 'X'"},
        HeaderRow{"record_length_mismatch", Patched(PartsBytes(), 10, 80),
                  "The record length in the header (80) does not match its columns (79)"},
        HeaderRow{"zero_width", Patched(PartsBytes(), 32 + 16, 0), "Column 'PARTNO' of type C has width 0"},
        HeaderRow{"header_longer_than_file", Patched(PartsBytes(), 9, 0x10), "The file is shorter than its header"},
        HeaderRow{"nameless_column", Patched(PartsBytes(), 32, 0), "Column 1 has no name"},
        HeaderRow{"header_without_columns", Patched(PartsBytes(), 8, 40),
                  "The header length 40 leaves no room for a column"}),
    [](const auto& info) { return std::string(info.param.name); });

// The stored spellings a column takes ([-]digits[.digits]) are read to the very double that the
// general reading gives, bit for bit, whatever their digits, decimals and sign.
TEST(NumberDecodeExactness, CommonSpellingsReadAsTheGeneralReadingDoes) {
  // The fixed seed makes a failing spelling come back on the next run.
  std::mt19937_64 random(20);
  for (int i = 0; i < 200000; ++i) {
    const int digits = 1 + static_cast<int>(random() % 17);
    // Ranges from no decimals up to all digits being decimals, both ends included.
    const int decimals = static_cast<int>(random() % (digits + 1));
    std::string text = random() % 3 == 0 ? "-" : "";
    for (int d = 0; d < digits; ++d) {
      // With 3 digits and 1 decimal the point goes in before the third digit, as in 12.3. With 3
      // decimals it is due before the first digit, so a zero is put in front, as in 0.123.
      if (d == digits - decimals && decimals > 0) text += d == 0 ? "0." : ".";
      text += static_cast<char>('0' + random() % 10);
    }
    double expected = 0;
    // The reference reads the text without padding, since from_chars does not skip blanks.
    // DecodeNumber gets three blanks in front, as in a right-aligned column.
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), expected);
    ASSERT_TRUE(ec == std::errc() && ptr == text.data() + text.size()) << text;
    const auto actual = dbf::DecodeNumber("   " + text);
    ASSERT_TRUE(actual.has_value()) << text;
    // Comparing the bits also tells -0.0 from 0.0, which == treats as equal.
    uint64_t a = 0, b = 0;
    std::memcpy(&a, &*actual, 8);
    std::memcpy(&b, &expected, 8);
    ASSERT_EQ(a, b) << text << " read as " << *actual << " instead of " << expected;
  }
}

// An expected nullopt stands both for a null column and for text that is no number; DecodeNumber
// gives the same answer for the two.
struct DecodeRow {
  const char* name;
  std::string text;
  std::optional<double> expected;
};

class NumberDecode : public testing::TestWithParam<DecodeRow> {};

TEST_P(NumberDecode, ReadsNumberColumns) {
  const auto& row = GetParam();
  auto actual = dbf::DecodeNumber(row.text);
  EXPECT_EQ(actual.has_value(), row.expected.has_value()) << "input '" << row.text << "'";
  // Both sides are tested before they are dereferenced, because the EXPECT above lets the test go
  // on after a mismatch.
  if (actual && row.expected) {
    EXPECT_EQ(*actual, *row.expected) << "input '" << row.text << "'";
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, NumberDecode,
                         testing::Values(DecodeRow{"integer", "        42", 42.0},
                                         DecodeRow{"negative", "    -17.25", -17.25}, DecodeRow{"plus_sign", "+3", 3.0},
                                         DecodeRow{"four_decimals", "12345.6789", 12345.6789},
                                         DecodeRow{"blank_is_null", "          ", std::nullopt},
                                         DecodeRow{"nul_padding_is_null", std::string(5, '\0'), std::nullopt},
                                         DecodeRow{"overflow_stars", "******", std::nullopt},
                                         DecodeRow{"comma_is_no_point", "1,5", std::nullopt},
                                         DecodeRow{"exponent", "1.5E3", 1500.0},
                                         DecodeRow{"negative_zero_decimals", "-0.0000", -0.0},
                                         DecodeRow{"point_without_decimals", "5.", 5.0},
                                         DecodeRow{"two_points", "1.2.3", std::nullopt},
                                         DecodeRow{"sign_alone", "-", std::nullopt},
                                         DecodeRow{"sixteen_digits", "1234567890.123456", 1234567890.123456}),
                         [](const auto& info) { return std::string(info.param.name); });

// An empty expected text can mark rejection because an accepted value fills the whole width and so
// is never empty.
struct EncodeRow {
  const char* name;
  double value;
  int width, decimals;
  std::string expected;  // empty: rejected
};

class NumberEncode : public testing::TestWithParam<EncodeRow> {};

TEST_P(NumberEncode, WritesNumberColumns) {
  const auto& row = GetParam();
  // The filler shows up in the comparison if EncodeNumber leaves part of the width unwritten.
  std::string out(static_cast<size_t>(row.width), '#');
  auto result = dbf::EncodeNumber(row.value, row.width, row.decimals, out.data());
  if (row.expected.empty()) {
    EXPECT_FALSE(result.ok()) << "value " << row.value << " wrote '" << out << "'";
  } else {
    ASSERT_TRUE(result.ok()) << "value " << row.value << ": " << result.error().message;
    EXPECT_EQ(out, row.expected) << "value " << row.value;
  }
}

// The quantity rows are the limits of a 32-bit integer: the smallest needs all 11 bytes, the
// largest leaves one blank. -0.00001 rounds to zero at 4 decimals and must lose its sign. 1e20
// with 4 decimals would need 21 + 1 + 4 = 26 bytes, more than 19.
INSTANTIATE_TEST_SUITE_P(Rows, NumberEncode,
                         testing::Values(EncodeRow{"price_four_decimals", 12345.6789, 19, 4, "         12345.6789"},
                                         EncodeRow{"largest_quantity", 2147483647.0, 11, 0, " 2147483647"},
                                         EncodeRow{"smallest_quantity", -2147483648.0, 11, 0, "-2147483648"},
                                         EncodeRow{"zero", 0.0, 11, 0, "          0"},
                                         EncodeRow{"negative_zero_has_no_sign", -0.00001, 19, 4, "             0.0000"},
                                         EncodeRow{"too_wide", 1e20, 19, 4, ""},
                                         EncodeRow{"not_a_number", std::nan(""), 19, 4, ""},
                                         EncodeRow{"infinite", INFINITY, 19, 4, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

// In order: a numeric width of 20 where 19 is the limit, a type other than C and N, a name of 11
// characters where 10 fit, and two names that differ in case alone. The last case shows why those
// two collide: names are stored in upper case.
TEST(DbfFormat, NewHeaderRejectsWhatDbase3CannotHold) {
  EXPECT_FALSE(dbf::NewHeader({{"WIDE", 'N', 20, 4, 0}}, 3).ok());
  EXPECT_FALSE(dbf::NewHeader({{"FLAG", 'L', 1, 0, 0}}, 3).ok());
  EXPECT_FALSE(dbf::NewHeader({{"TOOLONGNAME", 'C', 5, 0, 0}}, 3).ok());
  EXPECT_FALSE(dbf::NewHeader({{"A", 'C', 5, 0, 0}, {"a", 'C', 5, 0, 0}}, 3).ok());
  auto ok = dbf::NewHeader({{"partno", 'C', 12, 0, 0}}, 3);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value().columns[0].name, "PARTNO");
}

}  // namespace
