/*
 * Tests turning arbitrary bytes into valid UTF-8, and cutting UTF-8 text to a byte limit without
 * splitting a character. Each test walks its own table of inputs and exact results. The two rules
 * meet where replacement characters are themselves cut, as they take three bytes each.
 */
#include "send/utf8_lossy.h"

#include <gtest/gtest.h>

#include <string>

namespace quenby {
namespace {

// A macro, not a constant, so that it joins with neighbouring string literals into one.
#define FFFD "\xEF\xBF\xBD"

struct Utf8Case {
  const char* name;
  std::string bytes;
  std::string expected;
};

TEST(DecodeUtf8Lossy, OneReplacementPerMaximalIllFormedSubsequence) {
  // In the Unicode example F1 80 80, E1 80 and C2 are each a character broken off, and each gives
  // one replacement; a stray 80 or BF gives its own. E0 80, ED A0 and F4 90 cannot begin a
  // character, so there each byte is replaced alone.
  const Utf8Case cases[] = {
      {"empty", "", ""},
      {"ascii with NUL", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"valid multi-byte", "\xE3\x83\x84 \xC3\xA9 \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF",
       "\xE3\x83\x84 \xC3\xA9 \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF"},
      {"a real U+FFFD stays", FFFD, FFFD},
      {"byte 255", "\xFF", FFFD},
      {"bytes F5 to FF each", "\xF5\xF8\xFB\xFC\xFE\xFF", FFFD FFFD FFFD FFFD FFFD FFFD},
      {"lone continuation bytes", "\x80\xBF", FFFD FFFD},
      {"truncated four-byte then letter", "\xF0\x9F\x98" "a", FFFD "a"},
      {"truncated three-byte at end", "x\xE3\x83", "x" FFFD},
      {"truncated two-byte before space", "\xC3 ", FFFD " "},
      {"overlong two-byte", "\xC0\xAF", FFFD FFFD},
      {"overlong C1", "\xC1\xBF", FFFD FFFD},
      {"overlong three-byte", "\xE0\x80\xAF", FFFD FFFD FFFD},
      {"overlong four-byte", "\xF0\x80\x80\xAF", FFFD FFFD FFFD FFFD},
      {"surrogate D800", "\xED\xA0\x80", FFFD FFFD FFFD},
      {"surrogate DFFF", "\xED\xBF\xBF", FFFD FFFD FFFD},
      {"above U+10FFFF", "\xF4\x90\x80\x80", FFFD FFFD FFFD FFFD},
      {"Unicode example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" FFFD FFFD FFFD "b" FFFD "c" FFFD FFFD "d"},
      {"valid after ill-formed", "\xE1\x80\xE3\x83\x84", FFFD "\xE3\x83\x84"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_utf8_lossy(c.bytes), c.expected) << c.name;
  }
}

struct PrefixCase {
  const char* name;
  std::string text;
  std::size_t limit;
  std::size_t expected;
};

TEST(Utf8PrefixLength, CutsBetweenCharactersAtOrBeforeTheLimit) {
  const std::string four = "\xF0\x9F\x98\x80";  // U+1F600
  // Limits and results count bytes. Of two four-byte characters, limits 5 and 7 both keep 4 bytes,
  // and limit 3 keeps none of the first.
  const PrefixCase cases[] = {
      {"shorter than the limit", "abc", 10, 3},
      {"exactly the limit", "abc", 3, 3},
      {"ascii", "abcdef", 4, 4},
      {"empty limit", "abc", 0, 0},
      {"two-byte split", "a\xC3\xA9", 2, 1},
      {"two-byte whole", "a\xC3\xA9" "b", 3, 3},
      {"three-byte split after lead", "a\xE3\x83\x84", 2, 1},
      {"three-byte split before last", "a\xE3\x83\x84", 3, 1},
      {"four-byte split at each byte", four + four, 5, 4},
      {"four-byte split at its third", four + four, 7, 4},
      {"four-byte at the start", four, 3, 0},
      {"replacement characters", FFFD FFFD, 4, 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_prefix_length(c.text, c.limit), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace quenby
