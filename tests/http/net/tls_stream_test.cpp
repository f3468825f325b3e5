#include "http/net/tls_stream.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <chrono>
#include <csignal>
#include <memory>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "http/net/test_certificate.h"

namespace quenby {
namespace {

using namespace std::chrono_literals;
using boost::system::error_code;

struct SslCtxDelete {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
struct SslDelete {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// A TlsStream on one end of a loopback connection, after the handshake,
// and a blocking OpenSSL client on the other.
class TlsStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_context_.reset(SSL_CTX_new(TLS_server_method()));
    client_context_.reset(SSL_CTX_new(TLS_client_method()));
    ASSERT_TRUE(server_context_ && client_context_);
    test::use_fresh_certificate(server_context_.get());
    configure_server(server_context_.get());

    asio::ip::tcp::acceptor acceptor(io_, {asio::ip::make_address_v4("127.0.0.1"), 0});
    client_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    configure_socket(client_fd_);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(acceptor.local_endpoint().port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(client_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    TcpSocket accepted(io_.get_executor());
    acceptor.accept(accepted);
    configure_socket(accepted.native_handle());
    stream_ = std::make_unique<TlsStream>(std::move(accepted), server_context_.get());

    client_.reset(SSL_new(client_context_.get()));
    SSL_set_fd(client_.get(), client_fd_);
    bool client_done = false;
    std::thread client([&] { client_done = SSL_connect(client_.get()) == 1; });
    std::optional<error_code> handshake;
    stream_->async_handshake([&](error_code ec) { handshake = ec; });
    run_until([&] { return handshake.has_value(); });
    client.join();
    ASSERT_TRUE(client_done);
    ASSERT_EQ(handshake, error_code{});
  }

  // Hooks for a fixture that needs another server or other sockets.
  virtual void configure_server(SSL_CTX*) {}
  virtual void configure_socket(int) {}

  void TearDown() override {
    stream_.reset();
    client_.reset();
    if (client_fd_ >= 0) ::close(client_fd_);
  }

  template <class Done>
  void run_until(Done done, std::chrono::milliseconds limit = 5s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    io_.restart();
    while (!done() && std::chrono::steady_clock::now() < until) io_.run_one_for(10ms);
  }

  // The outcome of one async_read_some, or nothing if it did not complete in time.
  std::optional<std::pair<error_code, std::string>> read_some(std::size_t size, std::chrono::milliseconds limit) {
    std::string bytes(size, '\0');
    std::optional<std::pair<error_code, std::string>> result;
    stream_->async_read_some(asio::buffer(bytes), [&](error_code ec, std::size_t n) {
      result.emplace(ec, bytes.substr(0, n));
    });
    run_until([&] { return result.has_value(); }, limit);
    return result;
  }

  // "ping" from the client arrives whole, and "pong" goes back.
  void expect_ping_pong() {
    ASSERT_EQ(SSL_write(client_.get(), "ping", 4), 4);
    const auto read = read_some(64, 5s);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->first, error_code{});
    EXPECT_EQ(read->second, "ping");

    std::optional<error_code> wrote;
    stream_->async_write_some(asio::buffer(std::string_view("pong")), [&](error_code ec, std::size_t n) {
      wrote = ec;
      EXPECT_EQ(n, 4u);
    });
    run_until([&] { return wrote.has_value(); });
    EXPECT_EQ(wrote, error_code{});
    char reply[8] = {};
    EXPECT_EQ(SSL_read(client_.get(), reply, sizeof reply), 4);
    EXPECT_EQ(std::string(reply, 4), "pong");
  }

