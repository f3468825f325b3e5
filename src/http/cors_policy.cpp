/*
 * Turns the configured origin, methods and header names into a policy, then judges requests
 * against it. build_cors_policy cuts the origin at "://", has origin_authority check both halves,
 * passes both lists through tokens_without_repeats and joins them into ready field values.
 * check_cors reads that policy and picks one of four outcomes from the request's Origin, its
 * method and, for OPTIONS, what the preflight asks for. Its caller then answers with
 * preflight_reply, or routes the request and completes the reply with add_allow_origin. Origins
 * and methods are compared byte for byte, header names without regard to case.
 */
#include "http/cors_policy.h"

#include "http/http_token.h"
#include "policy/text.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>

namespace quenby {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool contains(const std::vector<std::string>& set, std::string_view item) {
  return std::find(set.begin(), set.end(), item) != set.end();
}

// An empty list gives an empty string, and preflight_reply then still sends the field, with an
// empty value.
std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

// RFC 3986: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )
bool is_scheme(std::string_view s) {
  if (s.empty() || !is_alpha(s.front())) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.'; });
}

// RFC 3986 reg-name: unreserved, sub-delims and percent-encoded octets.
bool is_reg_name(std::string_view s) {
  if (s.empty()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (is_alpha(c) || is_digit(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case '~':
      case '!': case '$': case '&': case '\'': case '(': case ')':
      case '*': case '+': case ',': case ';': case '=':
        continue;
      case '%':
        // Both hex digits must lie inside s: in "a%41" the "%" is at 1 and 3 < 4 holds, while
        // "a%4" is refused.
        if (i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
          i += 2;
          continue;
        }
        return false;
      default:
        return false;
    }
  }
  return true;
}

// "[" IPv6 "]", checked for its alphabet only: the exact form is the
// operator's business, and a wrong one simply never matches.
bool is_ip_literal(std::string_view s) {
  if (s.size() < 3 || s.front() != '[' || s.back() != ']') return false;
  const std::string_view inside = s.substr(1, s.size() - 2);
  return inside.find(':') != std::string_view::npos &&
         std::all_of(inside.begin(), inside.end(), [](char c) { return is_hex(c) || c == ':' || c == '.'; });
}

bool is_port(std::string_view s) {
  // The limit of five digits keeps value at 99999 or less, so the sum below cannot overflow.
  // Leading zeros count towards it: "00080" passes, "000080" does not.
  if (s.empty() || s.size() > 5 || !std::all_of(s.begin(), s.end(), is_digit)) return false;
  unsigned value = 0;
  for (char c : s) value = value * 10 + static_cast<unsigned>(c - '0');
  return value <= 65535;
}

// rest is what follows "://"; returns the authority when scheme and rest form
// an origin.
std::optional<std::string_view> origin_authority(std::string_view scheme, std::string_view rest) {
  if (!is_scheme(scheme)) return std::nullopt;
  // Only one slash goes: "a.example//" still ends in "/" and is refused by the next check.
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.find_first_of("/?#@") != std::string_view::npos) return std::nullopt;

  std::string_view host = rest;
  std::optional<std::string_view> port;
  // A bracketed host has colons of its own, so the port is looked for only after "]": "[::1]:8080"
  // gives host "[::1]" and port "8080".
  if (!rest.empty() && rest.front() == '[') {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = rest.substr(0, close + 1);
    const std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
    if (!is_ip_literal(host)) return std::nullopt;
  } else {
    const std::size_t colon = rest.find(':');
    if (colon != std::string_view::npos) {
      host = rest.substr(0, colon);
      // For "a.example:" this sets port to an empty view, which is not the same as no port:
      // is_port refuses it.
      port = rest.substr(colon + 1);
    }
    if (!is_reg_name(host)) return std::nullopt;
  }
  if (port && !is_port(*port)) return std::nullopt;
  // This is a view into the caller's text, port included and the final slash gone.
  return rest;
}

// Keeps the first of each item, compared after normalise.
template <typename Normalise>
std::optional<std::vector<std::string>> tokens_without_repeats(std::vector<std::string> items,
                                                               Normalise normalise) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (auto& item : items) {
    // One bad item refuses the whole list; it is not skipped.
    if (!is_token(item)) return std::nullopt;
    normalise(item);
    if (!contains(out, item)) out.push_back(std::move(item));
  }
  return out;
}

// Access-Control-Request-Headers: a comma-separated list of field names, each
// of which must be allowed.
bool request_headers_allowed(const CorsPolicy& policy, std::string_view value) {
  // The whole value is checked before it is split, so a forbidden byte anywhere refuses it, even
  // after names that are allowed.
  if (!std::all_of(value.begin(), value.end(), is_field_value_char)) return false;
  while (true) {
    const std::size_t comma = value.find(',');
    // Without a comma, substr(0, npos) takes all that is left, so the last name goes through the
    // same checks before the loop ends.
    const std::string_view piece = trim_spaces_and_tabs(value.substr(0, comma));
    if (!is_token(piece)) return false;
    const bool allowed = std::any_of(policy.allowed_headers.begin(), policy.allowed_headers.end(),
                                     [piece](const std::string& name) { return iequals_ascii(name, piece); });
    if (!allowed) return false;
    if (comma == std::string_view::npos) return true;
    value.remove_prefix(comma + 1);
  }
}

}  // namespace

