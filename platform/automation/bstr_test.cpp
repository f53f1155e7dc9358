/*
 * Pins down how BSTR allocation, the BStr owner and the conversions between UTF-16, UTF-8 and
 * 8-bit text behave. The allocation tests build raw strings, check length, contents and
 * terminator, and then free them or hand them to a BStr. The conversion tests walk tables of rows
 * and compare hex dumps, so a mismatch shows the exact units even when the text is unprintable.
 * Tests that need a particular locale install it first through ScopedLocale and stop if it is
 * missing.
 */
#include "platform/automation/bstr.h"

#include <locale.h>

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "platform/automation/testing/locale_test_support.h"

namespace {

// The unsigned loop variable keeps bytes from 0x80 up from being sign-extended, so 0xE9 prints as
// "E9 "; two digits, the space and the NUL fill buf exactly.
std::string Hex(std::string_view bytes) {
  std::string out;
  char buf[4];
  for (unsigned char c : bytes) {
    std::snprintf(buf, sizeof buf, "%02X ", c);
    out += buf;
  }
  return out;
}

// Works on code units, not code points: U+1F527 prints as its surrogate pair, "D83D DD27 ".
std::string Units(std::u16string_view text) {
  std::string out;
  char buf[8];
  for (char16_t c : text) {
    std::snprintf(buf, sizeof buf, "%04X ", static_cast<unsigned>(c));
    out += buf;
  }
  return out;
}

TEST(Bstr, LengthPrefixCountsBytesAndTerminatorFollows) {
  const char16_t text[] = u"Part\0No";  // an embedded NUL is part of the string
  BSTR s = SysAllocStringLen(text, 7);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(SysStringLen(s), 7u);
  EXPECT_EQ(SysStringByteLen(s), 14u);
  uint32_t prefix;
  // The byte count sits in the four bytes before the first character: 7 units of 2 bytes give 14,
  // terminator not counted.
  std::memcpy(&prefix, reinterpret_cast<char*>(s) - 4, 4);
  EXPECT_EQ(prefix, 14u);
  EXPECT_EQ(s[7], u'\0');
  EXPECT_EQ(BstrView(s), std::u16string_view(text, 7));
  SysFreeString(s);
}

TEST(Bstr, NullIsTheEmptyString) {
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  EXPECT_EQ(SysStringByteLen(nullptr), 0u);
  EXPECT_TRUE(BstrView(nullptr).empty());
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  SysFreeString(nullptr);
  EXPECT_EQ(BstrToAnsi(nullptr), "");
}

TEST(Bstr, AllocWithoutSourceGivesZeroedCharacters) {
  BSTR s = SysAllocStringLen(nullptr, 3);
  ASSERT_NE(s, nullptr);
  // The view needs its explicit length; built from the literal alone it would end at the first NUL
  // and be empty.
  EXPECT_EQ(BstrView(s), std::u16string_view(u"\0\0\0", 3));
  SysFreeString(s);
}

TEST(Bstr, StringsOfEverySizeKeepTheirLengthAndContents) {
  // Lengths from empty to beyond the largest cached block, made, freed and made again in the
  // other order, so most strings land in a block another length used before.
  constexpr UINT kLongest = 300;
  // The two rounds use different seeds, so at any index their characters differ by 32 and contents
  // left over from the first round would fail the comparison.
  auto text = [](UINT length, char16_t seed) {
    std::u16string t;
    for (UINT i = 0; i < length; ++i) t.push_back(static_cast<char16_t>(seed + i % 97));
    return t;
  };
  std::vector<BSTR> strings;
  for (UINT n = 0; n <= kLongest; ++n) strings.push_back(AllocBstr(text(n, u'a')));
  for (BSTR s : strings) SysFreeString(s);
  strings.clear();
  // Testing before decrementing lets the unsigned counter run from 300 down to 0 without wrapping.
  for (UINT n = kLongest + 1; n-- > 0;) strings.push_back(AllocBstr(text(n, u'A')));
  for (UINT k = 0; k <= kLongest; ++k) {
    // The second round stored the longest string first, so index 0 holds length 300 and index 300
    // the empty string.
    const UINT n = kLongest - k;
    BSTR s = strings[k];
    ASSERT_NE(s, nullptr) << "length " << n;
    EXPECT_EQ(SysStringLen(s), n) << "length " << n;
    EXPECT_EQ(SysStringByteLen(s), 2 * n) << "length " << n;
    EXPECT_EQ(BstrView(s), text(n, u'A')) << "length " << n;
    EXPECT_EQ(s[n], u'\0') << "length " << n;
  }
  for (BSTR s : strings) SysFreeString(s);
}

TEST(Bstr, ByteLenCopiesUnalignedBytesAndTerminates) {
  // From offset 1: "P-1" as UTF-16LE, then one odd byte.
  const char bytes[] = "xP\0" "-\0" "1\0" "!";
  BSTR s = SysAllocStringByteLen(bytes + 1, 7);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(SysStringByteLen(s), 7u);
  // Seven bytes hold three whole characters; the odd byte counts only in the byte length.
  EXPECT_EQ(SysStringLen(s), 3u);
  EXPECT_EQ(BstrView(s), u"P-1");
  EXPECT_EQ(std::memcmp(s, bytes + 1, 7), 0);
  // The two-byte terminator directly follows the odd byte, at offsets 7 and 8, so it is read
  // bytewise rather than as a char16_t.
  const char* end = reinterpret_cast<const char*>(s) + 7;
  EXPECT_EQ(end[0], 0);
  EXPECT_EQ(end[1], 0);
  // The owner takes over s, which is why no SysFreeString(s) follows.
  BStr owner = BStr::Attach(s);
  BStr copy = owner;  // every byte, the odd one too
  EXPECT_EQ(SysStringByteLen(copy.get()), 7u);
  EXPECT_EQ(std::memcmp(copy.get(), bytes + 1, 7), 0);

  BSTR zeroed = SysAllocStringByteLen(nullptr, 6);
  ASSERT_NE(zeroed, nullptr);
  EXPECT_EQ(BstrView(zeroed), std::u16string_view(u"\0\0\0", 3));
  SysFreeString(zeroed);
}

TEST(Bstr, LengthBeyondThePrefixIsRefused) {
  // Twice 0x80000000 is 0x100000000, which a 32-bit byte count would wrap to 0, so the request
  // must fail instead of yielding a tiny block.
  EXPECT_EQ(SysAllocStringLen(nullptr, 0x80000000u), nullptr);
  EXPECT_EQ(SysAllocStringLen(nullptr, 0xFFFFFFFFu), nullptr);
}

TEST(Bstr, ReAllocReplacesAndFrees) {
  BSTR s = SysAllocString(u"old");
  ASSERT_TRUE(SysReAllocString(&s, u"new text"));
  EXPECT_EQ(BstrView(s), u"new text");
  // A null source succeeds and leaves s null, so nothing remains to free at the end.
  ASSERT_TRUE(SysReAllocString(&s, nullptr));
  EXPECT_EQ(s, nullptr);
  EXPECT_FALSE(SysReAllocString(nullptr, u"x"));
}

TEST(Bstr, OwnerCopiesDeeply) {
  BStr a(u"abc");
  BStr b = a;
  EXPECT_NE(a.get(), b.get());
  EXPECT_EQ(b.view(), u"abc");
  *b.put() = SysAllocString(u"xyz");
  EXPECT_EQ(a.view(), u"abc");
  // Detach gives the string up to the caller, who must free it; b is left null.
  BSTR raw = b.Detach();
  EXPECT_EQ(b.get(), nullptr);
  SysFreeString(raw);
}

struct Utf8Row {
  const char* name;
  std::string utf8;
  std::u16string wide;
};

TEST(Bstr, Utf8RoundTrips) {
  // Literals are split where a hex digit follows an escape: without the break, "\x9F" "e" would be
  // read as the single escape \x9Fe.
  const Utf8Row rows[] = {
      {"ascii", "P-12 ok", u"P-12 ok"},
      {"latin1", "Gr\xC3\xB6\xC3\x9F" "e", u"Gr\u00F6\u00DFe"},
      {"euro", "\xE2\x82\xAC" "5", u"\u20AC5"},
      {"supplementary", "\xF0\x9F\x94\xA7", u"\U0001F527"},
      {"embedded nul", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
      {"empty", "", u""},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(Units(Utf8ToWide(r.utf8)), Units(r.wide)) << r.name;
    EXPECT_EQ(Hex(WideToUtf8(r.wide)), Hex(r.utf8)) << r.name;
  }
}

// Replacement is per byte, not per broken sequence: the overlong E0 80 AF yields three U+FFFD, and
// in E2 82 'A' the letter survives after two.
TEST(Bstr, InvalidUtf8BytesBecomeOneReplacementEach) {
  const Utf8Row rows[] = {
      {"lone continuation", "a\x80" "b", u"a\uFFFDb"},
      {"truncated at end", "a\xE2\x82", u"a\uFFFD\uFFFD"},
      {"truncated before ascii", "\xE2\x82" "A", u"\uFFFD\uFFFDA"},
      {"overlong slash", "\xC0\xAF", u"\uFFFD\uFFFD"},
      {"overlong three bytes", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},
      {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"byte FF", "\xFF", u"\uFFFD"},
  };
  for (const auto& r : rows) EXPECT_EQ(Units(Utf8ToWide(r.utf8)), Units(r.wide)) << r.name << ": " << Hex(r.utf8);
}

TEST(Bstr, UnpairedSurrogateBecomesReplacementInUtf8) {
  EXPECT_EQ(Hex(WideToUtf8(u"a\xD800" "b")), Hex("a\xEF\xBF\xBD" "b"));
  // A lone low surrogate is covered as well as the high one above; EF BF BD is U+FFFD in UTF-8.
  EXPECT_EQ(Hex(WideToUtf8(std::u16string(1, 0xDC00))), Hex("\xEF\xBF\xBD"));
}

// 8-bit text under a named process locale: what each character set can and cannot hold.
struct AnsiRow {
  const char* name;
  const char* locale;
  std::u16string wide;
  std::string ansi;  // WideToAnsi(wide)
};

TEST(Bstr, WideToAnsiFollowsTheProcessCharacterSet) {
  // A character the set cannot hold becomes one '?' per code point, so a surrogate pair gives a
  // single '?'. Lone surrogates give '?' even in UTF-8, unlike WideToUtf8, which writes U+FFFD.
  const AnsiRow rows[] = {
      {"ascii in C", "C", u"Part-7", "Part-7"},
      {"umlaut in C", "C", u"Gr\u00F6\u00DFe", "Gr??e"},
      {"pair in C is one '?'", "C", u"x\U0001F527y", "x?y"},
      {"umlaut in Latin-1", "de_DE.ISO-8859-1", u"Gr\u00F6\u00DFe", "Gr\xF6\xDF" "e"},
      {"euro not in Latin-1", "de_DE.ISO-8859-1", u"5\u20AC", "5?"},
      {"pair not in Latin-1", "de_DE.ISO-8859-1", u"\U0001F527!", "?!"},
      {"lone surrogate in Latin-1", "de_DE.ISO-8859-1", u"a\xD800" "b", "a?b"},
      {"euro in UTF-8", "de_DE.UTF-8", u"5\u20AC", "5\xE2\x82\xAC"},
      {"lone surrogate in UTF-8", "de_DE.UTF-8", u"a\xDC00", "a?"},
  };
  for (const auto& r : rows) {
    // Declared inside the loop so that each row's locale object is destroyed before the next row
    // creates its own.
    ScopedLocale locale(r.locale);
    ASSERT_TRUE(locale.ok()) << r.locale << ": " << kLocaleMissing;
    EXPECT_EQ(Hex(WideToAnsi(r.wide)), Hex(r.ansi)) << r.name << " under " << r.locale;
  }
}

TEST(Bstr, AnsiToWideReplacesInvalidBytes) {
  // Here ansi is the input and wide the expected result. The rows need not convert back: U+FFFD
  // does not return to the byte that caused it.
  const AnsiRow rows[] = {
      {"high byte in C", "C", u"a\uFFFDb", "a\xE9" "b"},
      {"every byte in Latin-1", "de_DE.ISO-8859-1", u"\u00E9\u00FF\u0080", "\xE9\xFF\x80"},
      {"invalid UTF-8", "de_DE.UTF-8", u"\uFFFDok", "\xFFok"},
      {"valid UTF-8", "de_DE.UTF-8", u"\u00E9", "\xC3\xA9"},
  };
  for (const auto& r : rows) {
    ScopedLocale locale(r.locale);
    ASSERT_TRUE(locale.ok()) << r.locale << ": " << kLocaleMissing;
    EXPECT_EQ(Units(AnsiToWide(r.ansi)), Units(r.wide)) << r.name << " under " << r.locale;
  }
}

TEST(Bstr, LatinOneRoundTripsEveryByte) {
  ScopedLocale locale("de_DE.ISO-8859-1");
  ASSERT_TRUE(locale.ok()) << kLocaleMissing;
  std::string all;
  // Starts at 1, leaving NUL out, hence 255 characters; the counter is an int because an unsigned
  // char could never reach 256.
  for (int c = 1; c < 256; ++c) all.push_back(static_cast<char>(c));
  BStr b = BStr::FromAnsi(all);
  EXPECT_EQ(b.length(), 255u);
  EXPECT_EQ(b.ansi(), all);
}

TEST(Bstr, ProgramWithoutLocaleCallUsesTheEnvironmentsCharacterSet) {
  ScopedLocale environment("de_DE.UTF-8");  // LC_ALL in the environment
  ASSERT_TRUE(environment.ok()) << kLocaleMissing;
  setlocale(LC_ALL, "C");  // as a program that never called setlocale runs
  // In the C locale alone this character would become '?', so C3 A9 shows that the environment's
  // UTF-8 was used.
  EXPECT_EQ(Hex(WideToAnsi(u"\u00E9")), Hex("\xC3\xA9"));
  EXPECT_EQ(Units(AnsiToWide("\xC3\xA9")), Units(u"\u00E9"));
}

}  // namespace
