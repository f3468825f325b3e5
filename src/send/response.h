#pragma once

#include <string>
#include <string_view>

namespace quenby {

// The body of every handler answer.
struct Response {
  std::string message;
};

// {"message":"..."} with no whitespace; only the quotation mark, the
// backslash and characters below 32 are escaped, everything else is raw UTF-8.
std::string to_json(const Response& response);

// The JSON string escaping used by to_json, appended to out (no quotes).
void append_json_escaped(std::string& out, std::string_view text);

}  // namespace quenby