Result<CorsPolicy> build_cors_policy(std::string_view allowed_origin, std::vector<std::string> methods,
                                      std::vector<std::string> request_headers) {
  // This comes before the byte check, so a value with a space and no "://" is reported as a
  // missing scheme.
  const std::size_t separator = allowed_origin.find("://");
  if (separator == std::string_view::npos) return Failure{std::string(kMissingScheme)};
  for (char c : allowed_origin) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x21 || byte > 0x7e) return Failure{std::string(kInvalidOrigin)};
  }
  const std::string_view scheme = allowed_origin.substr(0, separator);
  const auto authority = origin_authority(scheme, allowed_origin.substr(separator + 3));
  if (!authority) return Failure{std::string(kInvalidOrigin)};

  // Methods are left as written, so "get" and "GET" stay two entries; header names are lowered
  // first, so "X-A" and "x-a" become one.
  auto allowed_methods = tokens_without_repeats(std::move(methods), [](std::string&) {});
  if (!allowed_methods) return Failure{std::string(kInvalidMethod)};
  auto allowed_headers = tokens_without_repeats(std::move(request_headers), [](std::string& name) {
    std::transform(name.begin(), name.end(), name.begin(), ascii_lower);
  });
  if (!allowed_headers) return Failure{std::string(kInvalidHeaderName)};

  CorsPolicy policy;
  policy.allowed_origins.push_back(std::string(scheme) + "://" + std::string(*authority));
  policy.allowed_methods = std::move(*allowed_methods);
  policy.allowed_headers = std::move(*allowed_headers);
  policy.allow_headers = join(policy.allowed_headers);
  policy.allow_methods = join(policy.allowed_methods);
  return policy;
}

// Expects an origin that build_cors_policy accepted. Faults are collected first and worded last,
// because each warning quotes the complete browser_form, known only once the port has been judged.
std::vector<std::string> unsendable_origin_warnings(std::string_view origin) {
  std::string lower(origin);
  std::transform(lower.begin(), lower.end(), lower.begin(), ascii_lower);
  const std::size_t separator = lower.find("://");
  if (separator == std::string::npos) return {};
  const std::string_view scheme = std::string_view(lower).substr(0, separator);
  // The port follows the last colon that is not inside a bracketed IPv6 host.
  const std::size_t bracket = lower.rfind(']');
  const std::size_t colon = lower.rfind(':');
  const bool has_port =
      colon != std::string::npos && colon >= separator + 3 && (bracket == std::string::npos || colon > bracket);
  std::string browser_form = lower;
  std::vector<std::string> faults;
  if (lower != origin) faults.push_back("has upper-case letters, and browsers write origins in lower case");
  if (has_port) {
    const std::string port = lower.substr(colon + 1);
    // An all-zero port keeps its last digit: "000" finds no other digit, so min picks 2 and digits
    // is "0". For "0443" first_digit is 1 and digits is "443", which under https earns both port
    // warnings.
    const std::size_t first_digit = std::min(port.find_first_not_of('0'), port.size() - 1);
    const std::string digits = port.substr(first_digit);
    if (first_digit > 0) faults.push_back("has a port with a leading zero, which browsers never write");
    const bool default_port = (scheme == "https" && digits == "443") || (scheme == "http" && digits == "80");
    if (default_port) faults.push_back("names the scheme's default port :" + digits + ", which browsers leave out");
    browser_form = lower.substr(0, colon) + (default_port ? "" : ":" + digits);
  }
  std::vector<std::string> warnings;
  for (const std::string& fault : faults) {
    warnings.push_back("setting QUENBY_ALLOWED_ORIGIN: \"" + std::string(origin) + "\" " + fault +
                       ", so every request from the page is refused with 403; write it \"" + browser_form + "\"");
  }
  return warnings;
}

// A request without Origin passes before its method is looked at, OPTIONS included.
CorsDecision check_cors(const CorsPolicy& policy, const RequestHead& head) {
  if (!head.origin) return PassPlain{};
  const std::string_view origin = *head.origin;
  const bool origin_allowed = contains(policy.allowed_origins, origin);

  if (head.method != "OPTIONS") {
    // The method is not compared with allowed_methods here; that list is applied only to what a
    // preflight asks for.
    if (origin_allowed) return PassWithOrigin{origin};
    return Refuse{kOriginNotAllowed};
  }

  if (!origin_allowed) return Refuse{kOriginNotAllowed};
  const auto& method = head.access_control_request_method;
  // The order matters: the first test guards the dereferences after it. An OPTIONS request from an
  // allowed origin without this field is refused too.
  if (!method || !is_token(*method) || !contains(policy.allowed_methods, *method)) {
    return Refuse{kRequestMethodNotAllowed};
  }
  // This field is optional: a preflight that names no headers is accepted without it.
  if (head.access_control_request_headers &&
      !request_headers_allowed(policy, *head.access_control_request_headers)) {
    return Refuse{kHeaderNotAllowed};
  }
  return AnswerPreflight{origin};
}

// Sends the full allowed lists, not just what the preflight asked for. origin is copied, so the
// reply does not depend on the request head.
Reply preflight_reply(const CorsPolicy& policy, std::string_view origin) {
  Reply reply;
  reply.status = 200;
  reply.fields.push_back({"access-control-allow-headers", policy.allow_headers});
  reply.fields.push_back({"access-control-allow-methods", policy.allow_methods});
  reply.fields.push_back({"access-control-allow-origin", std::string(origin)});
  return reply;
}

// Does not look for an existing field of that name, so it must be called only once for each reply.
void add_allow_origin(Reply& reply, std::string_view origin) {
  reply.fields.push_back({"access-control-allow-origin", std::string(origin)});
}

}  // namespace quenby
