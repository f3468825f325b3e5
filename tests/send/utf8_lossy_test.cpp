#include "send/utf8_lossy.h"

#include <gtest/gtest.h>

#include <string>

namespace quenby {
namespace {

#define FFFD "\xEF\xBF\xBD"

struct Utf8Case {
  const char* name;
  std::string bytes;
  std::string expected;
};

TEST(DecodeUtf8Lossy, OneReplacementPerMaximalIllFormedSubsequence) {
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

}  // namespace
}  // namespace quenby
