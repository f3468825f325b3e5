#include "send/response.h"

#include "policy/text.h"

namespace quenby {

namespace {

// The JSON string escaping of to_json, appended to out (no quotes).
void append_json_escaped(std::string& out, std::string_view text) {
  const auto plain = [](unsigned char c) { return c >= 0x20 && c != '"' && c != '\\'; };
  std::size_t i = 0;
  while (i < text.size()) {
    // Runs of characters that stand as they are go in whole.
    std::size_t run = i;
    while (run < text.size() && plain(static_cast<unsigned char>(text[run]))) ++run;
    out.append(text, i, run - i);
    if (run == text.size()) break;
    const auto c = static_cast<unsigned char>(text[run]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        append_hex_byte(out, c);
    }
    i = run + 1;
  }
}

}  // namespace

std::string to_json(const Response& response) {
  std::string out;
  out.reserve(response.message.size() + 16);
  out += "{\"message\":\"";
  append_json_escaped(out, response.message);
  out += "\"}";
  return out;
}

}  // namespace quenby
