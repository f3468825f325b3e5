/*
 * Follows a CORS policy from the configured origin to the reply fields. build_cors_policy turns
 * the setting and the method and header lists into a policy or an error text, and
 * unsendable_origin_warnings reports stored origins that no browser would send. check_cors then
 * sorts a request into pass, preflight or refusal by comparing it with that policy, and two
 * helpers write the resulting fields. The request and reply tests share one fixed policy, so their
 * expected values depend on the origin and lists given to it.
 */
#include "http/cors_policy.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quenby {
namespace {

// Has no trailing slash, so the policy stores it unchanged and the same constant can stand for the
// setting, the request's origin and the origin in a reply.
const char* const kAllowed = "https://faucet.example";

// Takes the value without testing for failure, which holds because the "https" row below builds
// from the same three arguments and has to succeed. Each call builds a new policy, so no test can
// change another's.
CorsPolicy faucet_policy() {
  auto built = build_cors_policy(kAllowed, {"POST"}, {"Content-Type"});
  return std::move(built).value();
}

// --- building from the setting

struct SettingCase {
  // Used as the test's name suffix: unique within its table, with letters, digits and underscores
  // only.
  const char* name;
  std::string setting;
  // One field for both outcomes, so a row whose accepted flag is wrong compares a stored origin
  // with an error text.
  std::string stored_or_error;  // the stored origin when accepted, else the error text
  bool accepted;
};

class AllowedOriginSetting : public ::testing::TestWithParam<SettingCase> {};

TEST_P(AllowedOriginSetting, IsStoredOrRefused) {
  const SettingCase& c = GetParam();
  auto built = build_cors_policy(c.setting, {"POST"}, {"Content-Type"});
  if (c.accepted) {
    // Stops here on failure, since value() below needs a built policy; the message shows the
    // builder's reason.
    ASSERT_TRUE(built.ok()) << built.failure().text;
    // Comparing with a one-element list also proves that the setting adds exactly one origin.
    EXPECT_EQ(built.value().allowed_origins, std::vector<std::string>{c.stored_or_error});
  } else {
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(built.failure().text, c.stored_or_error);
  }
}

// Apart from a single trailing slash, which is dropped, the setting is stored as written:
// capitals, the port and percent escapes stay. This matters because requests are later matched
// against the stored text byte by byte. Ports go up to 65535, and schemes other than http and
// https are accepted.
INSTANTIATE_TEST_SUITE_P(
    Accepted, AllowedOriginSetting,
    ::testing::Values(
        SettingCase{"https", "https://faucet.example", "https://faucet.example", true},
        SettingCase{"trailing_slash", "https://faucet.example/", "https://faucet.example", true},
        SettingCase{"port", "https://faucet.example:8443", "https://faucet.example:8443", true},
        SettingCase{"port_and_slash", "http://localhost:3000/", "http://localhost:3000", true},
        SettingCase{"ipv4", "http://127.0.0.1:8080", "http://127.0.0.1:8080", true},
        SettingCase{"ipv6", "https://[::1]:8443/", "https://[::1]:8443", true},
        SettingCase{"highest_port", "https://faucet.example:65535", "https://faucet.example:65535", true},
        SettingCase{"kept_as_written", "HTTPS://Faucet.Example", "HTTPS://Faucet.Example", true},
        SettingCase{"other_scheme", "chrome-extension://abcdef", "chrome-extension://abcdef", true},
        SettingCase{"percent_encoded_host", "https://fa%75cet.example", "https://fa%75cet.example", true}),
    [](const auto& info) { return std::string(info.param.name); });

// The two error texts separate a setting without "://" from one that has it but is malformed
// around it. "faucet example" therefore reports a missing scheme despite its space, while
// "://faucet.example" has the separator with nothing before it and is an invalid origin. The
// literal in "control_char" is split in two because the letters c and e after \x01 would otherwise
// be read as more hex digits.
INSTANTIATE_TEST_SUITE_P(
    Refused, AllowedOriginSetting,
    ::testing::Values(
        SettingCase{"host_alone", "faucet.example", "missing scheme", false},
        SettingCase{"empty", "", "missing scheme", false},
        SettingCase{"one_slash", "https:/faucet.example", "missing scheme", false},
        SettingCase{"no_scheme_with_space", "faucet example", "missing scheme", false},
        SettingCase{"path", "https://faucet.example/path", "invalid Origin", false},
        SettingCase{"two_slashes", "https://faucet.example//", "invalid Origin", false},
        SettingCase{"query", "https://faucet.example?q", "invalid Origin", false},
        SettingCase{"slash_then_query", "https://faucet.example/?q=1", "invalid Origin", false},
        SettingCase{"fragment", "https://faucet.example#top", "invalid Origin", false},
        SettingCase{"nothing_after_scheme", "https://", "invalid Origin", false},
        SettingCase{"slash_after_scheme", "https:///", "invalid Origin", false},
        SettingCase{"port_without_host", "https://:8443", "invalid Origin", false},
        SettingCase{"userinfo", "https://user@faucet.example", "invalid Origin", false},
        SettingCase{"empty_port", "https://faucet.example:", "invalid Origin", false},
        SettingCase{"port_too_big", "https://faucet.example:65536", "invalid Origin", false},
        SettingCase{"port_not_decimal", "https://faucet.example:80a", "invalid Origin", false},
        SettingCase{"two_ports", "https://faucet.example:1:2", "invalid Origin", false},
        SettingCase{"empty_scheme", "://faucet.example", "invalid Origin", false},
        SettingCase{"scheme_starts_with_digit", "1https://faucet.example", "invalid Origin", false},
        SettingCase{"space_in_scheme", "ht tps://faucet.example", "invalid Origin", false},
        SettingCase{"leading_space", " https://faucet.example", "invalid Origin", false},
        SettingCase{"trailing_space", "https://faucet.example ", "invalid Origin", false},
        SettingCase{"trailing_line_feed", "https://faucet.example\n", "invalid Origin", false},
        SettingCase{"control_char", "https://fau\x01" "cet.example", "invalid Origin", false},
        SettingCase{"non_ascii_host", "https://fauc\u00e9t.example", "invalid Origin", false},
        SettingCase{"bad_percent", "https://fau%zzcet.example", "invalid Origin", false},
        SettingCase{"unclosed_bracket", "https://[::1", "invalid Origin", false},
        SettingCase{"not_ipv6_in_brackets", "https://[faucet]", "invalid Origin", false},
        SettingCase{"second_scheme", "https://a://b", "invalid Origin", false}),
    [](const auto& info) { return std::string(info.param.name); });

// Origins the builder takes but no browser sends, as the policy stores them.
TEST(CorsPolicyBuild, WarnsAboutOriginsNoBrowserSends) {
  // Rows with an empty fault list have to give no warning. A default port counts only with its own
  // scheme: 443 is reported for https but not for http. Ports are compared as numbers, so ":0443"
  // has both a leading zero and the default port.
  const struct {
    const char* setting;
    std::vector<std::string> faults;  // in order
    // The origin with its faults all corrected, not just the one a warning is about: both warnings
    // for ":0443" suggest the form without a port. Empty where no warning is expected.
    const char* browser_form;         // in each warning
  } cases[] = {
      {"https://faucet.example", {}, ""},
      {"https://faucet.example/", {}, ""},  // the slash is dropped, so it matches
      {"https://faucet.example:8443", {}, ""},
      {"http://faucet.example:443", {}, ""},
      {"https://[2001:db8::1]", {}, ""},
      {"https://[2001:db8::1]:8443", {}, ""},
      {"https://Faucet.example", {"has upper-case letters"}, "https://faucet.example"},
      {"HTTPS://faucet.example", {"has upper-case letters"}, "https://faucet.example"},
      {"https://[2001:DB8::1]", {"has upper-case letters"}, "https://[2001:db8::1]"},
      {"https://faucet.example:443", {"names the scheme's default port :443"}, "https://faucet.example"},
      {"http://faucet.example:80/", {"names the scheme's default port :80"}, "http://faucet.example"},
      {"https://[::1]:443", {"names the scheme's default port :443"}, "https://[::1]"},
      {"https://faucet.example:08443", {"has a port with a leading zero"}, "https://faucet.example:8443"},
      {"https://faucet.example:0443", {"has a port with a leading zero", "names the scheme's default port :443"},
       "https://faucet.example"},
      {"HTTPS://Faucet.Example:443",
       {"has upper-case letters", "names the scheme's default port :443"}, "https://faucet.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    auto built = build_cors_policy(c.setting, {"POST"}, {});
    ASSERT_TRUE(built.ok());
    const std::string& stored = built.value().allowed_origins.front();
    const std::vector<std::string> warnings = unsendable_origin_warnings(stored);
    // Has to stop the test on a mismatch, because the loop uses the same index for both lists.
    ASSERT_EQ(warnings.size(), c.faults.size());
    for (size_t i = 0; i < warnings.size(); ++i) {
      // The middle of the sentence is chosen by how the fault text begins. "has upper" is tested
      // instead of "has" alone because the leading-zero fault starts with "has" too and needs the
      // last ending. A fault with a new wording would also fall through to that ending.
      EXPECT_EQ(warnings[i], "setting QUENBY_ALLOWED_ORIGIN: \"" + stored + "\" " + c.faults[i] +
                                 (c.faults[i].starts_with("has upper") ? ", and browsers write origins in lower case"
                                  : c.faults[i].starts_with("names")   ? ", which browsers leave out"
                                                                       : ", which browsers never write") +
                                 ", so every request from the page is refused with 403; write it \"" +
                                 c.browser_form + "\"");
    }
  }
}

// Header names are stored in lower case, as they are matched without regard to case, while methods
// keep their spelling. The joined strings are the ready values of the preflight reply's fields.
TEST(CorsPolicyBuild, PrecomputesTheListValues) {
  const CorsPolicy policy = faucet_policy();
  EXPECT_EQ(policy.allowed_methods, std::vector<std::string>{"POST"});
  EXPECT_EQ(policy.allowed_headers, std::vector<std::string>{"content-type"});
  EXPECT_EQ(policy.allow_methods, "POST");
  EXPECT_EQ(policy.allow_headers, "content-type");

  // Repeats are dropped and the first occurrence keeps its place: POST, GET, POST gives "POST,
  // GET". Header names are compared after lowering, so "content-type" repeats "Content-Type" and
  // only two names remain.
  auto wider = build_cors_policy(kAllowed, {"POST", "GET", "POST"}, {"Content-Type", "X-Trace", "content-type"});
  ASSERT_TRUE(wider.ok());
  EXPECT_EQ(wider.value().allow_methods, "POST, GET");
  EXPECT_EQ(wider.value().allow_headers, "content-type, x-trace");
}

// A space cannot be part of a method, nor a colon part of a header name. The origin is valid in
// both calls, and only one list is bad at a time, so the error can be traced to that list.
TEST(CorsPolicyBuild, RefusesListsThatAreNotTokens) {
  auto bad_method = build_cors_policy(kAllowed, {"PO ST"}, {"Content-Type"});
  ASSERT_FALSE(bad_method.ok());
  EXPECT_EQ(bad_method.failure().text, kInvalidMethod);

  auto bad_header = build_cors_policy(kAllowed, {"POST"}, {"Content:Type"});
  ASSERT_FALSE(bad_header.ok());
  EXPECT_EQ(bad_header.failure().text, kInvalidHeaderName);
}

// --- classifying requests

struct RequestCase {
  const char* name;
  std::string method;
  // Absent and empty are different inputs here and in the two fields below: a request without an
  // origin passes plainly, one with an empty origin is refused.
  std::optional<std::string> origin;
  std::optional<std::string> request_method;
  std::optional<std::string> request_headers;
  CorsDecision expected;
};

class CorsClassification : public ::testing::TestWithParam<RequestCase> {};

TEST_P(CorsClassification, Decides) {
  const RequestCase& c = GetParam();
  RequestHead head;
  head.method = c.method;
  // The same path serves for each row, so none of the expected decisions depends on the route.
  head.path = "/anything";
  // Assigned only when the row has a value; otherwise the head keeps its default, which stands for
  // a header that was not sent.
  if (c.origin) head.origin = *c.origin;
  if (c.request_method) head.access_control_request_method = *c.request_method;
  if (c.request_headers) head.access_control_request_headers = *c.request_headers;
  // Compares the kind of decision together with the origin or refusal reason it carries, so a
  // refusal for the wrong reason fails.
  EXPECT_EQ(check_cors(faucet_policy(), head), c.expected);
}

// Shorthand for a header that was not sent, to keep the rows below readable.
const std::nullopt_t kNone = std::nullopt;
// Passes and preflight answers carry the allowed origin, which goes into the reply; refusals carry
// the reason instead.
const CorsDecision kPreflight = AnswerPreflight{kAllowed};
const CorsDecision kPass = PassWithOrigin{kAllowed};
const CorsDecision kForeign = Refuse{"origin not allowed"};
const CorsDecision kBadMethod = Refuse{"request-method not allowed"};
const CorsDecision kBadHeader = Refuse{"header not allowed"};

// Without an origin the request passes plainly, even an OPTIONS that names a method. With one, the
// origin has to equal the stored text exactly: a capital letter, a trailing slash or ":443" makes
// it foreign. The policy's method list is not applied here, so GET passes although only POST is
// listed. "options" in lower case is another method, and its unlisted request method GET is
// ignored.
INSTANTIATE_TEST_SUITE_P(
    NotPreflight, CorsClassification,
    ::testing::Values(
        RequestCase{"post_without_origin", "POST", kNone, kNone, kNone, PassPlain{}},
        RequestCase{"options_without_origin", "OPTIONS", kNone, "POST", "content-type", PassPlain{}},
        RequestCase{"post_allowed", "POST", kAllowed, kNone, kNone, kPass},
        RequestCase{"get_allowed_is_left_to_the_route", "GET", kAllowed, kNone, kNone, kPass},
        RequestCase{"lowercase_options_is_no_preflight", "options", kAllowed, "GET", kNone, kPass},
        RequestCase{"post_foreign", "POST", "https://evil.example", kNone, kNone, kForeign},
        RequestCase{"get_foreign", "GET", "https://evil.example", kNone, kNone, kForeign},
        RequestCase{"letter_case", "POST", "https://Faucet.example", kNone, kNone, kForeign},
        RequestCase{"trailing_slash", "POST", "https://faucet.example/", kNone, kNone, kForeign},
        RequestCase{"default_port", "POST", "https://faucet.example:443", kNone, kNone, kForeign},
        RequestCase{"other_scheme", "POST", "http://faucet.example", kNone, kNone, kForeign},
        RequestCase{"null", "POST", "null", kNone, kNone, kForeign},
        RequestCase{"empty", "POST", "", kNone, kNone, kForeign}),
    [](const auto& info) { return std::string(info.param.name); });

// The checks run in the order origin, method, headers, and the first to fail gives the reason:
// "foreign_before_method" lacks a method too, and "method_before_headers" asks for an unlisted
// header too. OPTIONS from the allowed origin counts as a preflight even without a request method,
// and is then refused for it. Methods have to match exactly, while header names ignore case and
// surrounding blanks. A missing header list is fine, but an empty one, or a stray comma, leaves an
// empty name that is not allowed.
INSTANTIATE_TEST_SUITE_P(
    Preflight, CorsClassification,
    ::testing::Values(
        RequestCase{"method_only", "OPTIONS", kAllowed, "POST", kNone, kPreflight},
        RequestCase{"content_type", "OPTIONS", kAllowed, "POST", "content-type", kPreflight},
        RequestCase{"content_type_capitals", "OPTIONS", kAllowed, "POST", "Content-Type", kPreflight},
        RequestCase{"content_type_padded", "OPTIONS", kAllowed, "POST", " \tCONTENT-TYPE\t ", kPreflight},
        RequestCase{"content_type_twice", "OPTIONS", kAllowed, "POST", "content-type,Content-Type", kPreflight},
        RequestCase{"foreign", "OPTIONS", "https://evil.example", "POST", "content-type", kForeign},
        RequestCase{"foreign_before_method", "OPTIONS", "https://evil.example", kNone, kNone, kForeign},
        RequestCase{"no_request_method", "OPTIONS", kAllowed, kNone, "content-type", kBadMethod},
        RequestCase{"get", "OPTIONS", kAllowed, "GET", kNone, kBadMethod},
        RequestCase{"lowercase_post", "OPTIONS", kAllowed, "post", kNone, kBadMethod},
        RequestCase{"empty_method", "OPTIONS", kAllowed, "", kNone, kBadMethod},
        RequestCase{"padded_method", "OPTIONS", kAllowed, " POST", kNone, kBadMethod},
        RequestCase{"method_before_headers", "OPTIONS", kAllowed, "GET", "x-other", kBadMethod},
        RequestCase{"extra_header", "OPTIONS", kAllowed, "POST", "content-type, x-requested-with", kBadHeader},
        RequestCase{"empty_headers", "OPTIONS", kAllowed, "POST", "", kBadHeader},
        RequestCase{"blank_headers", "OPTIONS", kAllowed, "POST", "  ", kBadHeader},
        RequestCase{"trailing_comma", "OPTIONS", kAllowed, "POST", "content-type,", kBadHeader},
        RequestCase{"leading_comma", "OPTIONS", kAllowed, "POST", ",content-type", kBadHeader},
        RequestCase{"not_a_name", "OPTIONS", kAllowed, "POST", "content type", kBadHeader},
        RequestCase{"prefix_of_name", "OPTIONS", kAllowed, "POST", "content", kBadHeader},
        RequestCase{"line_feed", "OPTIONS", kAllowed, "POST", "content-type\n", kBadHeader},
        RequestCase{"del", "OPTIONS", kAllowed, "POST", "content-type\x7f", kBadHeader},
        RequestCase{"non_ascii", "OPTIONS", kAllowed, "POST", "content-type, \u00e9", kBadHeader}),
    [](const auto& info) { return std::string(info.param.name); });

// --- replies

TEST(CorsReplies, PreflightCarriesExactlyTheThreeFieldsInOrder) {
  const std::string origin = kAllowed;
  // Calls the reply helper directly, without check_cors, so only the writing of the fields is
  // tested here.
  const Reply reply = preflight_reply(faucet_policy(), origin);
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, "");
  // The count rules out any further field and has to hold before the fields are indexed.
  ASSERT_EQ(reply.fields.size(), 3u);
  // The order is checked by position, so adding or moving a field in the reply means changing
  // these indexes.
  EXPECT_EQ(reply.fields[0].name, "access-control-allow-headers");
  EXPECT_EQ(reply.fields[0].value, "content-type");
  EXPECT_EQ(reply.fields[1].name, "access-control-allow-methods");
  EXPECT_EQ(reply.fields[1].value, "POST");
  EXPECT_EQ(reply.fields[2].name, "access-control-allow-origin");
  EXPECT_EQ(reply.fields[2].value, origin);
}

// The handler's reply is extended in place: its field stays first, its body is untouched, and the
// status, which the test never sets, is still the default 200.
TEST(CorsReplies, AllowOriginGoesAfterTheHandlersFields) {
  Reply reply;
  reply.fields.push_back({"content-type", "application/json"});
  reply.body = "{\"message\":\"hi\"}";
  add_allow_origin(reply, kAllowed);
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, "{\"message\":\"hi\"}");
  ASSERT_EQ(reply.fields.size(), 2u);
  EXPECT_EQ(reply.fields[0].name, "content-type");
  EXPECT_EQ(reply.fields[1].name, "access-control-allow-origin");
  EXPECT_EQ(reply.fields[1].value, kAllowed);
}

}  // namespace
}  // namespace quenby
