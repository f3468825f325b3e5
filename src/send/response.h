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

}  // namespace quenby
