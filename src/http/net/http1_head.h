#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <string_view>

#include "http/host_field.h"
#include "http/http_message.h"
#include "http/request_fields.h"

namespace quenby {

// The Host rule: an HTTP/1.1 request names its host in exactly one Host
// field; an HTTP/1.0 one may leave it out; no request has two, or one whose
// value is not a host. A request that breaks it is malformed (400).
inline bool has_acceptable_host(const boost::beast::http::request_header<>& head) {
  const std::size_t count = head.count(boost::beast::http::field::host);
  if (count > 1) return false;
  if (count == 0) return head.version() < 11;
  return is_host_field_value(head.find(boost::beast::http::field::host)->value());
}

// What the endpoint sees of an HTTP/1.1 request head: views into request.
inline RequestHead head_of(const boost::beast::http::request<boost::beast::http::string_body>& request) {
  RequestFieldViews fields;
  fields.add(":method", request.method_string());
  fields.add(":path", request.target());
  for (const auto& field : request) fields.add(field.name_string(), field.value());
  return fields.head();
}

}  // namespace quenby
