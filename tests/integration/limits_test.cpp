/*
 * Drives a live service over TLS and raw TCP to check how it treats heads it can't parse, several
 * requests on one connection, HTTP/2 without matching ALPN, silent peers and a long wallet queue.
 * Each test starts its own Service and connects to its port, so wallet runs and captured output
 * belong to that test alone. Most tests write hand-built bytes through TlsClient, since an
 * ordinary HTTP client would not send such requests; the queue test uses the http helper from
 * several threads.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "integration/service_fixture.h"
#include "integration/tls_client.h"

namespace quenby::test {
namespace {

using namespace std::chrono_literals;

const std::string kText = "text/plain; charset=utf-8";

TEST(Limits, UnparsableHeadsGetAnEmptyReplyAndTheConnectionCloses) {
  Service service;
  // Sendable but for its head: a valid address, which would run the wallet.
  const std::string body = address_body();
  // Holds the headers and body that follow the request line and Host. The last four cases differ
  // only in that prefix: no Host, the same Host twice, two Hosts under HTTP/1.0, and a Host with a
  // space.
  const std::string send = "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\n\r\n" + body;
  // One raw request and the start of the expected reply. Where target and header are both 9000
  // bytes long, 414 is expected, so the target's length is judged ahead of the head's total size.
  struct Case {
    std::string head;
    std::string status_line;
  } cases[] = {
      {"GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 414 "},
      {"GET /" + std::string(20000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 414 "},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(17000, 'b') + "\r\n\r\n", "HTTP/1.1 431 "},
      {"GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nX-Big: " + std::string(9000, 'b') + "\r\n\r\n",
       "HTTP/1.1 414 "},
      {"THIS IS NOT HTTP\r\n\r\n", "HTTP/1.1 400 "},
      {"POST /send HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999999\r\n\r\n", "HTTP/1.1 400 "},
      {"POST /send HTTP/1.1\r\n" + send, "HTTP/1.1 400 "},
      {"POST /send HTTP/1.1\r\nHost: x\r\nHost: x\r\n" + send, "HTTP/1.1 400 "},
      {"POST /send HTTP/1.0\r\nHost: x\r\nHost: y\r\n" + send, "HTTP/1.1 400 "},
      {"POST /send HTTP/1.1\r\nHost: x y\r\n" + send, "HTTP/1.1 400 "},
  };
  for (auto& c : cases) {
    // A new connection per case, because the service closes it after such a reply.
    TlsClient client(service.port());
    ASSERT_TRUE(client.connected());
    client.send(c.head);
    const std::string reply = client.read_until_close();
    EXPECT_TRUE(reply.starts_with(c.status_line)) << c.head.substr(0, 40) << " got " << reply.substr(0, 80);
    EXPECT_NE(reply.find("content-length: 0\r\n"), std::string::npos) << reply;
    EXPECT_NE(reply.find("connection: close\r\n"), std::string::npos) << reply;
    EXPECT_TRUE(reply.ends_with("\r\n\r\n")) << "no body: " << reply;
  }
  // The status alone would not show that the valid body went unused; the run count does.
  EXPECT_EQ(service.wallet_runs(), 0);
  EXPECT_NE(service.out().find("[WARN] \x1b[0mcontent-length bigger than maximum: 99999999999999999999999 > "
                               "18446744073709551613\n"),
            std::string::npos)
      << service.out();
}

TEST(Limits, KeepAliveAnswersInOrderAndChunkedAndExpectContinueBodiesAreRead) {
  Service service;
  TlsClient client(service.port());
  const std::string body = "{\"address\":\"grin1short\"}";
  // Three requests go out in one write. Chunk sizes are hexadecimal: the body has 24 bytes, 5 go
  // in the first chunk and the other 19 in the second, hence 13. Changing the body means changing
  // that size. The last request asks for close, which lets read_until_close finish.
  client.send("POST /send HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\n\r\n" + body +
              "POST /send HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n{\"add\r\n13\r\n" +
              body.substr(5) + "\r\n0\r\n\r\n" +
              "GET /nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const std::string replies = client.read_until_close();
  const std::string invalid = "{\"message\":\"Invalid: Must start with 'grin1' and be a valid 62 character address\"}";
  const auto first = replies.find(invalid);
  ASSERT_NE(first, std::string::npos) << replies;
  const auto second = replies.find(invalid, first + 1);
  ASSERT_NE(second, std::string::npos) << replies;
  // Searching from the second match proves the order: the 405 must come after both address
  // replies.
  EXPECT_NE(replies.find("HTTP/1.1 405 ", second), std::string::npos) << replies;

  TlsClient expecting(service.port());
  expecting.send("POST /send HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\n\r\n");
  // The interim reply is exactly 25 bytes long, blank line included.
  EXPECT_TRUE(expecting.read_some(25).starts_with("HTTP/1.1 100 Continue\r\n\r\n"));
  expecting.send(body);
  EXPECT_NE(expecting.read_some(200).find(invalid), std::string::npos);

  TlsClient refused(service.port());
  refused.send("POST /send HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Type: text/plain\r\n"
               "Content-Length: 5\r\n\r\n");
  EXPECT_TRUE(refused.read_until_close().starts_with("HTTP/1.1 415 ")) << "refused without asking for the body";
}

TEST(Limits, Http2PrefaceIsServedEvenAfterAlpnChoseHttp1) {
  Service service;
  TlsClient client(service.port(), "http/1.1");
  ASSERT_TRUE(client.connected());
  EXPECT_EQ(client.negotiated_alpn(), "http/1.1");
  // The explicit length 9 keeps the NUL bytes, which would otherwise end the string at once. They
  // form an empty SETTINGS frame: three length bytes, type 4, flags and a four-byte stream id. The
  // type is therefore at index 3 of the reply too.
  client.send(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\x04\0\0\0\0\0", 9));
  const std::string frames = client.read_some(9);
  ASSERT_GE(frames.size(), 9u);
  EXPECT_EQ(frames[3], '\x04') << "the server's first frame is its SETTINGS";
}

TEST(Limits, SilentConnectionsAreClosedAfterTheFirstRequestLimit) {
  // Must match the first_request value below, which is in milliseconds.
  constexpr auto kLimit = 2s;
  Service::Options options;
  options.short_limits = {"first_request=2000"};
  Service service(options);
  // Taken before either connection opens, so the measured time can't come out shorter than the
  // time the service held them.
  const auto opened = std::chrono::steady_clock::now();
  const UniqueFd silent_tcp = connect_tcp(service.port());
  TlsClient silent_tls(service.port());
  ASSERT_TRUE(silent_tls.connected());
  // Both are closed by the first request's limit (shortened here), not
  // before it; other clients are served meanwhile.
  EXPECT_EQ(http(service.port(), preflight()).status, 200);
  EXPECT_TRUE(silent_tls.closed_within(10s));
  EXPECT_GE(std::chrono::steady_clock::now() - opened, kLimit);
  char byte;
  // Zero is end of stream, so an orderly close; a reset would give -1.
  EXPECT_EQ(::read(silent_tcp.get(), &byte, 1), 0);
}

TEST(ConcurrentLoad, QueuedSendsCostNoConnectionThreads) {
  Service service;
  service.set_wallet("sleep", "0.5");
  // More waiting requests than the runtime has threads, each its own requester.
  const int queued = static_cast<int>(std::thread::hardware_concurrency()) + 4;
  // Declared after the service, so if an assertion returns early these futures are destroyed
  // first, and their destructors wait for the requests still using it.
  std::vector<std::future<HttpReply>> waiting;
  for (int i = 0; i < queued; ++i) {
    waiting.push_back(std::async(std::launch::async, [&, i] {
      HttpRequest request;
      request.body = address_body();
      // Distinct source addresses keep the requests from being rate limited as one requester.
      request.source_ip = "127.0.1." + std::to_string(i + 1);
      return http(service.port(), request);
    }));
  }
  // The first wallet run has begun: the others queue behind it.
  ASSERT_TRUE(service.wallet_runs_reach(1, 15s)) << "no wallet run began";
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(http(service.port(), preflight()).status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s) << "a preflight waited behind the wallet queue";
  for (auto& reply : waiting) EXPECT_EQ(reply.get().status, 200);
  // A refused send can also answer 200, so only this count shows that each request reached the
  // wallet.
  EXPECT_EQ(service.wallet_runs(), queued);
}

}  // namespace
}  // namespace quenby::test
