#include "http/net/proxy_header_read.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <optional>
#include <string>

namespace quenby {
namespace {

using namespace std::chrono_literals;

// A trusted balancer's connection on loopback TCP (the low-water mark is
// TCP's), read by read_proxy_header on a one-thread context that the test
// steps by hand.
class ProxyHeaderReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    asio::ip::tcp::acceptor acceptor(io_, {asio::ip::make_address("127.0.0.1"), 0});
    peer_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(acceptor.local_endpoint().port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(peer_, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    acceptor.accept(socket_);
  }
  void TearDown() override {
    if (peer_ >= 0) ::close(peer_);
    peer_ = -1;
    boost::system::error_code ignored;
    socket_.close(ignored);
  }
  void send(std::string_view bytes) {
    ASSERT_EQ(::send(peer_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  void start() {
    asio::co_spawn(io_, read_proxy_header(socket_, SocketAddress::ipv4(0x7f000001, 4711), true),
                   [this](std::exception_ptr, std::optional<SocketAddress> client) {
                     done_ = true;
                     client_ = client;
                   });
  }
  bool run_until_done() {
    const auto until = std::chrono::steady_clock::now() + 10s;
    io_.restart();
    while (!done_ && std::chrono::steady_clock::now() < until) io_.run_one_for(10ms);
    return done_;
  }

  asio::io_context io_{1};
  TcpSocket socket_{io_};
  int peer_ = -1;
  bool done_ = false;
  std::optional<SocketAddress> client_;
};

// A wake-up may bring no byte the last look did not see (the kernel wakes a
// reader for readiness it then may not show). That is no end of stream: the
// rest of the header is still read. The test wakes the reader by lowering
// the socket's low-water mark under it.
TEST_F(ProxyHeaderReadTest, AWakeUpWithNothingNewIsNoEndOfStream) {
  start();
  send("PROXY TCP4 192.0.2.8 1");
  io_.poll();
  ASSERT_FALSE(done_);
  const int one = 1;
  ASSERT_EQ(::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one), 0);
  io_.poll();
  ASSERT_FALSE(done_) << "closed after a wake-up with nothing new";
  send("27.0.0.1 4711 3031\r\n");
  ASSERT_TRUE(run_until_done());
  ASSERT_TRUE(client_.has_value());
  EXPECT_EQ(client_->ip_text(), "192.0.2.8");
}

// The peer's end of stream in the middle of a header ends the read at once,
// whether it comes with the last bytes or after them.
TEST_F(ProxyHeaderReadTest, AnEndOfStreamMidHeaderEndsTheRead) {
  for (const bool with_the_bytes : {true, false}) {
    SCOPED_TRACE(with_the_bytes ? "with the bytes" : "after them");
    TearDown();
    SetUp();
    done_ = false;
    start();
    send("PROXY TCP4 192.0.2.7");
    if (with_the_bytes) ::shutdown(peer_, SHUT_WR);
    io_.poll();
    if (!with_the_bytes) ::shutdown(peer_, SHUT_WR);
    ASSERT_TRUE(run_until_done());
    EXPECT_FALSE(client_.has_value());
  }
}

}  // namespace
}  // namespace quenby
