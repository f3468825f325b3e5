#include "policy/text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace quenby {
namespace {

TEST(Text, HexDigitValueOfEveryByte) {
  for (int byte = 0; byte < 256; ++byte) {
    const auto c = static_cast<unsigned char>(byte);
    int expected = -1;
    if (c >= '0' && c <= '9') expected = c - '0';
    if (c >= 'a' && c <= 'f') expected = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') expected = c - 'A' + 10;
    EXPECT_EQ(hex_digit_value(c), expected) << "byte " << byte;
  }
}

TEST(Text, HexBytesAreTwoLowercaseDigitsThatReadBack) {
  struct Case {
    unsigned char byte;
    std::string_view text;
  };
  for (const Case& c : {Case{0x00, "00"}, Case{0x07, "07"}, Case{0x1f, "1f"}, Case{0x7f, "7f"}, Case{0xa0, "a0"},
                        Case{0xff, "ff"}}) {
    std::string out = "x";
    append_hex_byte(out, c.byte);
    EXPECT_EQ(out, std::string("x").append(c.text));
  }
  for (int byte = 0; byte < 256; ++byte) {
    std::string out;
    append_hex_byte(out, static_cast<unsigned char>(byte));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(hex_digit_value(static_cast<unsigned char>(out[0])) * 16 +
                  hex_digit_value(static_cast<unsigned char>(out[1])),
              byte);
    EXPECT_EQ(out.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
}

TEST(Text, TrimsOnlySpacesAndTabsAtTheEnds) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  for (const Case& c : {
           Case{"", ""},
           Case{" \t \t", ""},
           Case{"a", "a"},
           Case{" \ta b\t ", "a b"},
           Case{"a\t\tb", "a\t\tb"},
           Case{"\ra\n", "\ra\n"},    // other white space stays
           Case{"\v a \f", "\v a \f"},
           Case{std::string_view("\0 x \0", 5), std::string_view("\0 x \0", 5)},
       }) {
    EXPECT_EQ(trim_spaces_and_tabs(c.in), c.out) << "[" << c.in << "]";
  }
}

}  // namespace
}  // namespace quenby
