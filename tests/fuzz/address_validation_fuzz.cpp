// The address rule against a slow reference that checks each of its tests
// on its own, with ICU's strict UTF-8 conversion instead of U8_NEXT.
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "policy/address_validation.h"

namespace {

// The code points of text, or false when it is not well-formed UTF-8: the
// service only ever sees decoded JSON strings, so such text never passes.
bool decode(std::string_view text, std::vector<UChar32>& out) {
  std::vector<UChar> units(text.size() + 1);  // never more UTF-16 units than bytes
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  u_strFromUTF8(units.data(), static_cast<int32_t>(units.size()), &length, text.data(),
                static_cast<int32_t>(text.size()), &status);
  if (U_FAILURE(status)) return false;
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U16_NEXT(units.data(), i, length, c);
    out.push_back(c);
  }
  return true;
}

bool is_alphanumeric(UChar32 c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const int8_t category = u_charType(c);
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

bool reference(std::string_view text) {
  std::vector<UChar32> code_points;
  if (!decode(text, code_points)) return false;
  const bool not_empty = !text.empty();
  const bool no_space = text.find(' ') == std::string_view::npos;
  const bool has_prefix = text.starts_with("grin1");
  bool all_alphanumeric = true;
  for (UChar32 c : code_points) all_alphanumeric = all_alphanumeric && is_alphanumeric(c);
  const bool long_enough = text.size() >= 62;
  return not_empty && no_space && has_prefix && all_alphanumeric && long_enough;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  FUZZ_CHECK(quenby::is_valid_address(text) == reference(text), "the rule agrees with the reference");
  // Most inputs fail the prefix or the length; with both supplied the
  // character test decides.
  std::string padded = "grin1" + std::string(text);
  if (padded.size() < 62) padded.append(62 - padded.size(), 'x');
  FUZZ_CHECK(quenby::is_valid_address(padded) == reference(padded), "the rule agrees with the reference");
  return 0;
}
