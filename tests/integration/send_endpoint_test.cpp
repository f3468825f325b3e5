/*
 * Drives the send endpoint end to end: a test starts a Service with a fake wallet, posts to it
 * over HTTP/1.1 and HTTP/2, and compares status, fields and body exactly. It then reads the
 * service's logs and the files in the wallet's directory to see what the request caused. A served
 * send bars its requester for the day, so tests that expect one start a Service of their own. The
 * refusal table can share a single Service, because a refusal leaves nothing behind.
 */
#include <gtest/gtest.h>

#include <curl/curl.h>

#include "integration/service_fixture.h"
#include "support/test_support.h"

namespace quenby::test {
namespace {

using namespace std::chrono_literals;

const std::string kSentViaTor = "{\"message\":\"Grin sent via TOR \xe3\x83\x84\"}";
// A hex escape takes in every hex digit that follows it, so the space after \x84 matters: a letter
// from a to f there would become part of the escape.
const std::string kTooOften = "{\"message\":\"You can only request 1\xe3\x83\x84 every 24 hours\"}";

// Headers passed in replace the default list rather than add to it, so a caller that wants an
// Origin as well has to repeat the Content-Type.
HttpRequest post_send(bool http2, std::vector<std::string> headers = {"Content-Type: application/json"}) {
  HttpRequest request;
  request.headers = std::move(headers);
  request.body = address_body();
  request.http2 = http2;
  return request;
}

// The parameter is true for HTTP/2 and false for HTTP/1.1.
class OverBothProtocols : public ::testing::TestWithParam<bool> {};

// Both sends go to one Service, since the second is refused only because the first was recorded
// there. Each protocol gets a fresh one, or the HTTP/1.1 send would have the HTTP/2 one refused.
TEST_P(OverBothProtocols, ServesOnceThenRefusesForTheDay) {
  Service service;
  const bool http2 = GetParam();
  HttpReply first = http(service.port(), post_send(http2));
  // Without this check a silent fall back to HTTP/1.1 would let the HTTP/2 case pass untested.
  EXPECT_EQ(first.http_version, http2 ? CURL_HTTP_VERSION_2_0 : CURL_HTTP_VERSION_1_1);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, kSentViaTor);
  EXPECT_EQ(first.field("content-type"), "application/json");
  // The request named no Origin, so the reply must not carry the cross-origin field.
  EXPECT_EQ(first.field("access-control-allow-origin"), std::nullopt);
  EXPECT_TRUE(first.field("date"));

  HttpReply second = http(service.port(), post_send(http2));
  EXPECT_EQ(second.body, kTooOften);
  // Still one after two requests: the refusal came without starting the wallet.
  EXPECT_EQ(service.wallet_runs(), 1);
  EXPECT_EQ(read_file(service.wallet_dir() + "/args"), "send\n-d\n" + kValidAddress + "\n1\n");
  // The passphrase reaches the wallet on stdin; the exact match on the arguments above shows that
  // it is not among them.
  EXPECT_EQ(read_file(service.wallet_dir() + "/stdin"), std::string(kPassphrase) + "\n");

