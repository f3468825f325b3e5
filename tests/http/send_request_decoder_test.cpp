#include "http/send_request_decoder.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quenby {
namespace {

struct Accepted {
  std::string_view body;
  std::string_view address;
};

struct Refused {
  std::string_view body;
  std::string_view message;
};

void expect_address(std::string_view body, std::string_view address) {
  SCOPED_TRACE(testing::Message() << "body: " << body.substr(0, 200));
  const auto result = decode_send_request(body);
  ASSERT_TRUE(result.ok()) << result.failure().text;
  EXPECT_EQ(result->address, address);
}

void expect_refusal(std::string_view body, std::string_view message) {
  SCOPED_TRACE(testing::Message() << "body: " << body.substr(0, 200));
  const auto result = decode_send_request(body);
  ASSERT_FALSE(result.ok()) << "decoded address: " << result->address;
  EXPECT_EQ(result.failure().text, message);
}

TEST(DecodeSendRequest, TakesTheAddressFromAnObjectOrAOneElementArray) {
  // Other members may be of any type and stand anywhere; numbers and strings
  // that are skipped are only checked for their syntax (1e400 is fine there,
  // and so are invalid UTF-8 and lone surrogate escapes).
  static constexpr Accepted kCases[] = {
    {R"({"address":"grin1qqx"})", "grin1qqx"},
    {R"(["grin1qqx"])", "grin1qqx"},
    {" \t\r\n" R"({ "address" : "a" } )" "\n", "a"},
    {R"([ "a" ])" "\r\n", "a"},
    {R"({"n":null,"t":true,"f":false,"i":-12,"d":1.5e-3,"s":"x\"y","a":[1,[2,{}]],"o":{"k":[]},"address":"a","z":{}})", "a"},
    {R"({"address":"\u00e9\ud83d\ude00\/\"\\\b\f\n\r\t"})", "\303\251\360\237\230\200" R"(/"\)" "\010\014\n\r\t"},
    {R"({"address":"  a b  "})", "  a b  "},
    {R"({"address":")" "\343\203\204" R"("})", "\343\203\204"},
    {R"({"addr\u0065ss":"a"})", "a"},
    {R"({"address":""})", ""},
    {R"({"x":1e400,"y":-1e99999999999,"z":123456789012345678901234567890,"address":"a"})", "a"},
    {R"({"x":")" "\377" R"(\uD800","address":"a"})", "a"},
    {R"({"address":"a)" "\177" R"(b"})", "a\177b"},
  };
  for (const auto& c : kCases) expect_address(c.body, c.address);
}

