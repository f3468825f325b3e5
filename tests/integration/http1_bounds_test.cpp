#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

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

// Requests whose records come in one segment: the server's TLS reads them
// ahead together, and holds the later ones while it answers the first. A
// connection that waits between requests looks there before the socket.
TEST(Http1Bounds, RequestsThatArriveTogetherInRecordsOfTheirOwnAreEachAnswered) {
  Service service;
  const std::string get = "GET /send HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string last = "GET /send HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> records;
    std::size_t replies;
  } cases[] = {
      {"a request a record", {get, get, last}, 3},
      {"a request cut across two records", {get, get.substr(0, 9), get.substr(9), last}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsClient client(service.port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(get));
    ASSERT_TRUE(client.read_some(13).starts_with("HTTP/1.1 405 "));  // now between requests
    ASSERT_TRUE(client.send_records(c.records));
    const std::string replies = client.read_until_close();
    std::size_t seen = 0;
    for (auto at = replies.find("HTTP/1.1 405 "); at != std::string::npos; at = replies.find("HTTP/1.1 405 ", at + 1)) {
      ++seen;
    }
    EXPECT_EQ(seen, c.replies) << replies;
  }
}

// One reply cut off the front of bytes: the head through its blank line and
// the body its content-length announces, none when it answers a HEAD.
struct RawReply {
  std::string head;
  std::string length;  // the content-length field's value
  std::string body;
};

std::optional<RawReply> take_reply(std::string& bytes, bool answers_head) {
  const auto head_end = bytes.find("\r\n\r\n");
  if (head_end == std::string::npos) return std::nullopt;
  RawReply reply{bytes.substr(0, head_end + 4), {}, {}};
  const auto field = reply.head.find("\r\ncontent-length: ");
  if (field == std::string::npos) return std::nullopt;
  const auto value = field + 18;
  reply.length = reply.head.substr(value, reply.head.find("\r\n", value) - value);
  const std::size_t length = answers_head ? 0 : std::stoul(reply.length);
  if (bytes.size() < reply.head.size() + length) return std::nullopt;
  reply.body = bytes.substr(reply.head.size(), length);
  bytes.erase(0, reply.head.size() + length);
  return reply;
}

// A reply to HEAD has the fields, content-length included, of the same
// request's reply to GET, and no body: the next reply on the connection
// starts right after its blank line.
TEST(Http1Bounds, RepliesToHeadCarryTheLengthOfTheBodyButNotTheBody) {
  Service service;
  const std::string follow_up = "GET /send HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  struct Case {
    const char* name;
    std::string target;
    std::string fields;
    std::string body;  // sent after the head, and skipped
    std::string status_line;
  } cases[] = {
      {"method", "/send", "", "", "HTTP/1.1 405 "},
      {"method on another path", "/other?x=1", "", "", "HTTP/1.1 405 "},
      {"method, with a body", "/send", "Content-Type: application/json\r\nContent-Length: 5\r\n", "hello",
       "HTTP/1.1 405 "},
      {"foreign origin", "/send", "Origin: https://elsewhere.example\r\n", "", "HTTP/1.1 403 "},
      {"allowed origin", "/send", std::string("Origin: ") + kAllowedOrigin + "\r\n", "", "HTTP/1.1 405 "},
  };
  for (const auto& c : cases) {
    TlsClient twin(service.port());
    ASSERT_TRUE(twin.send("GET " + c.target + " HTTP/1.1\r\nHost: x\r\n" + c.fields + "Connection: close\r\n\r\n" +
                          c.body));
    std::string twin_bytes = twin.read_until_close();
    const auto as_get = take_reply(twin_bytes, false);
    ASSERT_TRUE(as_get) << c.name << ": " << twin_bytes;
    ASSERT_NE(as_get->length, "0") << c.name;

    TlsClient client(service.port());
    ASSERT_TRUE(client.send("HEAD " + c.target + " HTTP/1.1\r\nHost: x\r\n" + c.fields + "\r\n" + c.body + follow_up));
    std::string bytes = client.read_until_close();
    const auto as_head = take_reply(bytes, true);
    ASSERT_TRUE(as_head) << c.name << ": " << bytes;
    EXPECT_TRUE(as_head->head.starts_with(c.status_line)) << c.name << ": " << as_head->head;
    EXPECT_EQ(as_head->length, as_get->length) << c.name;
    EXPECT_EQ(as_head->head.find("connection: close"), std::string::npos) << c.name << ": kept open";
    const auto next = take_reply(bytes, false);
    ASSERT_TRUE(next) << c.name << ": " << bytes;
    EXPECT_TRUE(next->head.starts_with("HTTP/1.1 405 ")) << c.name << ": " << next->head;
    EXPECT_EQ(next->body, "HTTP method not allowed") << c.name;
    EXPECT_EQ(bytes, "") << c.name << ": nothing after the second reply";
  }

  // A refusal that closes the connection has no body after the fields either.
  TlsClient declared(service.port());
  ASSERT_TRUE(declared.send("HEAD /send HTTP/1.1\r\nHost: x\r\nContent-Length: 70000\r\n\r\n"));
  std::string bytes = declared.read_until_close();
  const auto too_large = take_reply(bytes, true);
  ASSERT_TRUE(too_large) << bytes;
  EXPECT_TRUE(too_large->head.starts_with("HTTP/1.1 413 ")) << too_large->head;
  EXPECT_NE(too_large->length, "0");
  EXPECT_EQ(bytes, "") << "no body";

  // curl reuses the connection for its second HEAD, and finds no excess bytes.
  const std::string url = "https://localhost:" + std::to_string(service.port()) + "/send";
  const std::string& ca = TestCertificate::get().certificate_path;
  const auto [status, output] =
      run_command("curl -sS -v -I --http1.1 --cacert '" + ca + "' '" + url + "' '" + url + "'");
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(output.find("Excess"), std::string::npos) << output;
  EXPECT_NE(output.find("Re-using existing connection"), std::string::npos) << output;
  std::size_t replies = 0;
  for (auto at = output.find("< HTTP/1.1 405 "); at != std::string::npos; at = output.find("< HTTP/1.1 405 ", at + 1)) {
    ++replies;
  }
  EXPECT_EQ(replies, 2u) << output;
}

