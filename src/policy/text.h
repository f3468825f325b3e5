#pragma once

#include <string>
#include <string_view>

namespace quenby {

// The digit for a value 0..15, lowercase.
constexpr char hex_digit(unsigned value) { return "0123456789abcdef"[value & 0xf]; }

// The value of one hex digit of either case; -1 for anything else.
constexpr int hex_digit_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A byte as exactly two lowercase hex digits.
inline void append_hex_byte(std::string& out, unsigned char byte) {
  out += hex_digit(byte >> 4);
  out += hex_digit(byte);
}

// Without the spaces and tabs at either end (the optional white space
// around an HTTP field value or list element).
std::string_view trim_spaces_and_tabs(std::string_view text);

}  // namespace quenby
