/*
 * Screens an address by its length, prefix and characters, cheapest test first, and stops at the
 * first failure. It decodes UTF-8 as it goes and checks no checksum.
 */
#include "policy/address_validation.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace quenby {

namespace {

constexpr std::string_view kPrefix = "grin1";
constexpr size_t kMinimumBytes = 62;

bool is_ascii_alphanumeric(UChar32 c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_unicode_alphanumeric(UChar32 c) {
  // Alphabetic is wider than the letter categories: it takes in letter-like marks such as many
  // vowel signs.
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto category = u_charType(c);
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

}  // namespace

bool is_valid_address(std::string_view address) {
  if (address.size() < kMinimumBytes) return false;  // also covers the empty text
  if (!address.starts_with(kPrefix)) return false;
  const auto* bytes = reinterpret_cast<const uint8_t*>(address.data());
  const auto length = static_cast<int32_t>(address.size());
  int32_t i = 0;
  while (i < length) {
    UChar32 c;
    // Moves i past the whole sequence, one to four bytes, so the loop has no step of its own.
    U8_NEXT(bytes, i, length, c);
    if (c < 0) return false;  // ill-formed UTF-8 is not a letter
    if (c < 0x80 ? !is_ascii_alphanumeric(c) : !is_unicode_alphanumeric(c)) return false;
  }
  return true;
}

}  // namespace quenby
