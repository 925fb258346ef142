// Text and formatting helpers: tables of the cases that decide behaviour.
#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <string>
#include <vector>

#include "engine/core/format.h"
#include "engine/core/text.h"
#include "engine/core/trace.h"

namespace zr {
namespace {

// The lengths 8094 to 8097 go up one byte at a time, so a terminating zero counted wrongly would
// show as a lost character at one of them, and 100000 is far beyond that edge.
TEST(FormatString, FormatsWholeAroundTheStackBufferSize) {
  EXPECT_EQ(FormatString("TCP%d %s", 10061, "x"), "TCP10061 x");
  EXPECT_EQ(FormatString("%s", ""), "");
  for (size_t len : {size_t{8094}, size_t{8095}, size_t{8096}, size_t{8097}, size_t{100000}}) {
    const std::string s(len, 'q');
    const std::string out = FormatString("%s", s.c_str());
    EXPECT_EQ(out.size(), len);
    EXPECT_EQ(out, s);
    // A long text with arguments after it: the second pass sees them too.
    EXPECT_EQ(FormatString("%s|%d", s.c_str(), 42), s + "|42");
  }
}

// The result is at most 63 bytes. Sixty-one letters plus the three-byte euro would make 64, so the
// cut falls back to 61, while 60 plus 3 is exactly 63 and just the "b" goes. A stray continuation
// byte at the start, or a lead byte such as F8 or FF, replaces the whole text with "invalid utf8".
TEST(TruncateUtf8, KeepsWholeCharactersBelow64Bytes) {
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {std::string(70, 'a'), std::string(63, 'a')},
      {std::string(63, 'a'), std::string(63, 'a')},
      {"", ""},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      // A three-byte character that would end at byte 64 is dropped whole.
      {std::string(61, 'a') + euro, std::string(61, 'a')},
      {std::string(60, 'a') + euro + "b", std::string(60, 'a') + euro},
      // A character cut short by the end of the text is kept as far as it goes.
      {"ab\xE2\x82", "ab\xE2\x82"},
      {"\x80"
       "abc",
       "invalid utf8"},
      {"ab\xF8", "invalid utf8"},
      {"ab\xFF", "invalid utf8"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(TruncateUtf8(c.in), c.out) << c.in.size();
}

TEST(Trim, RemovesSpacesOnly) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"  a b  ", "a b"}, {"\ta ", "\ta"}, {" a\t", "a\t"}, {"   ", ""}, {"", ""}, {"x", "x"}};
  for (const auto& c : cases) {
    std::string s = c.in;
    Trim(s);
    EXPECT_EQ(s, c.out) << '"' << c.in << '"';
  }
}

TEST(EndsWith, ByteForByte) {
  EXPECT_FALSE(EndsWith("ab", "abc"));
  EXPECT_FALSE(EndsWith("", "."));
  EXPECT_TRUE(EndsWith("x.local.", "."));
  EXPECT_TRUE(EndsWith("abc", ""));
  EXPECT_TRUE(EndsWith("", ""));
  EXPECT_FALSE(EndsWith("a.LOCAL", ".local"));
}

// A text with n delimiters gives n + 1 pieces, empty ones included, so "&" gives two. The empty
// text is the exception: it gives no pieces, not one empty piece.
TEST(Split, EveryDelimiterCounts) {
  using V = std::vector<std::string>;
  EXPECT_EQ(Split("", '&'), V{});
  EXPECT_EQ(Split("a&", '&'), (V{"a", ""}));
  EXPECT_EQ(Split("&", '&'), (V{"", ""}));
  EXPECT_EQ(Split("a;;b", ';'), (V{"a", "", "b"}));
  EXPECT_EQ(Split("abc", '|'), (V{"abc"}));
  EXPECT_EQ(Split("^a^", '^'), (V{"", "a", ""}));
}

// Leading white space and one sign are accepted, then digits up to the first other character, so
// "0x10" stops at the x and gives 0. Values out of range stick at the nearest limit, and text
// without digits gives 0.
TEST(StringToInt, ConvertsAsTheWindowsRuntimeDoes) {
  struct Case {
    const char* in;
    int32_t out;
  } cases[] = {
      {"", 0},
      {"42", 42},
      {"  -17xyz", -17},
      {"\t\n+8", 8},
      {"abc", 0},
      {"-", 0},
      {"2147483647", INT32_MAX},
      {"2147483648", INT32_MAX},
      {"99999999999999999999", INT32_MAX},
      {"-2147483648", INT32_MIN},
      {"-2147483649", INT32_MIN},
      {"-99999999999999999999", INT32_MIN},
      {"4294967296", INT32_MAX},  // not wrapped to 0 through a wider type
      {"0x10", 0},
      {"12 34", 12},
  };
  for (const auto& c : cases) EXPECT_EQ(StringToInt(c.in), c.out) << '"' << c.in << '"';
}

