#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "integration/service_fixture.h"
#include "integration/tls_client.h"
#include "support/test_support.h"

namespace quenby::test {
namespace {

// A handshake by the openssl tool, which hangs up once its input has ended.
std::string s_client(int port, const std::string& options) {
  return run_command("echo | timeout 20 openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                     " -servername localhost " + options)
      .second;
}

TEST(Tls, SpeaksOnlyTls12And13AndOffersH2First) {
  Service service;
  const struct {
    const char* options;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  } cases[] = {
      {"-tls1_3 -alpn http/1.1,h2",
       {"New, TLSv1.3, Cipher is", "ALPN protocol: h2"},
       {"Acceptable client certificate CA names"}},  // no client certificates
      {"-tls1_2 -cipher ECDHE-ECDSA-CHACHA20-POLY1305", {"New, TLSv1.2, Cipher is ECDHE-ECDSA-CHACHA20-POLY1305"}, {}},
      {"-tls1_1 -cipher DEFAULT@SECLEVEL=0", {"Cipher is (NONE)"}, {", TLSv1.1, Cipher is"}},
  };
  for (const auto& c : cases) {
    const std::string output = s_client(service.port(), c.options);
    for (const auto& text : c.present) EXPECT_NE(output.find(text), std::string::npos) << c.options << "\n" << output;
    for (const auto& text : c.absent) EXPECT_EQ(output.find(text), std::string::npos) << c.options << "\n" << output;
  }
  EXPECT_EQ(service.app_log().find("[WARN]"), std::string::npos) << "a failed handshake is not logged";
  EXPECT_EQ(service.err(), "");
}

// The client reads its reply and our close_notify, then neither answers nor
// hangs up; a connection with nothing left to read is closed all the same.
TEST(Tls, AFinishedConnectionClosesWithoutWaitingForTheClientsGoodbye) {
  Service service;
  TlsClient client(service.port());
  ASSERT_TRUE(client.connected());
  client.send("GET /send HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(client.read_until_close().starts_with("HTTP/1.1 405 "));
  EXPECT_TRUE(client.tcp_closed_within(std::chrono::seconds(1)));
}

}  // namespace
}  // namespace quenby::test