TEST(DecodeSendRequest, ReportsEachKindOfFailureWhereItIsFound) {
  static constexpr Refused kCases[] = {
    // missing field
    {"{}", "missing field `address` at line 1 column 2"},
    {R"({"Address":"x"})", "missing field `address` at line 1 column 15"},
    {R"({"x":1})", "missing field `address` at line 1 column 7"},
    // duplicate field: whitespace and a closing brace after the name are taken in too
    {R"({"address":"a","address":"b"})", "duplicate field `address` at line 1 column 24"},
    {R"({"address":"a","address" })", "duplicate field `address` at line 1 column 26"},
    // invalid type
    {R"({"address": 5})", "invalid type: integer `5`, expected a string at line 1 column 13"},
    {"[5]", "invalid type: integer `5`, expected a string at line 1 column 2"},
    {R"("abc")", R"(invalid type: string "abc", expected struct SendRequest at line 1 column 5)"},
    {"5", "invalid type: integer `5`, expected struct SendRequest at line 1 column 1"},
    // invalid length
    {"[]", "invalid length 0, expected struct SendRequest with 1 element at line 1 column 2"},
    {"[ ]", "invalid length 0, expected struct SendRequest with 1 element at line 1 column 3"},
    // the body ends early
    {"[", "EOF while parsing a list at line 1 column 1"},
    {R"(["a")", "EOF while parsing a list at line 1 column 4"},
    {"{", "EOF while parsing an object at line 1 column 1"},
    {R"({"address":"a")", "EOF while parsing an object at line 1 column 14"},
    {R"({"address":"a)", "EOF while parsing a string at line 1 column 13"},
    {"", "EOF while parsing a value at line 1 column 0"},
    {R"({"address":)", "EOF while parsing a value at line 1 column 11"},
    {R"({"address":"a",)", "EOF while parsing a value at line 1 column 15"},
    // syntax errors, one group per message
    {R"({"address" "a"})", "expected `:` at line 1 column 12"},
    {R"({"x":[1 2],"address":"a"})", "expected `,` or `]` at line 1 column 9"},
    {R"({"address":"a" "b":1})", "expected `,` or `}` at line 1 column 16"},
    {R"({"address":tru})", "expected ident at line 1 column 15"},
    {"nulx", "expected ident at line 1 column 4"},
    {"hello", "expected value at line 1 column 1"},
    {R"({"address":})", "expected value at line 1 column 12"},
    {R"([,"a"])", "expected value at line 1 column 2"},
    {R"({1:"a"})", "key must be a string at line 1 column 2"},
    {R"({,"address":"a"})", "key must be a string at line 1 column 2"},
    {R"({"address":"a",})", "trailing comma at line 1 column 16"},
    {R"(["a",])", "trailing comma at line 1 column 6"},
    {R"({"address":"a"} z)", "trailing characters at line 1 column 17"},
    {R"(["a","b"])", "trailing characters at line 1 column 6"},
    {R"({"address":"a"}})", "trailing characters at line 1 column 16"},
    {R"({"address":01})", "invalid number at line 1 column 13"},
    {R"({"x":-,"address":"a"})", "invalid number at line 1 column 7"},
    {R"({"address":1.x})", "invalid number at line 1 column 14"},
    {R"({"address":1e400})", "number out of range at line 1 column 16"},
    {"[-1e309]", "number out of range at line 1 column 7"},
    {R"({"address":"\x"})", "invalid escape at line 1 column 14"},
    {R"({"address":"\uZZZZ"})", "invalid escape at line 1 column 15"},
    {R"({"address":")" "\377" R"("})", "invalid unicode code point at line 1 column 14"},
    {R"({"address":")" "\355\240\200" R"("})", "invalid unicode code point at line 1 column 16"},
    {R"({")" "\377" R"(":1})", "invalid unicode code point at line 1 column 4"},
    {R"({"address":"\uD800\u0041"})", "lone leading surrogate in hex escape at line 1 column 24"},
    {R"({"address":"\uDC00"})", "lone leading surrogate in hex escape at line 1 column 18"},
    {R"({"address":"\uD800"})", "unexpected end of hex escape at line 1 column 19"},
    {R"({"address":"\uD800\n"})", "unexpected end of hex escape at line 1 column 20"},
    // a control character in the address is taken in; in a skipped string it is not
    {R"({"address":"a)" "\t" R"(b"})", R"(control character (\u0000-\u001F) found while parsing a string at line 1 column 14)"},
    {R"({"x":")" "\001" R"("})", R"(control character (\u0000-\u001F) found while parsing a string at line 1 column 6)"},
  };
  for (const auto& c : kCases) expect_refusal(c.body, c.message);
}

TEST(DecodeSendRequest, NamesTheOffendingValue) {
  // Floats: shortest round-trip digits, positional, with a decimal point;
  // of two equally close candidates the upper one. Integers that do not fit
  // 64 bits are floats. Arrays and objects are not taken in, so the position
  // stops before them.
  static constexpr Refused kCases[] = {
    {R"({"address":true})", "invalid type: boolean `true`, expected a string at line 1 column 15"},
    {"false", "invalid type: boolean `false`, expected struct SendRequest at line 1 column 5"},
    {R"({"address":-7})", "invalid type: integer `-7`, expected a string at line 1 column 13"},
    {"18446744073709551615", "invalid type: integer `18446744073709551615`, expected struct SendRequest at line 1 column 20"},
    {"-9223372036854775808", "invalid type: integer `-9223372036854775808`, expected struct SendRequest at line 1 column 20"},
    {R"({"address":1.5})", "invalid type: floating point `1.5`, expected a string at line 1 column 14"},
    {"[1e2]", "invalid type: floating point `100.0`, expected a string at line 1 column 4"},
    {R"({"address":1e-7})", "invalid type: floating point `0.0000001`, expected a string at line 1 column 15"},
    {"-0", "invalid type: floating point `-0.0`, expected struct SendRequest at line 1 column 2"},
    {"18446744073709551616", "invalid type: floating point `18446744073709552000.0`, expected struct SendRequest at line 1 column 20"},
    {"[97125706142054.11]", "invalid type: floating point `97125706142054.13`, expected a string at line 1 column 18"},
    {R"("a\"b\\c\nd\re\tf\u0000g\u001bh\u007fi)" "\343\203\204" R"(")", R"(invalid type: string "a\"b\\c\nd\re\tf\0g\u{1b}h\u{7f}i)" "\343\203\204" R"(", expected struct SendRequest at line 1 column 42)"},
    {R"({"address":null})", "invalid type: null, expected a string at line 1 column 15"},
    {"null", "invalid type: null, expected struct SendRequest at line 1 column 4"},
    {R"({"address":[]})", "invalid type: sequence, expected a string at line 1 column 11"},
    {"[[1]]", "invalid type: sequence, expected a string at line 1 column 1"},
    {R"({"address":{}})", "invalid type: map, expected a string at line 1 column 11"},
    {"[{}]", "invalid type: map, expected a string at line 1 column 1"},
  };
  for (const auto& c : kCases) expect_refusal(c.body, c.message);
}

