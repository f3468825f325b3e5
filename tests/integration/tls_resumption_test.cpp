#include <gtest/gtest.h>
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

// How a first connection ends before the client tries to resume its session.
enum class Ending {
  ClientClosesAtOnce,
  AnotherClientInBetween,  // closes at once, then a client without a session comes and goes
  ClientClosesAfterRequests,
  FirstRequestLimit,
  IdleLimit,
  Http2AlpnAlone,
  Http2Goaway,
  BodyTooLarge,
  HeadTooLarge,
  GarbageRecord,
};

struct EndingCase {
  const char* name;
  Ending ending;
  bool resumable;
  // The limit the ending waits for, shortened so that the service closes the
  // connection well within the 10 s the test waits.
  const char* short_limit = nullptr;
};

const EndingCase kEndings[] = {
    {"ClientClosesAtOnce", Ending::ClientClosesAtOnce, true},
    {"AnotherClientInBetween", Ending::AnotherClientInBetween, true},
    {"ClientClosesAfterRequests", Ending::ClientClosesAfterRequests, true},
    // Room for the handshake, which counts against it.
    {"FirstRequestLimit", Ending::FirstRequestLimit, true, "first_request=3000"},
    {"IdleLimit", Ending::IdleLimit, true, "http1.idle=1000"},
    {"Http2AlpnAlone", Ending::Http2AlpnAlone, true},
    {"Http2Goaway", Ending::Http2Goaway, true},
    {"BodyTooLarge", Ending::BodyTooLarge, true},
    {"HeadTooLarge", Ending::HeadTooLarge, true},
    {"GarbageRecord", Ending::GarbageRecord, false},
};

struct VersionCase {
  const char* name;
  int version;
};

const VersionCase kVersions[] = {{"Tls12SessionId", TLS1_2_VERSION}, {"Tls13Ticket", TLS1_3_VERSION}};

