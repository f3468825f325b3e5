#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "http/http_message.h"
#include "result.h"

namespace quenby {

// The cross-origin policy, built once at startup and read by every request
// without a lock. The lists are tiny, so they are plain vectors without
// duplicates, kept in the order given.
struct CorsPolicy {
  std::vector<std::string> allowed_origins;  // "scheme://host[:port]", compared byte for byte
  std::vector<std::string> allowed_methods;  // method tokens, compared exactly
  std::vector<std::string> allowed_headers;  // field names in lower case
  std::string allow_headers;                 // allowed_headers joined with ", "
  std::string allow_methods;                 // allowed_methods joined with ", "
};

// The error texts of build_cors_policy.
inline constexpr std::string_view kMissingScheme = "missing scheme";
inline constexpr std::string_view kInvalidOrigin = "invalid Origin";
inline constexpr std::string_view kInvalidMethod = "invalid method token";
inline constexpr std::string_view kInvalidHeaderName = "invalid header field name";

// allowed_origin is scheme "://" host [":" port] with at most one "/" after
// it, which is dropped; "missing scheme" when it has no "://", "invalid
// Origin" for any other fault: a scheme that is not ALPHA *(ALPHA / DIGIT /
// "+" / "-" / "."), an empty host, a path beyond that "/", a query, a
// fragment, userinfo, a port that is empty, not decimal or above 65535, or any
// byte outside visible ASCII. The host is a name of RFC 3986 reg-name
// characters or a bracketed IPv6 literal.
//
// The origin is stored exactly as written, never lowercased: browsers send
// lowercase origins without default ports, and the setting is written the way
// they send it. Capitals are not refused, but such a setting matches only an
// Origin spelled the same.
//
// methods must be tokens ("invalid method token" otherwise) and
// request_headers field names ("invalid header field name" otherwise); both
// may be empty, and repeats are dropped.
Result<CorsPolicy> build_cors_policy(std::string_view allowed_origin, std::vector<std::string> methods,
                                      std::vector<std::string> request_headers);

// What makes an origin that build_cors_policy took one that no browser ever
// sends (they write the scheme and host in lower case and leave out the
// scheme's default port and leading zeros), one startup warning for each
// fault, with the form browsers send. Nothing for a well-written origin.
std::vector<std::string> unsendable_origin_warnings(std::string_view origin);

// The reasons carried by Refuse.
inline constexpr std::string_view kOriginNotAllowed = "origin not allowed";
inline constexpr std::string_view kRequestMethodNotAllowed = "request-method not allowed";
inline constexpr std::string_view kHeaderNotAllowed = "header not allowed";

// The views point into the request head (origin) or at the constants above
// (detail), so a decision lives no longer than its request.
struct AnswerPreflight {  // an accepted preflight: answer with preflight_reply
  std::string_view origin;
  bool operator==(const AnswerPreflight&) const = default;
};
struct PassWithOrigin {  // an accepted cross-origin request: route it, then add_allow_origin
  std::string_view origin;
  bool operator==(const PassWithOrigin&) const = default;
};
struct PassPlain {  // no Origin field: route it and leave the reply alone
  bool operator==(const PassPlain&) const = default;
};
struct Refuse {  // answer with the CrossOriginForbidden refusal carrying detail
  std::string_view detail;
  bool operator==(const Refuse&) const = default;
};
using CorsDecision = std::variant<AnswerPreflight, PassWithOrigin, PassPlain, Refuse>;

// Classifies one request from its method and first Origin,
// Access-Control-Request-Method and Access-Control-Request-Headers fields.
// Pure: reads nothing but its arguments.
CorsDecision check_cors(const CorsPolicy& policy, const RequestHead& head);

// Status 200, empty body, and exactly access-control-allow-headers,
// access-control-allow-methods and access-control-allow-origin, in that order.
Reply preflight_reply(const CorsPolicy& policy, std::string_view origin);

// Appends access-control-allow-origin after the reply's own fields.
void add_allow_origin(Reply& reply, std::string_view origin);

}  // namespace quenby