  asio::io_context io_{1};
  std::unique_ptr<SSL_CTX, SslCtxDelete> server_context_;
  std::unique_ptr<SSL_CTX, SslCtxDelete> client_context_;
  std::unique_ptr<SSL, SslDelete> client_;
  int client_fd_ = -1;
  std::unique_ptr<TlsStream> stream_;
};

TEST_F(TlsStreamTest, CarriesBytesBothWays) { expect_ping_pong(); }

// Waits until fd has at least bytes unread. On loopback a send has nearly
// always arrived when it returns; nothing signals the rest.
bool bytes_arrive(int fd, int bytes, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int unread = 0;
    if (::ioctl(fd, FIONREAD, &unread) != 0) return false;
    if (unread >= bytes) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::yield();
  }
}

// The service ignores SIGPIPE, but the stream must not depend on it.
TEST_F(TlsStreamTest, WritingToAPeerThatLeftFailsWithoutSigpipe) {
  const auto previous = std::signal(SIGPIPE, SIG_DFL);
  client_.reset();
  ::close(client_fd_);
  client_fd_ = -1;
  const std::string chunk(16 * 1024, 'x');
  error_code failure;
  for (int i = 0; i < 50 && !failure; ++i) {
    std::optional<error_code> wrote;
    stream_->async_write_some(asio::buffer(chunk), [&](error_code ec, std::size_t) { wrote = ec; });
    run_until([&] { return wrote.has_value(); });
    ASSERT_TRUE(wrote);
    failure = *wrote;
    // The peer's reset marks the socket as failed: wait for that, briefly.
    pollfd ours{stream_->next_layer().native_handle(), POLLIN, 0};
    ::poll(&ours, 1, 100);
  }
  std::signal(SIGPIPE, previous);
  EXPECT_TRUE(failure == asio::error::broken_pipe || failure == asio::error::connection_reset) << failure.message();
}

// After a deadline closes the socket, its number may go to another
// connection at once; the stream must never read that one's bytes.
TEST_F(TlsStreamTest, AClosedSocketIsNotReadUnderItsOldNumber) {
  const int old_number = stream_->next_layer().native_handle();
  std::optional<error_code> pending;
  std::string sink(64, '\0');
  stream_->async_read_some(asio::buffer(sink), [&](error_code ec, std::size_t) { pending = ec; });
  io_.restart();
  io_.poll();
  error_code ignored;
  stream_->next_layer().close(ignored);
  run_until([&] { return pending.has_value(); });
  EXPECT_EQ(pending, asio::error::operation_aborted);

  // Another connection takes the number.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  int far = pair[1];
  if (pair[1] == old_number) {
    far = pair[0];
  } else if (pair[0] != old_number) {
    ASSERT_EQ(::dup2(pair[0], old_number), old_number);
    ::close(pair[0]);
  }
  ASSERT_EQ(::send(far, "other", 5, MSG_NOSIGNAL), 5);
  const auto read = read_some(64, 1s);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->first, asio::error::bad_descriptor);
  char left[8];
  EXPECT_EQ(::recv(old_number, left, sizeof left, MSG_DONTWAIT), 5);
  ::close(old_number);
  ::close(far);
}

// Both waits: the composed one and the one for a plain handler.
TEST_F(TlsStreamTest, WaitingForInputSeesWhatOpenSslAlreadyHolds) {
  using Wait = std::function<void(TlsStream&, std::function<void(error_code)>)>;
  const struct {
    const char* name;
    Wait wait;
  } waits[] = {
      {"async_wait_readable", [](TlsStream& s, std::function<void(error_code)> h) { s.async_wait_readable(h); }},
      {"wait_readable", [](TlsStream& s, std::function<void(error_code)> h) { s.wait_readable(h); }},
  };
  for (const auto& w : waits) {
    SCOPED_TRACE(w.name);
    ASSERT_EQ(SSL_write(client_.get(), "first", 5), 5);
    ASSERT_EQ(SSL_write(client_.get(), "second", 6), 6);
    // Both records (TLS 1.3: 5 bytes of header, the text, a type byte and a
    // 16-byte tag each) are in the socket before the first read, so that
    // OpenSSL reads ahead and holds the second.
    ASSERT_TRUE(bytes_arrive(stream_->next_layer().native_handle(), (5 + 5 + 17) + (5 + 6 + 17), 5s));

    const auto first = read_some(5, 5s);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->first, error_code{});
    EXPECT_EQ(first->second, "first");

    std::optional<error_code> readable;
    w.wait(*stream_, [&](error_code ec) { readable = ec; });
    run_until([&] { return readable.has_value(); }, 2s);
    ASSERT_TRUE(readable) << "the wait did not see the buffered record";
    EXPECT_EQ(readable, error_code{});
    const auto second = read_some(16, 1s);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->second, "second");
  }
}

