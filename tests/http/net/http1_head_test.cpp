/*
 * Checks has_acceptable_host against request heads that have first gone through Beast's request
 * parser. acceptable_host parses the text and passes on the verdict, or reports nothing when the
 * head did not parse. The table pairs header lines and an HTTP version with the verdict due:
 * HTTP/1.1 needs exactly one Host field, HTTP/1.0 takes at most one, and a bad value is refused in
 * both.
 */
#include "http/net/http1_head.h"

#include <gtest/gtest.h>

#include <boost/beast/http/parser.hpp>
#include <optional>
#include <string>

namespace quenby {
namespace {

namespace http = boost::beast::http;

// The head as the service's parser reads it; nothing if it does not parse.
std::optional<bool> acceptable_host(const std::string& head) {
  http::request_parser<http::string_body> parser;
  boost::system::error_code ec;
  parser.put(boost::asio::buffer(head), ec);
  // Kept apart from false: an empty optional equals neither true nor false, so a head that Beast
  // itself rejects fails its row instead of passing as a refusal.
  if (ec || !parser.is_header_done()) return std::nullopt;
  return has_acceptable_host(parser.get());
}

TEST(Http1Head, TheHostRule) {
  struct Case {
    const char* name;
    std::string lines;  // after the request line
    bool http10;
    bool acceptable;
  } cases[] = {
      {"one host", "Host: faucet.example\r\n", false, true},
      {"host and port", "Host: localhost:3031\r\n", false, true},
      {"field name in capitals", "HOST: faucet.example\r\n", false, true},
      {"IPv4 address", "Host: 127.0.0.1:3031\r\n", false, true},
      {"IPv6 literal", "Host: [::1]:3031\r\n", false, true},
      {"IPvFuture literal", "Host: [v7.a:b]\r\n", false, true},
      {"percent-encoded and sub-delims", "Host: a%2Db!$&'()*+,;=_~.example\r\n", false, true},
      {"empty port", "Host: faucet.example:\r\n", false, true},
      {"empty: a target without authority", "Host:\r\n", false, true},
      {"empty after spaces", "Host:   \r\n", false, true},
      {"none", "", false, false},
      {"two", "Host: a\r\nHost: a\r\n", false, false},
      {"two, apart", "Host: a\r\nAccept: */*\r\nhost: b\r\n", false, false},
      {"two, one empty", "Host:\r\nHost: a\r\n", false, false},
      {"space inside", "Host: faucet example\r\n", false, false},
      {"userinfo", "Host: user@faucet.example\r\n", false, false},
      {"path", "Host: faucet.example/send\r\n", false, false},
      {"port not decimal", "Host: faucet.example:80a\r\n", false, false},
      {"two ports", "Host: faucet.example:80:81\r\n", false, false},
      {"bad percent escape", "Host: a%2\r\n", false, false},
      {"unclosed literal", "Host: [::1\r\n", false, false},
      {"empty literal", "Host: []\r\n", false, false},
      {"literal followed by a name", "Host: [::1]x\r\n", false, false},
      {"eight-bit byte", "Host: f\xc3\xa4ucet.example\r\n", false, false},
      {"HTTP/1.0 without one", "", true, true},
      {"HTTP/1.0 with one", "Host: faucet.example\r\n", true, true},
      {"HTTP/1.0 with two", "Host: a\r\nHost: a\r\n", true, false},
      {"HTTP/1.0 with a bad one", "Host: a b\r\n", true, false},
  };
  for (const auto& c : cases) {
    // Each entry in lines brings its own CRLF, so the last one added here is the blank line that
    // ends the head; with lines empty the head has no fields at all.
    const std::string head = std::string("POST /send HTTP/1.") + (c.http10 ? "0" : "1") + "\r\n" + c.lines + "\r\n";
    EXPECT_EQ(acceptable_host(head), c.acceptable) << c.name;
  }
}

}  // namespace
}  // namespace quenby