// What the Host rule lets through reaches the handler: HTTP/1.0 may leave
// Host out, and an empty one stands for a target without an authority.
TEST(Http1Bounds, RequestsWithoutAHostReachTheHandlerOnlyWhereTheyMay) {
  Service service;
  const std::string body = "{\"address\":\"grin1short\"}";
  const std::string send = "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\nConnection: close\r\n\r\n" + body;
  struct Case {
    const char* name;
    std::string request;
    std::string status_line;
  } cases[] = {
      {"HTTP/1.0 without Host", "POST /send HTTP/1.0\r\n" + send, "HTTP/1.1 200 "},
      {"empty Host", "POST /send HTTP/1.1\r\nHost:\r\n" + send, "HTTP/1.1 200 "},
      {"HTTP/1.1 without Host", "POST /send HTTP/1.1\r\n" + send, "HTTP/1.1 400 "},
  };
  for (const auto& c : cases) {
    TlsClient client(service.port());
    ASSERT_TRUE(client.send(c.request));
    const std::string reply = client.read_until_close();
    EXPECT_TRUE(reply.starts_with(c.status_line)) << c.name << ": " << reply.substr(0, 80);
  }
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
    fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int small = 4096;
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    context_ = SSL_CTX_new(TLS_client_method());
    ssl_ = SSL_new(context_);
    SSL_set_fd(ssl_, fd_.get());
    SSL_set_tlsext_host_name(ssl_, "localhost");
    connected_ = SSL_connect(ssl_) == 1;
    ::fcntl(fd_.get(), F_SETFL, ::fcntl(fd_.get(), F_GETFL) | O_NONBLOCK);
  }
  ~NeverReadingClient() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (context_ != nullptr) SSL_CTX_free(context_);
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
      pollfd p{fd_.get(), POLLOUT, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
      if ((p.revents & (POLLERR | POLLHUP)) != 0) return Sent::Closed;
    }
  }

 private:
  UniqueFd fd_;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  bool connected_ = false;
};

// Served once, the client pipelines valid requests and never reads: the
// replies' writes block, and the idle limit (shortened here to 2 s) still
// ends the connection. Not before: every request restarts the limit, and
// the first came when the connection did. Nor much after the last bytes the
// service took, from which the connection has the limit left at most.
TEST(Http1Bounds, AClientThatNeverReadsItsRepliesIsCutOffAtTheIdleLimit) {
  constexpr auto kIdle = 2s;
  Service::Options options;
  options.short_limits = {"http1.idle=2000"};
  Service service(options);
  NeverReadingClient client(service.port());
  ASSERT_TRUE(client.connected());
  const auto connected = Clock::now();
  const std::string body = address_body();
  const std::string request = "POST /send HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  // Well short of the production limit of 60 s: only the shortened one can end it in time.
  const auto give_up = Clock::now() + 30s;
  auto last_taken = Clock::now();
  NeverReadingClient::Sent sent = NeverReadingClient::Sent::All;
  while (sent != NeverReadingClient::Sent::Closed && Clock::now() < give_up) {
    sent = client.send(request, 1s);
    if (sent == NeverReadingClient::Sent::All) last_taken = Clock::now();
  }
  ASSERT_EQ(sent, NeverReadingClient::Sent::Closed) << "the connection was never cut";
  EXPECT_GE(Clock::now() - connected, kIdle);
  EXPECT_LT(Clock::now() - last_taken, kIdle + 10s);
}

}  // namespace
}  // namespace quenby::test