// A client connection that keeps the last session the service gave it.
class Client {
 public:
  Client(int port, int version, SSL_SESSION* resume, const char* alpn = nullptr) {
    context_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(context_, version);
    SSL_CTX_set_max_proto_version(context_, version);
    SSL_CTX_set_options(context_, SSL_OP_NO_TICKET);
    // A read that takes in a ticket returns, rather than waiting on for data.
    SSL_CTX_clear_mode(context_, SSL_MODE_AUTO_RETRY);
    SSL_CTX_set_session_cache_mode(context_, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(context_, &Client::on_new_session);
    fd_ = connect_tcp(port);
    if (!fd_) return;
    ssl_ = SSL_new(context_);
    SSL_set_app_data(ssl_, this);
    SSL_set_fd(ssl_, fd_.get());
    SSL_set_tlsext_host_name(ssl_, "localhost");
    if (alpn != nullptr) {
      std::string wire(1, static_cast<char>(std::char_traits<char>::length(alpn)));
      wire += alpn;
      SSL_set_alpn_protos(ssl_, reinterpret_cast<const unsigned char*>(wire.data()),
                          static_cast<unsigned>(wire.size()));
    }
    if (resume != nullptr) SSL_set_session(ssl_, resume);
    connected_ = SSL_connect(ssl_) == 1;
  }
  ~Client() {
    if (session_ != nullptr) SSL_SESSION_free(session_);
    if (ssl_ != nullptr) SSL_free(ssl_);
    SSL_CTX_free(context_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  bool reused() const { return SSL_session_reused(ssl_) == 1; }
  int fd() const { return fd_.get(); }
  SSL_SESSION* session() const { return session_; }

  bool send(const std::string& bytes) {
    return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
  }

  // Reads (and so takes in any session ticket) until done() or the limit.
  template <class Done>
  bool read_until(Done done, std::chrono::milliseconds limit) {
    const auto give_up = Clock::now() + limit;
    while (!done()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - Clock::now());
      if (left.count() <= 0) return false;
      if (SSL_pending(ssl_) == 0) {
        pollfd p{fd_.get(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      }
      if (tls_ended_) {
        char buffer[4096];
        const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
        if (n <= 0) closed_ = true;
        continue;
      }
      char buffer[16384];
      const int got = SSL_read(ssl_, buffer, sizeof buffer);
      if (got > 0) {
        received_.append(buffer, static_cast<std::size_t>(got));
      } else if (SSL_get_error(ssl_, got) != SSL_ERROR_WANT_READ) {
        tls_ended_ = true;
      }
    }
    return true;
  }

  bool wait_for_session(std::chrono::milliseconds limit) {
    return read_until([&] { return session_ != nullptr || tls_ended_; }, limit) && session_ != nullptr;
  }
  bool wait_for_reply(std::chrono::milliseconds limit) {
    return read_until([&] { return received_.find("\r\n\r\n") != std::string::npos || tls_ended_; }, limit) &&
           received_.starts_with("HTTP/1.1 ");
  }
  // True once the service has closed the TCP connection: it has freed the
  // connection's TLS state by then.
  bool wait_for_close(std::chrono::milliseconds limit) {
    return read_until([&] { return closed_; }, limit);
  }

  void say_goodbye() { SSL_shutdown(ssl_); }

 private:
  static int on_new_session(SSL* ssl, SSL_SESSION* session) {
    // A copy: OpenSSL marks the connection's own session unusable when the
    // connection ends without our close_notify or with an error.
    auto* self = static_cast<Client*>(SSL_get_app_data(ssl));
    if (self->session_ != nullptr) SSL_SESSION_free(self->session_);
    self->session_ = SSL_SESSION_dup(session);  // the last one given, which the service's connection holds
    return 0;
  }

  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  UniqueFd fd_;
  bool connected_ = false;
  bool tls_ended_ = false;
  bool closed_ = false;
  std::string received_;
  SSL_SESSION* session_ = nullptr;
};

// Ends the first connection the way the case says and waits until the service closed it.
void end_connection(Client& client, Ending ending) {
  const std::string request = "GET /send HTTP/1.1\r\nHost: x\r\n\r\n";
  switch (ending) {
    case Ending::ClientClosesAtOnce:
    case Ending::AnotherClientInBetween:
    case Ending::Http2AlpnAlone:
      client.say_goodbye();
      break;
    case Ending::ClientClosesAfterRequests:
      ASSERT_TRUE(client.send(request));
      ASSERT_TRUE(client.wait_for_reply(10s));
      client.say_goodbye();
      break;
    case Ending::FirstRequestLimit:
      break;
    case Ending::IdleLimit:
      ASSERT_TRUE(client.send(request));
      ASSERT_TRUE(client.wait_for_reply(10s));
      break;
    case Ending::Http2Goaway: {
      const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
      const std::string settings("\0\0\0\x04\0\0\0\0\0", 9);
      const std::string goaway("\0\0\x08\x07\0\0\0\0\0" "\0\0\0\0" "\0\0\0\0", 17);
      ASSERT_TRUE(client.send(preface + settings + goaway));
      client.say_goodbye();
      break;
    }
    case Ending::BodyTooLarge:
      ASSERT_TRUE(client.send("POST /send HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                              "Content-Length: 1073741824\r\n\r\n"));
      break;
    case Ending::HeadTooLarge:
      ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(17000, 'b') + "\r\n\r\n"));
      break;
    case Ending::GarbageRecord: {
      // An application data record that no key decrypts.
      const std::string record = std::string("\x17\x03\x03\x00\x20", 5) + std::string(32, 'x');
      ASSERT_EQ(::send(client.fd(), record.data(), record.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(record.size()));
      break;
    }
  }
  ASSERT_TRUE(client.wait_for_close(10s)) << "the service did not close the connection";
}

void PrintTo(const EndingCase& c, std::ostream* out) { *out << c.name; }
void PrintTo(const VersionCase& c, std::ostream* out) { *out << c.name; }

class SessionResumption : public ::testing::TestWithParam<std::tuple<EndingCase, VersionCase>> {};

TEST_P(SessionResumption, FollowsHowTheLastConnectionEnded) {
  const auto& [ending, version] = GetParam();
  Service::Options options;
  if (ending.short_limit != nullptr) options.short_limits = {ending.short_limit};
  Service service(options);
  const bool http2 = ending.ending == Ending::Http2AlpnAlone || ending.ending == Ending::Http2Goaway;
  const char* alpn = http2 ? "h2" : "http/1.1";
  SSL_SESSION* session = nullptr;
  {
    Client first(service.port(), version.version, nullptr, alpn);
    ASSERT_TRUE(first.connected());
    ASSERT_TRUE(first.wait_for_session(5s));
    end_connection(first, ending.ending);
    if (HasFatalFailure()) return;
    session = first.session();
    SSL_SESSION_up_ref(session);
  }
  if (ending.ending == Ending::AnotherClientInBetween) {
    Client other(service.port(), version.version, nullptr, alpn);
    EXPECT_TRUE(other.connected());
    EXPECT_TRUE(other.wait_for_session(5s));
    other.say_goodbye();
    EXPECT_TRUE(other.wait_for_close(10s));
  }
  Client second(service.port(), version.version, session, alpn);
  SSL_SESSION_free(session);
  ASSERT_TRUE(second.connected());
  EXPECT_EQ(second.reused(), ending.resumable);
}

INSTANTIATE_TEST_SUITE_P(Endings, SessionResumption,
                         ::testing::Combine(::testing::ValuesIn(kEndings), ::testing::ValuesIn(kVersions)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

// Each of the service's I/O threads takes connections as they come, so a run
// of them lands on several threads: each resumes the session the one before
// it was given, whichever thread made it. A TLS 1.2 session serves the whole
// run; a TLS 1.3 ticket serves once, and each connection is given new ones.
class ResumptionAcrossThreads : public ::testing::TestWithParam<VersionCase> {};

TEST_P(ResumptionAcrossThreads, EveryConnectionOfARunResumes) {
  Service::Options options;
  options.cpus = 4;
  Service service(options);
  const int version = GetParam().version;
  SSL_SESSION* session = nullptr;
  {
    Client first(service.port(), version, nullptr);
    ASSERT_TRUE(first.connected());
    ASSERT_TRUE(first.wait_for_session(5s));
    first.say_goodbye();
    ASSERT_TRUE(first.wait_for_close(10s));
    session = first.session();
    SSL_SESSION_up_ref(session);
  }
  constexpr int kRun = 16;
  int resumed = 0;
  for (int i = 0; i < kRun; ++i) {
    Client next(service.port(), version, session);
    if (!next.connected()) break;
    if (next.reused()) ++resumed;
    if (version == TLS1_3_VERSION && !next.wait_for_session(5s)) break;
    // Closed cleanly, or the service would drop the session it resumed.
    next.say_goodbye();
    if (!next.wait_for_close(10s)) break;
    if (next.session() != nullptr) {
      SSL_SESSION_free(session);
      session = next.session();
      SSL_SESSION_up_ref(session);
    }
  }
  SSL_SESSION_free(session);
  EXPECT_EQ(resumed, kRun);
}

INSTANTIATE_TEST_SUITE_P(Versions, ResumptionAcrossThreads, ::testing::ValuesIn(kVersions),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quenby::test
