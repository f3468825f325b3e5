// Any body decodes to a SendRequest or to a message naming a position that
// lies inside the body.
#include <unicode/ustring.h>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fuzz_check.h"
#include "http/send_request_decoder.h"

namespace {

using quenby::decode_send_request;
using quenby::SendRequest;

// Descriptions with no variable part, compared whole once the entry point has cut off the
// position. Type mismatches vary in the middle, so is_known_description matches them by their ends
// instead. A new decoder text has to be added here, or inputs that reach it fail the last check.
constexpr std::string_view kFixedDescriptions[] = {
    "missing field `address`",
    "duplicate field `address`",
    "invalid length 0, expected struct SendRequest with 1 element",
    "EOF while parsing a list",
    "EOF while parsing an object",
    "EOF while parsing a string",
    "EOF while parsing a value",
    "expected `:`",
    "expected `,` or `]`",
    "expected `,` or `}`",
    "expected ident",
    "expected value",
    "key must be a string",
    "trailing comma",
    "trailing characters",
    "invalid number",
    "number out of range",
    "invalid escape",
    "invalid unicode code point",
    "lone leading surrogate in hex escape",
    "unexpected end of hex escape",
    "control character (\\u0000-\\u001F) found while parsing a string",
    "recursion limit exceeded",
};

bool is_known_description(std::string_view description) {
  for (std::string_view fixed : kFixedDescriptions) {
    if (description == fixed) return true;
  }
  // A type mismatch names what was found between a fixed start and one of two fixed endings, so
  // "invalid type: X, expected a string" passes whatever X is.
  if (!description.starts_with("invalid type: ")) return false;
  return description.ends_with(", expected a string") || description.ends_with(", expected struct SendRequest");
}

bool parse_number(std::string_view text, std::size_t& out) {
  // Only one spelling of a number is accepted: "0" passes, "07" and an empty text do not.
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  // from_chars stops at the first non-digit without an error, so "12a" is caught only by comparing
  // where it stopped with the end of the text. A value too large for size_t comes back as an
  // error.
  return error == std::errc() && end == text.data() + text.size();
}

// Whether some prefix of the body, N bytes long, ends at (line, column):
// line is 1 plus the line feeds among the N bytes, column the bytes after the
// last of them.
bool is_position_in(std::string_view body, std::size_t line, std::size_t column) {
  if (line == 0) return false;
  std::size_t line_start = 0;  // just past the (line - 1)th line feed
  for (std::size_t feeds = 0; feeds < line - 1; ++feeds) {
    const std::size_t feed = body.find('\n', line_start);
    if (feed == std::string_view::npos) return false;
    line_start = feed + 1;
  }
  if (column > body.size() - line_start) return false;
  // The N bytes may not reach another line feed.
  return body.substr(line_start, column).find('\n') == std::string_view::npos;
}

bool is_valid_utf8(std::string_view text) {
  // The extra unit holds the terminator and keeps the buffer non-empty for an empty text.
  std::vector<UChar> units(text.size() + 1);  // never more UTF-16 units than bytes
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  u_strFromUTF8(units.data(), static_cast<int32_t>(units.size()), &length, text.data(),
                static_cast<int32_t>(text.size()), &status);
  return U_SUCCESS(status);
}

std::string json_string(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char c : text) {
    // Plain char may be signed, and then UTF-8 bytes from 0x80 up would compare below 0x20 and be
    // escaped.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      out += "\\u00";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto decoded = decode_send_request(body);

  if (decoded) {
    const SendRequest& request = decoded.value();
    FUZZ_CHECK(is_valid_utf8(request.address), "a decoded address is valid UTF-8");
    // The address written back as JSON decodes to itself, in both accepted forms.
    const std::string quoted = json_string(request.address);
    for (const std::string& again : {"{\"address\":" + quoted + "}", "[" + quoted + "]"}) {
      const auto redecoded = decode_send_request(again);
      FUZZ_CHECK(redecoded && redecoded->address == request.address, "a decoded address survives re-encoding");
    }
    return 0;
  }

  const std::string& message = decoded.failure().text;
  // Searching from the end keeps the same words inside a description from splitting the message
  // too early.
  const std::size_t at_line = message.rfind(" at line ");
  FUZZ_CHECK(at_line != std::string::npos, "a message ends in a position");
  const std::string_view position = std::string_view(message).substr(at_line + 9);
  const std::size_t at_column = position.find(" column ");
  FUZZ_CHECK(at_column != std::string_view::npos, "a position names a column");
  std::size_t line = 0;
  std::size_t column = 0;
  FUZZ_CHECK(parse_number(position.substr(0, at_column), line), "the line is a decimal number");
  FUZZ_CHECK(parse_number(position.substr(at_column + 8), column), "the column is a decimal number");
  FUZZ_CHECK(is_position_in(body, line, column), "the position lies inside the body");
  FUZZ_CHECK(is_known_description(std::string_view(message).substr(0, at_line)), "the description is a known one");
  return 0;
}
