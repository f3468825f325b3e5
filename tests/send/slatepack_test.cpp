/*
 * Checks that cutting a Slatepack out of text gives the same answer from a whole string as from a
 * stream. One table of texts and expected cuts drives both extract_slatepack_message and, through
 * scan, a SlatepackScanner fed in pieces, so a case added to the table tests both. The last test
 * gives the scanner a small limit and checks which of Found, TooLong and None it ends in.
 */
#include "send/slatepack.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quenby {
namespace {

struct SlatepackCase {
  const char* name;
  std::string text;
  std::optional<std::string> expected;
};

// The first end marker of the whole text must come after the first begin marker: an earlier one
// rules out a match even if another end follows the begin. Markers are compared byte for byte, so
// case and the full stop matter, while ill-formed bytes around them do not.
const SlatepackCase kCases[] = {
    {"lines before and after", "Sending 1 grin\nBEGINSLATEPACK. abc\ndef. ENDSLATEPACK.\nDone\n",
     "BEGINSLATEPACK. abc\ndef. ENDSLATEPACK."},
    {"markers alone", "BEGINSLATEPACK.ENDSLATEPACK.", "BEGINSLATEPACK.ENDSLATEPACK."},
    {"two slatepacks give the first", "BEGINSLATEPACK. one ENDSLATEPACK.\nBEGINSLATEPACK. two ENDSLATEPACK.",
     "BEGINSLATEPACK. one ENDSLATEPACK."},
    {"inner text kept byte for byte", "xBEGINSLATEPACK.\r\n \t\xEF\xBF\xBD ENDSLATEPACK.ENDSLATEPACK.",
     "BEGINSLATEPACK.\r\n \t\xEF\xBF\xBD ENDSLATEPACK."},
    {"empty text", "", std::nullopt},
    {"begin without end", "BEGINSLATEPACK. abc", std::nullopt},
    {"end without begin", "abc ENDSLATEPACK.", std::nullopt},
    {"begin in other case", "BeginSlatepack. abc ENDSLATEPACK.", std::nullopt},
    {"end in other case", "BEGINSLATEPACK. abc endslatepack.", std::nullopt},
    {"markers without full stop", "BEGINSLATEPACK abc ENDSLATEPACK", std::nullopt},
    {"end before begin", "ENDSLATEPACK. BEGINSLATEPACK. abc", std::nullopt},
    {"first end before first begin, later end after it", "ENDSLATEPACK. BEGINSLATEPACK. abc ENDSLATEPACK.",
     std::nullopt},
    {"markers in ill-formed bytes", "\xE3" "BEGINSLATEPACK.\xF0\x9F ENDSLATEPACK.\xC3",
     "BEGINSLATEPACK.\xF0\x9F ENDSLATEPACK."},
    {"begin marker cut by an end marker", "BEGINENDSLATEPACK.SLATEPACK.", std::nullopt},
};

TEST(ExtractSlatepackMessage, CutsFromFirstBeginToFirstEnd) {
  for (const auto& c : kCases) {
    EXPECT_EQ(extract_slatepack_message(c.text), c.expected) << c.name;
  }
}

// TooLong and None both become nullopt here. For an empty text feed is never called, so the result
// is that of a fresh scanner.
std::optional<std::string> scan(const std::string& text, std::size_t piece, std::size_t limit = kSlatepackLimit) {
  SlatepackScanner scanner(limit);
  for (std::size_t at = 0; at < text.size(); at += piece) scanner.feed(std::string_view(text).substr(at, piece));
  if (scanner.result() != SlatepackScanner::Result::Found) return std::nullopt;
  return std::string(scanner.slatepack());
}

// Markers split between two pieces at every place, and pieces of one byte.
TEST(SlatepackScanner, FindsWhatExtractFindsHoweverTheStreamIsCut) {
  for (const auto& c : kCases) {
    // Runs to one past the length so that the empty text gets a round too.
    for (std::size_t piece = 1; piece <= c.text.size() + 1; ++piece) {
      EXPECT_EQ(scan(c.text, piece), c.expected) << c.name << ", pieces of " << piece;
    }
  }
}

TEST(SlatepackScanner, HoldsNoMoreThanItsLimit) {
  constexpr std::size_t kLimit = 100;
  const std::string begin = "BEGINSLATEPACK.";
  const std::string end = "ENDSLATEPACK.";
  // The markers take 15 and 13 bytes, so 72 bytes of filler reach the limit of 100, and 73 pass it
  // by one.
  const std::string fits = begin + std::string(kLimit - begin.size() - end.size(), 'x') + end;
  const std::string over = begin + std::string(kLimit + 1 - begin.size() - end.size(), 'x') + end;
  const std::string flood(10 * kLimit, 'y');
  // Bytes before the begin marker do not count towards the limit, and TooLong needs an end marker:
  // 1000 bytes after a begin without an end stay None.
  const struct {
    const char* name;
    std::string text;
    SlatepackScanner::Result expected;
  } cases[] = {
      {"exactly the limit", "a" + fits + "b", SlatepackScanner::Result::Found},
      {"one byte over", "a" + over + "b", SlatepackScanner::Result::TooLong},
      {"far over, with an end", begin + flood + end, SlatepackScanner::Result::TooLong},
      {"far over, without an end", begin + flood, SlatepackScanner::Result::None},
      {"long output before a Slatepack", flood + fits + flood, SlatepackScanner::Result::Found},
      {"end long before begin", end + flood + fits, SlatepackScanner::Result::None},
      {"no marker at all", flood, SlatepackScanner::Result::None},
  };
  for (const auto& c : cases) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, kLimit, c.text.size()}) {
      SlatepackScanner scanner(kLimit);
      for (std::size_t at = 0; at < c.text.size(); at += piece) {
        scanner.feed(std::string_view(c.text).substr(at, piece));
      }
      EXPECT_EQ(scanner.result(), c.expected) << c.name << ", pieces of " << piece;
      if (c.expected == SlatepackScanner::Result::Found) EXPECT_EQ(scanner.slatepack(), fits) << c.name;
      else EXPECT_EQ(scanner.slatepack(), "") << c.name;
    }
  }
}

}  // namespace
}  // namespace quenby
