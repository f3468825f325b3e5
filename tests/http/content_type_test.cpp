/*
 * Runs is_json_content_type over two tables of header values, one it has to accept and one it has
 * to refuse. Both tables feed the same parameterized test, which compares the returned bool with
 * the one in the row. Together they pin a strict grammar: letter case and the parameters' meaning
 * do not matter, but a misplaced space, an empty name or a control character refuses the whole
 * value.
 */
#include "http/content_type.h"

#include <gtest/gtest.h>

#include <string>

namespace quenby {
namespace {

// One header value and the verdict expected for it.
struct ContentTypeCase {
  // Becomes the last part of the test's name, so it has to be unique within its table and hold
  // only letters, digits and underscores.
  const char* name;
  // A std::string and not a pointer, because the "nul" row has a zero byte inside its value.
  std::string value;
  bool json;
};

class JsonContentType : public ::testing::TestWithParam<ContentTypeCase> {};

TEST_P(JsonContentType, Decides) {
  // The value is printed between quotes so that leading or trailing blanks show in a failure.
  EXPECT_EQ(is_json_content_type(GetParam().value), GetParam().json) << '"' << GetParam().value << '"';
}

// An empty value passes as the last parameter ("a=") but not before another one, as
// "empty_value_mid_list" in the refused table shows. Spaces and tabs around the whole value are
// ignored.
INSTANTIATE_TEST_SUITE_P(
    Accepted, JsonContentType,
    ::testing::Values(
        ContentTypeCase{"plain", "application/json", true},
        ContentTypeCase{"charset", "application/json; charset=utf-8", true},
        ContentTypeCase{"mixed_case", "Application/JSON", true},
        ContentTypeCase{"upper_with_charset", "APPLICATION/JSON;CHARSET=UTF-8", true},
        ContentTypeCase{"other_charset", "application/json; charset=latin1", true},
        ContentTypeCase{"quoted_value", "application/json; charset=\"utf-8\"", true},
        ContentTypeCase{"quoted_with_separators", "application/json; a=\"x y;z,\"  ", true},
        ContentTypeCase{"quoted_then_more", "application/json; a=\"x\" ; b=c", true},
        ContentTypeCase{"several_parameters", "application/json; a=b;c=d;  e=f", true},
        ContentTypeCase{"suffix_after_json", "application/json+x", true},
        ContentTypeCase{"empty_suffix", "application/json+", true},
        ContentTypeCase{"trailing_semicolon", "application/json;", true},
        ContentTypeCase{"trailing_semicolon_space", "application/json; ", true},
        ContentTypeCase{"parameter_then_semicolon", "application/json;a=b;", true},
        ContentTypeCase{"last_value_empty", "application/json; a=", true},
        ContentTypeCase{"surrounding_whitespace", " \tapplication/json; charset=utf-8 \t", true}),
    [](const auto& info) { return std::string(info.param.name); });

// The suffix starts at the last plus: "json++x" leaves the subtype "json+" and is refused, while
// "json+x" leaves "json" and passes. The "nul" row gives its length, 16 characters and the zero
// byte, since a string built from the bare literal would end before that byte and equal the
// accepted "plain" row.
INSTANTIATE_TEST_SUITE_P(
    Refused, JsonContentType,
    ::testing::Values(
        ContentTypeCase{"empty", "", false},
        ContentTypeCase{"json_alone", "json", false},
        ContentTypeCase{"type_alone", "application", false},
        ContentTypeCase{"no_subtype", "application/", false},
        ContentTypeCase{"no_type", "/json", false},
        ContentTypeCase{"text_plain", "text/plain", false},
        ContentTypeCase{"form", "application/x-www-form-urlencoded", false},
        ContentTypeCase{"text_json", "text/json", false},
        ContentTypeCase{"jsonp", "application/jsonp", false},
        ContentTypeCase{"ld_json", "application/ld+json", false},
        ContentTypeCase{"plus_leads_subtype", "application/+json", false},
        ContentTypeCase{"last_plus_counts", "application/json++x", false},
        ContentTypeCase{"two_types", "application/json, text/plain", false},
        ContentTypeCase{"space_in_type", "application /json", false},
        ContentTypeCase{"space_before_semicolon", "application/json ;charset=utf-8", false},
        ContentTypeCase{"tab_after_semicolon", "application/json;\tcharset=utf-8", false},
        ContentTypeCase{"empty_after_subtype_semicolon", "application/;a=b", false},
        ContentTypeCase{"name_without_equals", "application/json; charset", false},
        ContentTypeCase{"empty_name", "application/json; =utf-8", false},
        ContentTypeCase{"double_semicolon", "application/json;;", false},
        ContentTypeCase{"space_inside_value", "application/json; a=b c", false},
        ContentTypeCase{"empty_value_mid_list", "application/json; a=;b=c", false},
        ContentTypeCase{"empty_quoted", "application/json; a=\"\"", false},
        ContentTypeCase{"unterminated_quote", "application/json; a=\"utf-8", false},
        ContentTypeCase{"text_after_quote", "application/json; a=\"x\"y", false},
        ContentTypeCase{"tab_in_quote", "application/json; a=\"x\ty\"", false},
        ContentTypeCase{"control_char", "application/json\x01", false},
        ContentTypeCase{"line_feed", "application/json; charset=utf-8\n", false},
        ContentTypeCase{"nul", std::string("application/json\0", 17), false},
        ContentTypeCase{"del", "application/json\x7f", false},
        ContentTypeCase{"non_ascii_subtype", "application/js\u00f6n", false},
        ContentTypeCase{"non_ascii_parameter", "application/json; a=\"\u00e9\"", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quenby
