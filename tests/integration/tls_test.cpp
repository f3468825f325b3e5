#include <gtest/gtest.h>

#include "integration/service_fixture.h"
#include "integration/tls_client.h"
#include "support/test_support.h"

namespace quenby::test {
namespace {

std::string s_client(int port, const std::string& options) {
  // The pause lets the TLS 1.3 tickets arrive before the client hangs up.
  return run_command("(sleep 1; echo) | timeout 20 openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                     " -servername localhost " + options)
      .second;
}

TEST(Tls, SpeaksOnlyTls12And13AndOffersH2First) {
  Service service;
  const std::string tls13 = s_client(service.port(), "-tls1_3 -alpn http/1.1,h2");
  EXPECT_NE(tls13.find("New, TLSv1.3, Cipher is"), std::string::npos) << tls13;
  EXPECT_NE(tls13.find("ALPN protocol: h2"), std::string::npos);
  EXPECT_EQ(tls13.find("Acceptable client certificate CA names"), std::string::npos) << "no client certificates";

  const std::string tls12 = s_client(service.port(), "-tls1_2 -cipher ECDHE-ECDSA-CHACHA20-POLY1305");
  EXPECT_NE(tls12.find("New, TLSv1.2, Cipher is ECDHE-ECDSA-CHACHA20-POLY1305"), std::string::npos) << tls12;

  const std::string tls11 = s_client(service.port(), "-tls1_1 -cipher DEFAULT@SECLEVEL=0");
  EXPECT_EQ(tls11.find(", TLSv1.1, Cipher is"), std::string::npos) << tls11;
  EXPECT_NE(tls11.find("Cipher is (NONE)"), std::string::npos) << tls11;
  EXPECT_EQ(service.app_log().find("[WARN]"), std::string::npos) << "a failed handshake is not logged";
  EXPECT_EQ(service.err(), "");
}

TEST(Tls, SessionsResumeFromTheServerCache) {
  Service service;
  for (const char* version : {"-tls1_2", "-tls1_3"}) {
    const std::string session = make_temp_dir() + "/session";
    s_client(service.port(), std::string(version) + " -sess_out " + session);
    s_client(service.port(), std::string(version));  // another client in between changes nothing
    const std::string resumed = s_client(service.port(), std::string(version) + " -sess_in " + session);
    EXPECT_NE(resumed.find("Reused, "), std::string::npos) << version << "\n" << resumed;
  }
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
