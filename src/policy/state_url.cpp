#include "policy/state_url.h"

#include <cctype>

namespace quenby {

namespace {

constexpr std::string_view kHidden = "***";

bool starts_with_uri_prefix(std::string_view url) {
  return url.starts_with("postgresql://") || url.starts_with("postgres://");
}

// The URI form: the password of user:password@ in the authority, and any
// password=... among the parameters after '?'.
std::string hide_in_uri(std::string_view url) {
  const std::size_t authority = url.find("://") + 3;
  std::string out(url.substr(0, authority));
  const std::size_t authority_end = url.find_first_of("/?", authority);
  const std::string_view host_part = url.substr(authority, authority_end - authority);
  // The last '@' ends the user information: a host never holds one.
  const std::size_t at = host_part.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view user_info = host_part.substr(0, at);
    const std::size_t colon = user_info.find(':');
    out += colon == std::string_view::npos ? user_info : std::string(user_info.substr(0, colon + 1)) + std::string(kHidden);
    out += host_part.substr(at);
  } else {
    out += host_part;
  }
  if (authority_end == std::string_view::npos) return out;
  const std::size_t query = url.find('?', authority_end);
  out += url.substr(authority_end, query == std::string_view::npos ? std::string_view::npos : query - authority_end);
  if (query == std::string_view::npos) return out;
  out += '?';
  std::string_view rest = url.substr(query + 1);
  for (bool first = true; !rest.empty() || first; first = false) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    if (!first) out += '&';
    if (pair.starts_with("password=")) {
      out += "password=";
      out += kHidden;
    } else {
      out += pair;
    }
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
    if (rest.empty()) out += '&';
  }
  return out;
}

// The key=value form: keywords, '=', and values bare or in single quotes
// with backslash escapes, separated by white space.
std::string hide_in_pairs(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  const auto space = [&](std::size_t at) { return at < text.size() && std::isspace(static_cast<unsigned char>(text[at])); };
  while (i < text.size()) {
    const std::size_t start = i;
    while (space(i)) ++i;
    out += text.substr(start, i - start);
    const std::size_t key_start = i;
    while (i < text.size() && text[i] != '=' && !space(i)) ++i;
    const std::string_view key = text.substr(key_start, i - key_start);
    while (space(i)) ++i;
    if (i < text.size() && text[i] == '=') ++i;
    while (space(i)) ++i;
    out += text.substr(key_start, i - key_start);
    const std::size_t value_start = i;
    if (i < text.size() && text[i] == '\'') {
      for (++i; i < text.size() && text[i] != '\''; ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
      }
      if (i < text.size()) ++i;
    } else {
      for (; i < text.size() && !space(i); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
      }
    }
    if (key == "password") {
      out += kHidden;
    } else {
      out += text.substr(value_start, i - value_start);
    }
  }
  return out;
}

}  // namespace

std::string hide_password(std::string_view url) {
  return starts_with_uri_prefix(url) ? hide_in_uri(url) : hide_in_pairs(url);
}

}  // namespace quenby
