#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "integration/service_fixture.h"
#include "integration/tls_client.h"

namespace quenby::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Every refusal the head decides is sent while the announced body has not
// come, and a client waiting for 100 Continue gets no 100.
TEST(Http1Bounds, RefusalsDecidedByTheHeadGoOutBeforeTheBody) {
  Service service;
  const std::string origin = std::string("Origin: ") + kAllowedOrigin + "\r\n";
  struct Case {
    std::string head;
    std::string status_line;
  } cases[] = {
      {"POST /send HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\nContent-Length: 60000\r\n\r\n",
       "HTTP/1.1 415 "},
      {"POST /other HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 60000\r\n\r\n",
       "HTTP/1.1 404 "},
      {"PUT /send HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 60000\r\n\r\n",
       "HTTP/1.1 405 "},
      {"POST /send HTTP/1.1\r\nHost: x\r\nOrigin: https://elsewhere.example\r\nContent-Type: application/json\r\n"
       "Content-Length: 60000\r\n\r\n",
       "HTTP/1.1 403 "},
      {"POST /send HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 70000\r\n\r\n",
       "HTTP/1.1 413 "},
      {"POST /send HTTP/1.1\r\nHost: x\r\n" + origin +
           "Content-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n",
       "HTTP/1.1 415 "},
      {"POST /send HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Type: text/plain\r\n"
       "Content-Length: 60000\r\n\r\n",
       "HTTP/1.1 415 "},
  };
  for (const auto& c : cases) {
    TlsClient client(service.port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(c.head));
    const std::string reply = client.read_some(c.status_line.size(), 5s);
    EXPECT_EQ(reply.substr(0, c.status_line.size()), c.status_line) << c.head;
  }
}

// After an early refusal the body is still skipped, and the next request on
// the connection is served.
TEST(Http1Bounds, TheRefusedBodyIsSkippedAndTheConnectionServesTheNextRequest) {
  Service service;
  TlsClient client(service.port());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send("POST /send HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\nContent-Length: 5000\r\n\r\n"));
  const std::string refusal = client.read_some(13, 5s);
  ASSERT_TRUE(refusal.starts_with("HTTP/1.1 415 ")) << refusal;
  ASSERT_TRUE(client.send(std::string(5000, 'a') + "GET /send HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  const std::string rest = refusal + client.read_until_close();
  const auto next = rest.find("HTTP/1.1 405 ");
  ASSERT_NE(next, std::string::npos) << rest;
  EXPECT_EQ(rest.substr(0, next).find("connection: close"), std::string::npos) << "the refusal keeps it open: " << rest;
}

// Sends the head, then the endless part piece by piece until the service
// answers; the answer must come before a mebibyte has gone.
std::string reply_to_endless(int port, const std::string& head, const std::string& piece) {
  TlsClient client(port);
  if (!client.connected() || !client.send(head)) return "not connected";
  std::string reply;
  for (std::size_t sent = 0; sent < 1024 * 1024 && reply.empty(); sent += piece.size()) {
    if (!client.send(piece)) break;
    reply = client.read_some(1, 0ms);
  }
  reply += client.read_some(13, 5s);
  if (!client.tcp_closed_within(10s)) reply += " (connection left open)";
  return reply;
}

TEST(Http1Bounds, ChunkLinesAndTrailersCountAgainstTheLimits) {
  Service service;
  const std::string head = "POST /send HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                           "Transfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string start;
    std::string piece;
  } cases[] = {
      {"one endless chunk extension", "1;a=", std::string(16 * 1024, 'b')},
      {"one endless chunk-size line", "", std::string(16 * 1024, '0')},
      {"endless trailers", "0\r\n", "X-Trailer: " + std::string(1000, 't') + "\r\n"},
      {"small chunks with large extensions", "", "1;e=" + std::string(2000, 'e') + "\r\na\r\n"},
  };
  const long resident_before = service.resident_kib();
  for (const auto& c : cases) {
    const std::string reply = reply_to_endless(service.port(), head + c.start, c.piece);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 413 ")) << c.name << ": " << reply.substr(0, 80);
    EXPECT_EQ(reply.find("(connection left open)"), std::string::npos) << c.name;
  }
  EXPECT_LT(service.resident_kib() - resident_before, 16 * 1024) << "memory stays bounded";
}

