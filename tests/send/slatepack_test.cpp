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

TEST(ExtractSlatepackMessage, CutsFromFirstBeginToFirstEnd) {
  const SlatepackCase cases[] = {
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
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extract_slatepack_message(c.text), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace quenby
