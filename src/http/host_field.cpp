#include "http/host_field.h"

namespace quenby {

namespace {

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// RFC 3986 unreserved and sub-delims: what a reg-name holds besides
// percent-encoded octets, and an IP literal besides ":".
bool is_name_char(char c) {
  if (is_alnum(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case '~':
    case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

bool is_reg_name(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (is_name_char(s[i])) continue;
    if (s[i] != '%' || i + 2 >= s.size() || !is_hex(s[i + 1]) || !is_hex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

// IPv6 or IPvFuture between the brackets, checked for its alphabet only: the
// service never connects to the name, it only must not misread the field.
bool is_ip_literal_inside(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_name_char(c) && c != ':') return false;
  }
  return true;
}

bool is_port(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

bool is_host_field_value(std::string_view value) {
  std::string_view host = value;
  if (value.starts_with('[')) {
    const auto close = value.find(']');
    if (close == std::string_view::npos || !is_ip_literal_inside(value.substr(1, close - 1))) return false;
    host = value.substr(0, close + 1);
  } else {
    host = value.substr(0, value.find(':'));
    if (!is_reg_name(host)) return false;
  }
  const std::string_view rest = value.substr(host.size());
  return rest.empty() || (rest.front() == ':' && is_port(rest.substr(1)));
}

}  // namespace quenby