// A Transfer-Encoding that does not end in chunked leaves the body's length
// unknown: refused, and nothing after the head is taken for a request.
TEST(Http1Bounds, ATransferEncodingNotEndingInChunkedIsRefusedAndCloses) {
  Service service;
  struct Case {
    std::string fields;
    std::string status_line;
  } cases[] = {
      {"Transfer-Encoding: gzip\r\n", "HTTP/1.1 400 "},
      {"Transfer-Encoding: chunked, gzip\r\n", "HTTP/1.1 400 "},
      {"Transfer-Encoding: identity\r\n", "HTTP/1.1 400 "},
  };
  for (const auto& c : cases) {
    TlsClient client(service.port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send("POST /send HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" + c.fields +
                            "\r\nGET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n"));
    const std::string reply = client.read_until_close(10s);
    EXPECT_TRUE(reply.starts_with(c.status_line)) << c.fields << reply.substr(0, 80);
    EXPECT_EQ(reply.find("HTTP/1.1", 1), std::string::npos) << "one reply only: " << reply;
    EXPECT_TRUE(client.tcp_closed_within(10s)) << c.fields;
  }
  // Codings split over two fields still end in chunked: the body is read as
  // it is with chunked alone.
  auto reply_to = [&](const std::string& fields) {
    TlsClient client(service.port());
    client.send("POST /send HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" + fields +
                "Connection: close\r\n\r\n2\r\n{}\r\n0\r\n\r\n");
    const std::string reply = client.read_until_close(10s);
    return reply.substr(0, reply.find("\r\n")) + reply.substr(reply.find("\r\n\r\n"));
  };
  EXPECT_EQ(reply_to("Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n"),
            reply_to("Transfer-Encoding: chunked\r\n"));
}

// A TLS client on a socket with a small receive buffer, which never reads
// once it has started sending.
class NeverReadingClient {
 public:
  explicit NeverReadingClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    context_ = SSL_CTX_new(TLS_client_method());
    ssl_ = SSL_new(context_);
    SSL_set_fd(ssl_, fd_);
    SSL_set_tlsext_host_name(ssl_, "localhost");
    connected_ = SSL_connect(ssl_) == 1;
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  }
  ~NeverReadingClient() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (context_ != nullptr) SSL_CTX_free(context_);
    if (fd_ >= 0) ::close(fd_);
  }
  NeverReadingClient(const NeverReadingClient&) = delete;
  NeverReadingClient& operator=(const NeverReadingClient&) = delete;

  bool connected() const { return connected_; }

  enum class Sent { All, Stuck, Closed };
  // Sends bytes, waiting at most limit for the socket to take them.
  Sent send(const std::string& bytes, std::chrono::milliseconds limit) {
    const auto give_up = Clock::now() + limit;
    for (;;) {
      const int n = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
      if (n > 0) return Sent::All;
      if (SSL_get_error(ssl_, n) != SSL_ERROR_WANT_WRITE) return Sent::Closed;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - Clock::now());
      if (left.count() <= 0) return Sent::Stuck;
      pollfd p{fd_, POLLOUT, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
      if ((p.revents & (POLLERR | POLLHUP)) != 0) return Sent::Closed;
    }
  }

 private:
  int fd_ = -1;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  bool connected_ = false;
};

// Served once, the client pipelines valid requests and never reads: the
// replies' writes block, and the idle limit (60 s) still ends the connection.
TEST(Http1Bounds, AClientThatNeverReadsItsRepliesIsCutOffAtTheIdleLimit) {
  Service service;
  NeverReadingClient client(service.port());
  ASSERT_TRUE(client.connected());
  const std::string body = address_body();
  const std::string request = "POST /send HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  // The service stops reading once its replies no longer leave; from the
  // last bytes it took, the connection has its idle limit left at most.
  const auto give_up = Clock::now() + 140s;
  auto last_taken = Clock::now();
  NeverReadingClient::Sent sent = NeverReadingClient::Sent::All;
  while (sent != NeverReadingClient::Sent::Closed && Clock::now() < give_up) {
    sent = client.send(request, 1s);
    if (sent == NeverReadingClient::Sent::All) last_taken = Clock::now();
  }
  ASSERT_EQ(sent, NeverReadingClient::Sent::Closed) << "the connection was never cut";
  EXPECT_LT(Clock::now() - last_taken, 70s);
}

}  // namespace
}  // namespace quenby::test
