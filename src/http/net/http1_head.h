#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/range/iterator_range.hpp>
#include <cstddef>
#include <optional>
#include <string_view>

#include "http/host_field.h"
#include "http/http_message.h"

namespace quenby {

// What the endpoint sees of an HTTP/1.1 request head: the first occurrence of
// each field it looks at, the path without the query. Views into request.
inline std::optional<std::string_view> first_field(const boost::beast::http::fields& fields,
                                                   boost::beast::http::field name) {
  const auto it = fields.find(name);
  if (it == fields.end()) return std::nullopt;
  return it->value();
}

// The Host rule: an HTTP/1.1 request names its host in exactly one Host
// field; an HTTP/1.0 one may leave it out; no request has two, or one whose
// value is not a host. A request that breaks it is malformed (400).
inline bool has_acceptable_host(const boost::beast::http::request_header<>& head) {
  const std::size_t count = head.count(boost::beast::http::field::host);
  if (count > 1) return false;
  if (count == 0) return head.version() < 11;
  return is_host_field_value(head.find(boost::beast::http::field::host)->value());
}

inline RequestHead head_of(const boost::beast::http::request<boost::beast::http::string_body>& request) {
  namespace http = boost::beast::http;
  const std::string_view target = request.target();
  RequestHead head;
  head.method = request.method_string();
  head.path = target.substr(0, target.find('?'));
  head.origin = first_field(request, http::field::origin);
  head.access_control_request_method = first_field(request, http::field::access_control_request_method);
  head.access_control_request_headers = first_field(request, http::field::access_control_request_headers);
  head.content_type = first_field(request, http::field::content_type);
  for (const auto& field : boost::make_iterator_range(request.equal_range("X-Forwarded-For"))) {
    head.forwarded_for.push_back(field.value());
  }
  return head;
}

}  // namespace quenby