  const std::string log = service.app_log();
  // Written out rather than computed, so that a change in how fingerprints are made fails here.
  // The served and the refused request must both log this same value.
  const std::string fingerprint = "12ca17b49af2289436f303e0166030a21e525d266e209267433801a8fd4071a0";
  EXPECT_NE(log.find("[INFO] IP Hash: " + fingerprint + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[INFO] Grin sent successfully to address: " + kValidAddress + "\n"), std::string::npos);
  EXPECT_NE(log.find("[INFO] Criminal " + fingerprint + " requested funds too often.\n"), std::string::npos);
  EXPECT_EQ(log.find(kPassphrase), std::string::npos);
  EXPECT_EQ(service.out().find(kPassphrase), std::string::npos);
}

TEST_P(OverBothProtocols, AllowedOriginGetsTheFieldAfterContentType) {
  Service service;
  // Only the text from BEGINSLATEPACK to ENDSLATEPACK. may reach the reply: "noise" and "more" are
  // dropped, while the newline inside is kept and leaves as the JSON escape \n.
  service.set_wallet("stdout", "noise\nBEGINSLATEPACK. abc\n def. ENDSLATEPACK.\nmore\n");
  HttpReply reply = http(service.port(), post_send(GetParam(), {"Content-Type: application/json",
                                                                std::string("Origin: ") + kAllowedOrigin}));
  EXPECT_EQ(reply.body, "{\"message\":\"BEGINSLATEPACK. abc\\n def. ENDSLATEPACK.\"}");
  const auto names = reply.field_names();
  const auto content_type = std::find(names.begin(), names.end(), "content-type");
  const auto allow_origin = std::find(names.begin(), names.end(), "access-control-allow-origin");
  ASSERT_NE(allow_origin, names.end());
  // This also catches a missing content-type: its iterator would then be end(), which is not
  // before allow_origin.
  EXPECT_LT(content_type, allow_origin);
  EXPECT_EQ(reply.field("access-control-allow-origin"), kAllowedOrigin);
}

INSTANTIATE_TEST_SUITE_P(Protocols, OverBothProtocols, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "http2" : "http1"; });

struct RefusalCase {
  const char* name;
  HttpRequest request;
  long status;
  std::string body;
  // With nullopt the reply must have no content-type field at all, as for the 404 rows.
  std::optional<std::string> content_type;
  // GoogleTest prints the parameter of a failing test; the name alone keeps the oversized bodies
  // out of the output.
  friend void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }
};

class Refusals : public ::testing::TestWithParam<RefusalCase> {
 protected:
  static void SetUpTestSuite() { service = new Service; }
  static void TearDownTestSuite() { delete service; }
  // One process serves the whole table. It is a pointer so that the service starts in
  // SetUpTestSuite and not during static initialization.
  static Service* service;
};
Service* Refusals::service = nullptr;

TEST_P(Refusals, GetTheirExactReplyAndNeverRunTheWallet) {
  for (bool http2 : {false, true}) {
    HttpRequest request = GetParam().request;
    request.http2 = http2;
    const HttpReply reply = http(service->port(), request);
    EXPECT_EQ(reply.status, GetParam().status) << (http2 ? "h2" : "h1");
    EXPECT_EQ(reply.body, GetParam().body);
    EXPECT_EQ(reply.field("content-type"), GetParam().content_type);
    EXPECT_EQ(reply.field("access-control-allow-origin"), std::nullopt);
  }
  // The count covers every row run so far on the shared service, so one row that starts the wallet
  // also fails those after it.
  EXPECT_EQ(service->wallet_runs(), 0);
  EXPECT_EQ(service->app_log().find("IP Hash"), std::string::npos) << "refusals are not logged";
}

const std::string kText = "text/plain; charset=utf-8";
const std::string kOrigin = std::string("Origin: ") + kAllowedOrigin;

// The body is unset by default, which differs from the empty string that the empty_body row
// passes.
HttpRequest req(std::string method, std::string path, std::vector<std::string> headers,
                std::optional<std::string> body = std::nullopt) {
  HttpRequest r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

// Several rows fix which check wins. A foreign Origin gets 403 even for GET /elsewhere, so it is
// judged before path and method. "/send/" is accepted as the endpoint but "/Send" is not. The rows
// with an empty "Content-Type:" get JSON errors, not 415, so only a wrong type is refused as such.
// In {"address": 5} the 5 is the 13th character, hence column 13. The 70 KiB address makes 71680
// bytes before its JSON wrapping, over the limit of 65536.
INSTANTIATE_TEST_SUITE_P(
    Table, Refusals,
    ::testing::Values(
        RefusalCase{"get_send", req("GET", "/send", {}), 405, "HTTP method not allowed", kText},
        RefusalCase{"options_without_origin", req("OPTIONS", "/send", {}), 405, "HTTP method not allowed", kText},
        RefusalCase{"post_elsewhere", req("POST", "/sendx", {}, "{}"), 404, "", std::nullopt},
        RefusalCase{"post_capital_send", req("POST", "/Send", {}, "{}"), 404, "", std::nullopt},
        RefusalCase{"text_plain", req("POST", "/send", {"Content-Type: text/plain"}, address_body()), 415,
                    "The request's content-type is not supported", kText},
        RefusalCase{"ld_json_with_origin",
                    req("POST", "/send", {"Content-Type: application/ld+json", kOrigin}, address_body()), 415,
                    "The request's content-type is not supported", kText},
        RefusalCase{"body_over_the_limit",
                    req("POST", "/send", {"Content-Type: application/json"},
                        "{\"address\":\"" + std::string(70 * 1024, 'a') + "\"}"),
                    413, "Request body is too large: the limit is 65536 bytes", kText},
        // The server's own limit comes before the cross-origin policy.
        RefusalCase{"foreign_origin_declared_body_over_the_limit",
                    req("POST", "/send", {"Content-Type: application/json", "Origin: https://evil.example"},
                        std::string(100000, 'a')),
                    413, "Request body is too large: the limit is 65536 bytes", kText},
        RefusalCase{"empty_body", req("POST", "/send", {"Content-Type:"}, ""), 400,
                    "Request body deserialize error: EOF while parsing a value at line 1 column 0", kText},
        RefusalCase{"integer_address", req("POST", "/send/", {"Content-Type:"}, "{\"address\": 5}"), 400,
                    "Request body deserialize error: invalid type: integer `5`, expected a string at line 1 column 13",
                    kText},
        RefusalCase{"foreign_origin", req("GET", "/elsewhere", {"Origin: https://evil.example"}), 403,
                    "CORS request forbidden: origin not allowed", kText},
        RefusalCase{"preflight_wrong_method",
                    req("OPTIONS", "/send", {kOrigin, "Access-Control-Request-Method: GET"}), 403,
                    "CORS request forbidden: request-method not allowed", kText},
        RefusalCase{"preflight_extra_header",
                    req("OPTIONS", "/send",
                        {kOrigin, "Access-Control-Request-Method: POST",
                         "Access-Control-Request-Headers: content-type, x-extra"}),
                    403, "CORS request forbidden: header not allowed", kText}),
    [](const auto& info) { return std::string(info.param.name); });

// "/anything" is no endpoint, so a preflight is answered without regard to its path. The requested
// header is matched whatever its case and comes back in lower case.
TEST(Preflight, IsAnsweredForAnyPathWithTheThreeFieldsInOrder) {
  Service service;
  for (bool http2 : {false, true}) {
    // HTTP/2 forbids whitespace around a field value; HTTP/1.1 trims it.
    HttpRequest request = req("OPTIONS", "/anything",
                              {kOrigin, "Access-Control-Request-Method: POST",
                               http2 ? "Access-Control-Request-Headers: Content-Type"
                                     : "Access-Control-Request-Headers:  Content-Type "});
    request.http2 = http2;
    const HttpReply reply = http(service.port(), request);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "");
    // Collected in order of arrival, so the comparison below checks order as well as values.
    // Letting content-type in makes an unexpected one fail the test.
    std::vector<std::pair<std::string, std::string>> cors;
    for (auto& field : reply.fields) {
      if (field.first.starts_with("access-control-") || field.first == "content-type") cors.push_back(field);
    }
    EXPECT_EQ(cors, (std::vector<std::pair<std::string, std::string>>{
                        {"access-control-allow-headers", "content-type"},
                        {"access-control-allow-methods", "POST"},
                        {"access-control-allow-origin", kAllowedOrigin}}));
  }
}

TEST(Wallet, ErrorsAndStartFailuresAreAnsweredAsJson) {
  Service service;
  service.set_wallet("stderr", "wallet locked\n");
  EXPECT_EQ(http(service.port(), post_send(false)).body, "{\"message\":\"Error: wallet locked\\n\"}");
  // The text from err() has a terminal reset code after the level; the app_log() lines checked in
  // these tests have none.
  EXPECT_NE(service.err().find("[ERROR] \x1b[0mError sending funds to address " + kValidAddress +
                               ": wallet locked\n"),
            std::string::npos)
      << service.err();

  // The program does not exist, so the run fails before any wallet starts and no funds can have
  // moved.
  Service missing({{{"QUENBY_WALLET_PROGRAM", "/nonexistent/grin-wallet"}}, {}, true});
  const HttpReply reply = http(missing.port(), post_send(true));
  EXPECT_EQ(reply.body, "{\"message\":\"Error: Failed to execute command: No such file or directory\"}");
  EXPECT_NE(missing.app_log().find("[ERROR] Failed to execute command: No such file or directory\n"),
            std::string::npos);
  // Nothing was recorded: the next try runs the wallet again.
  EXPECT_EQ(http(missing.port(), post_send(false)).body, reply.body);
}

TEST(Wallet, ARunEndedByTheTimeLimitCountsAgainstTheRequester) {
  // The one-second limit is far below the 30-second sleeps, so neither process can end by itself
  // before the limit strikes.
  Service service({{{"QUENBY_WALLET_TIMEOUT_SECS", "1"}}, {}, true});
  // With a descendant in a session of its own, out of reach of the group kill.
  service.set_wallet("exec", "setsid sh -c 'echo $$ > \"$FAKE_WALLET_DIR/detached\"; exec sleep 30' & exec sleep 30");
  EXPECT_EQ(http(service.port(), post_send(false)).body,
            "{\"message\":\"Error: wallet did not finish within 1 seconds\"}");
  EXPECT_NE(service.app_log().find("[ERROR] Error sending funds to address " + kValidAddress +
                                   ": wallet did not finish within 1 seconds\n"),
            std::string::npos)
      << service.app_log();
  // The killed wallet may have sent: the requester waits for the day.
  EXPECT_EQ(http(service.port(), post_send(true)).body, kTooOften);
  // The retry came over HTTP/2 after a first try over HTTP/1.1: the requester is the same on both,
  // and its refusal started no wallet.
  EXPECT_EQ(service.wallet_runs(), 1);
  // The inner shell writes its own process ID and then becomes sleep through exec, which keeps the
  // ID, so this number names the sleeping descendant.
  const std::string detached = read_file(service.wallet_dir() + "/detached");
  // Must stop the test here, as std::stoi throws on an empty string.
  ASSERT_FALSE(detached.empty()) << "the descendant did not start";
  // Five seconds is well short of what remains of the 30-second sleep, so an end within it means
  // the process was killed.
  EXPECT_TRUE(process_ends_within(std::stoi(detached), 5s)) << "the wallet's descendant outlived its time limit";
}

}  // namespace
}  // namespace quenby::test