TEST(ParseQueryString, KeysAreCaseInsensitiveAndNothingIsDecoded) {
  // The second pair finds the existing key and replaces its value, but the key keeps its first
  // spelling, hence "a" with "2".
  QueryMap m = ParseQueryString("a=1&A=2");
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m.begin()->first, "a");
  EXPECT_EQ(m.begin()->second, "2");

  // A piece without '=' adds no entry. GetMapValue returns "" for a missing key, so the size check
  // is what proves that x was not stored with an empty value.
  m = ParseQueryString("x&y=1");
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(GetMapValue(m, "Y"), "1");
  EXPECT_EQ(GetMapValue(m, "x"), "");

  // Each piece splits at its first '=', so k gets "v=w" and "=v" is stored under the empty key.
  // Spaces, '+' and percent sequences stay as they are.
  m = ParseQueryString("k=v=w&=v&p=%41+b& s = t ");
  EXPECT_EQ(GetMapValue(m, "k"), "v=w");
  EXPECT_EQ(GetMapValue(m, ""), "v");
  EXPECT_EQ(GetMapValue(m, "p"), "%41+b");
  EXPECT_EQ(GetMapValue(m, " s "), " t ");
  EXPECT_EQ(m.size(), 4u);

  EXPECT_TRUE(ParseQueryString("").empty());
  EXPECT_EQ(GetMapValue(m, "missing"), "");
}

TEST(CaseInsensitiveLess, FoldsAsciiLettersOnly) {
  CaseInsensitiveLess less;
  // Neither order being less makes the two spellings equivalent, which is how an ordered map comes
  // to treat them as one key.
  EXPECT_FALSE(less("ABC", "abc"));
  EXPECT_FALSE(less("abc", "ABC"));
  EXPECT_TRUE(less("abc", "ABD"));
  EXPECT_TRUE(less("ab", "ABC"));
  // Letters fold to lower case, as _stricmp does: '_' (0x5F) sorts before 'z'.
  EXPECT_TRUE(less("_", "Z"));
  EXPECT_FALSE(less("Z", "_"));
}

// Digits are cut off, not rounded: 9999999 gives 9.99M. K and M show at most three digits, while G
// keeps two decimals at any size. Negative input is printed from its low 32 bits as a signed
// number, so -4294967296 - 5 gives -5.
TEST(FormatBytes, Table) {
  struct Case {
    int64_t n;
    const char* text;
  } cases[] = {
      {0, "0"},
      {999, "999"},
      {1000, "1K"},
      {999999, "999K"},
      {1000000, "1.00M"},
      {1050000, "1.05M"},
      {9999999, "9.99M"},
      {10000000, "10.0M"},
      {12345678, "12.3M"},
      {123456789, "123M"},
      {999999999, "999M"},
      {1000000000, "1.00G"},
      {1050000000, "1.05G"},
      {1500000000, "1.50G"},
      {123456789012, "123.45G"},
      {-1, "-1"},
      {-4294967296LL - 5, "-5"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatBytes(c.n), c.text) << c.n;
}

// Hours are not padded, minutes and seconds are. The day part first appears at 86400 seconds and
// reads "days" even for one.
TEST(FormatDuration, Table) {
  struct Case {
    int64_t s;
    const char* text;
  } cases[] = {
      {-1, "invalid"},           {0, "0:00:00"},
      {307, "0:05:07"},          {86399, "23:59:59"},
      {86400, "1 days 0:00:00"}, {2 * 86400 + 3 * 3600 + 4 * 60 + 5, "2 days 3:04:05"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.s), c.text) << c.s;
}

// The XOR is written in hex and cut to its last characters, as many as b has digits: 0xFFFFFFFF
// with 0 keeps one F. A shorter result is not padded, so equal inputs give a single "0".
TEST(XorHexTail, Table) {
  EXPECT_EQ(XorHexTail(0x100, 0x100), "0");
  EXPECT_EQ(XorHexTail(0x1F, 0x100), "11F");
  EXPECT_EQ(XorHexTail(0xABCD0000, 0x12), "12");  // only the tail as long as b's text
  EXPECT_EQ(XorHexTail(0xFFFFFFFF, 0), "F");
}

TEST(RandomDigits, EveryDigitOneToNine) {
  std::set<int> seen;
  // These 2000 draws give 12000 digits, enough that an evenly spread generator will practically
  // never miss one of the nine values.
  for (int i = 0; i < 2000; ++i) {
    uint64_t v = RandomDigits(6);
    ASSERT_GE(v, 111111u);
    ASSERT_LE(v, 999999u);
    for (int d = 0; d < 6; ++d, v /= 10) {
      ASSERT_NE(v % 10, 0u);
      seen.insert(static_cast<int>(v % 10));
    }
  }
  EXPECT_EQ(seen.size(), 9u);
  EXPECT_EQ(RandomDigits(0), 0u);
  // Nineteen digits still fit in 64 bits, since even nineteen nines stay below
  // 18446744073709551615.
  EXPECT_GE(RandomDigits(19), 1111111111111111111ull);
}

TEST(Trace, DiscardsAndReturnsFalse) {
  EXPECT_FALSE(Trace("text"));
  EXPECT_FALSE(DebugTrace(5, "value %d", 3));
}

}  // namespace
}  // namespace zr