TEST(DecodeSendRequest, CountsLinesAtLineFeedsAndColumnsInBytes) {
  static constexpr Refused kCases[] = {
    {"{\n" R"(  "address": 5)" "\n}", "invalid type: integer `5`, expected a string at line 2 column 14"},
    {R"({")" "\303\251\303\251" R"(":1,"address":5})", "invalid type: integer `5`, expected a string at line 1 column 21"},
    {"\r\n\r\n{", "EOF while parsing an object at line 3 column 1"},
    {R"({"address":"a")" "\n", "EOF while parsing an object at line 2 column 0"},
    {R"({"address":"a"})" "\n\n  \342\202\254", "trailing characters at line 3 column 3"},
    {"{\n" R"("a":[1,)" "\n2 3]}", "expected `,` or `]` at line 3 column 3"},
  };
  for (const auto& c : kCases) expect_refusal(c.body, c.message);
}

TEST(DecodeSendRequest, BoundsNestingAtOneHundredTwentyEightLevels) {
  // A nested array as the first element is a type error at its bracket.
  expect_refusal(std::string(1 << 20, '['), "invalid type: sequence, expected a string at line 1 column 1");

  // The body's object and 127 more levels are fine; the 129th bracket is refused where it stands.
  const auto skipped = [](std::size_t depth) {
    return "{\"x\":" + std::string(depth, '[') + std::string(depth, ']') + ",\"address\":\"deep\"}";
  };
  expect_address(skipped(127), "deep");
  expect_refusal(skipped(128), "recursion limit exceeded at line 1 column 133");
  expect_refusal("{\"x\":" + std::string(1 << 20, '['), "recursion limit exceeded at line 1 column 133");

  std::string mixed = "{\"x\":";
  for (int i = 0; i < 63; ++i) mixed += "[{\"a\":";
  mixed += "1";
  for (int i = 0; i < 63; ++i) mixed += "}]";
  expect_address(mixed + ",\"address\":\"deep\"}", "deep");
  expect_refusal(mixed + "}", "missing field `address` at line 1 column 511");
}

TEST(DecodeSendRequest, KeepsLongAddressesIntact) {
  std::string address;
  for (int i = 0; i < 100000; ++i) address += "\xc3\xa9";
  expect_address("{\"address\":\"" + address + "\"}", address);
  std::string escaped;
  for (int i = 0; i < 100000; ++i) escaped += "\\u00e9";
  expect_address("[\"" + escaped + "\"]", address);
}

// Every refusal ends in " at line L column C" naming a byte offset within
// the body.
void expect_position_inside(std::string_view body, const std::string& message) {
  const std::size_t at = message.rfind(" at line ");
  ASSERT_NE(at, std::string::npos) << message;
  std::size_t line = 0;
  std::size_t column = 0;
  ASSERT_EQ(std::sscanf(message.c_str() + at, " at line %zu column %zu", &line, &column), 2) << message;
  ASSERT_GE(line, 1u) << message;
  std::size_t line_start = 0;
  for (std::size_t l = 1; l < line; ++l) {
    const std::size_t lf = body.find('\n', line_start);
    ASSERT_NE(lf, std::string_view::npos) << message;
    line_start = lf + 1;
  }
  ASSERT_LE(line_start + column, body.size()) << message;
  EXPECT_EQ(body.substr(line_start, column).find('\n'), std::string_view::npos) << message;
}

TEST(DecodeSendRequest, StaysWithinTheBodyOnTruncatedAndRandomInput) {
  std::vector<std::string> bodies;
  for (const std::string& full : {
           std::string("{\"n\":null,\"a\":[1.5e3,-0,\"\\u00e9\\ud83d\\ude00\"],\n\"address\":\"grin1\\/x\",\"o\":{\"k\":true}}"),
           std::string("[\"\\uD800\\uDC00 \xe3\x83\x84\"]\r\n"),
           std::string("{\"address\":12345678901234567890.5e-3}"),
       }) {
    for (std::size_t n = 0; n <= full.size(); ++n) bodies.push_back(full.substr(0, n));
  }
  std::mt19937 random(20240611);
  static constexpr std::string_view kAlphabet = "{}[],:\"\\ \n\tu0123456789.eE+-tfnrulsa\x01\x7f\xc3\xa9\xff";
  for (int i = 0; i < 3000; ++i) {
    std::string body(random() % 40, ' ');
    for (char& ch : body) {
      ch = random() % 8 == 0 ? static_cast<char>(random() % 256) : kAlphabet[random() % kAlphabet.size()];
    }
    bodies.push_back(std::move(body));
  }
  for (const auto& body : bodies) {
    const auto result = decode_send_request(body);
    if (!result) {
      SCOPED_TRACE(testing::Message() << "body: " << body);
      expect_position_inside(body, result.failure().text);
    }
  }
}

}  // namespace
}  // namespace quenby
