#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenby {

// What the endpoint needs of a request head, the same for HTTP/1.1 and
// HTTP/2. Each field is the first occurrence of that header field; the views
// point into the protocol layer's buffers and live as long as the request.
struct RequestHead {
  std::string_view method;
  std::string_view path;  // as received: without the query, not percent-decoded
  std::optional<std::string_view> origin;
  std::optional<std::string_view> access_control_request_method;
  std::optional<std::string_view> access_control_request_headers;
  std::optional<std::string_view> content_type;
  // Every X-Forwarded-For field's value, in order: together one list.
  std::vector<std::string_view> forwarded_for{};
};

struct HeaderField {
  std::string_view name;  // lower case, and always one of the system's own names (a literal)
  std::string value;
};

// A reply before framing: the protocol layer adds date and length fields.
struct Reply {
  unsigned status = 200;
  std::vector<HeaderField> fields;
  std::string body;
};

}  // namespace quenby
