/*
 * Runs one table of addresses through is_valid_address, each row as a test of its own. The rows
 * fix three rules: the exact lower-case prefix grin1, a length of at least 62 bytes, and only
 * letters and numerals, of ASCII or of other scripts, after the prefix. Refused rows that are not
 * about length have 62 bytes or more, so the length cannot be what refuses them.
 */
#include "policy/address_validation.h"

#include <gtest/gtest.h>

#include <string>

namespace quenby {
namespace {

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// The shortest valid address: 5 bytes of prefix and 57 more. with_char_at swaps one byte of it,
// keeping 62.
const std::string k62 = "grin1" + repeat("a", 57);

std::string with_char_at(std::string text, size_t at, char c) {
  text[at] = c;
  return text;
}

struct AddressCase {
  const char* name;
  std::string address;
  bool valid;
  // Failure messages show the name only, as some addresses hold a NUL, ill-formed UTF-8 or a
  // thousand characters.
  friend void PrintTo(const AddressCase& c, std::ostream* os) { *os << c.name; }
};

class AddressRule : public ::testing::TestWithParam<AddressCase> {};

TEST_P(AddressRule, Decides) { EXPECT_EQ(is_valid_address(GetParam().address), GetParam().valid); }

// Length counts bytes: 28 two-byte letters give 5 + 56 = 61 and fail, 19 three-byte ones give 62
// and pass. The euro row has 5 + 54 + 3 = 62 bytes, so the kind of character decides. Row names
// become test names, so they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, AddressRule,
    ::testing::Values(
        AddressCase{"empty", "", false}, AddressCase{"prefix_alone", "grin1", false},
        AddressCase{"bytes_61", "grin1" + repeat("a", 56), false}, AddressCase{"bytes_62", k62, true},
        AddressCase{"bytes_63", "grin1" + repeat("Z9", 29), true},
        AddressCase{"bytes_1005", "grin1" + repeat("q", 1000), true},
        AddressCase{"mixed_case_after_prefix", "grin1" + repeat("aB3", 19), true},
        AddressCase{"space_inside", with_char_at(k62, 30, ' '), false},
        AddressCase{"tab_inside", with_char_at(k62, 30, '\t'), false},
        AddressCase{"line_feed_inside", with_char_at(k62, 30, '\n'), false},
        AddressCase{"hyphen_inside", with_char_at(k62, 30, '-'), false},
        AddressCase{"underscore_inside", with_char_at(k62, 30, '_'), false},
        AddressCase{"dot_inside", with_char_at(k62, 30, '.'), false},
        AddressCase{"nul_inside", with_char_at(k62, 30, '\0'), false},
        AddressCase{"del_inside", with_char_at(k62, 30, '\x7f'), false},
        AddressCase{"leading_space", " " + k62, false}, AddressCase{"trailing_space", k62 + " ", false},
        AddressCase{"capital_G", "Grin1" + repeat("a", 57), false},
        AddressCase{"capital_N", "griN1" + repeat("a", 57), false},
        AddressCase{"all_capitals", "GRIN1" + repeat("a", 57), false},
        AddressCase{"grin2", "grin2" + repeat("a", 57), false},
        AddressCase{"grin_then_letter", "grinx" + repeat("a", 57), false},
        AddressCase{"e_acute_29_is_63_bytes", "grin1" + repeat("\u00e9", 29), true},
        AddressCase{"e_acute_28_is_61_bytes", "grin1" + repeat("\u00e9", 28), false},
        AddressCase{"cjk_19_is_62_bytes", "grin1" + repeat("\u4e2d", 19), true},
        AddressCase{"arabic_indic_digit", "grin1" + repeat("a", 55) + "\u0661", true},
        AddressCase{"roman_numeral_three", "grin1" + repeat("a", 54) + "\u2162", true},
        AddressCase{"euro_sign", "grin1" + repeat("a", 54) + "\u20ac", false},
        AddressCase{"no_break_space", "grin1" + repeat("a", 55) + "\u00a0", false},
        AddressCase{"combining_acute_mark", "grin1" + repeat("a", 55) + "\u0301", false},
        AddressCase{"ill_formed_utf8", "grin1" + repeat("a", 56) + "\xff", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quenby