// The client's records that carry no data: TLS 1.3 KeyUpdates, each sent
// as a record of its own.
void send_key_updates(SSL* client, int count) {
  for (int i = 0; i < count; ++i) {
    ASSERT_EQ(SSL_key_update(client, SSL_KEY_UPDATE_NOT_REQUESTED), 1);
    ASSERT_EQ(SSL_do_handshake(client), 1);
  }
}

// Up to the limit of records without data between two reads with data, the
// stream reads on; one more ends it, even if data follows.
TEST_F(TlsStreamTest, RecordsWithoutDataAreBoundedBetweenReadsOfData) {
  const int limit = static_cast<int>(TlsLimits{}.max_records_without_data);
  for (int round = 0; round < 2; ++round) {
    send_key_updates(client_.get(), limit);
    ASSERT_EQ(SSL_write(client_.get(), "data", 4), 4);
    const auto read = read_some(64, 5s);
    ASSERT_TRUE(read);
    ASSERT_EQ(read->first, error_code{}) << "round " << round << ": " << read->first.message();
    EXPECT_EQ(read->second, "data");
  }
  send_key_updates(client_.get(), limit + 1);
  ASSERT_EQ(SSL_write(client_.get(), "data", 4), 4);
  auto read = read_some(64, 5s);
  ASSERT_TRUE(read) << "the read did not end";
  if (read->first == error_code{}) read = read_some(64, 5s);  // the data may come first
  ASSERT_TRUE(read);
  EXPECT_EQ(read->first, record_flood_error()) << read->first.message();
}

// A read that handled many records leaves what the socket still has for
// the next turn, though the data is there already.
TEST_F(TlsStreamTest, AReadThatHandledManyRecordsYieldsBeforeTheNext) {
  constexpr int kUpdates = static_cast<int>(TlsLimits{}.records_per_turn) + 4;
  static_assert(kUpdates < static_cast<int>(TlsLimits{}.max_records_without_data));
  for (int i = 0; i < 2; ++i) {
    send_key_updates(client_.get(), kUpdates);
    ASSERT_EQ(SSL_write(client_.get(), "x", 1), 1);
  }
  // TLS 1.3 records: a KeyUpdate takes 27 bytes, one byte of data 23.
  ASSERT_TRUE(bytes_arrive(stream_->next_layer().native_handle(), 2 * (kUpdates * 27 + 23), 5s));

  char byte = 0;
  const TlsStream::Attempt first = stream_->read_now(asio::buffer(&byte, 1));
  ASSERT_EQ(first.want, TlsStream::Want::Nothing);
  ASSERT_EQ(first.ec, error_code{});
  EXPECT_EQ(first.bytes, 1u);
  const TlsStream::Attempt second = stream_->read_now(asio::buffer(&byte, 1));
  EXPECT_EQ(second.want, TlsStream::Want::Read) << "the second read went on in the same turn";
  const auto read = read_some(1, 5s);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->first, error_code{});
  EXPECT_EQ(read->second, "x");
}

// A server whose first flight (about 40 KB of certificates) cannot fit the
// small socket buffers at once: the handshake's held records go out over
// several sends, each waiting for room, in order.
class TlsStreamLargeFlightTest : public TlsStreamTest {
 protected:
  void configure_server(SSL_CTX* server) override {
    X509* leaf = SSL_CTX_get0_certificate(server);
    ASSERT_NE(leaf, nullptr);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(SSL_CTX_add_extra_chain_cert(server, X509_dup(leaf)), 1);
  }
  void configure_socket(int fd) override {
    const int size = 4096;
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size), 0);
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size), 0);
  }
};

TEST_F(TlsStreamLargeFlightTest, AHandshakeLargerThanTheSocketTakesCompletesAndCarriesBytes) { expect_ping_pong(); }

TEST_F(TlsStreamTest, APeerThatClosesWithoutCloseNotifyReadsAsTruncated) {
  ::shutdown(client_fd_, SHUT_RDWR);
  const auto read = read_some(64, 5s);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->first, asio::ssl::error::stream_truncated) << read->first.message();
}

TEST_F(TlsStreamTest, APeersCloseNotifyReadsAsTheEndOfTheStream) {
  SSL_shutdown(client_.get());
  const auto read = read_some(64, 5s);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->first, asio::error::eof) << read->first.message();
}

}  // namespace
}  // namespace quenby
