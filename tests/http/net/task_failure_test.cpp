#include "http/net/task_failure.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <algorithm>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "http/net/connection.h"
#include "http/net/test_certificate.h"
#include "support/log_capture.h"

namespace quenby {
namespace {

using namespace std::chrono_literals;

// Its head throws what the test gives it: a fault of the service.
class ThrowingEndpoint final : public Endpoint {
 public:
  explicit ThrowingEndpoint(std::function<void()> fault) : fault_(std::move(fault)) {}
  HeadOutcome on_head(const RequestHead&) const override {
    fault_();
    return Reply{};
  }
  BodyOutcome on_body(const AcceptedHead&, std::string_view) const override { return Reply{}; }
  std::optional<SendTicket> queue_send(PendingSend&&, const std::optional<SocketAddress>&,
                                       std::unique_ptr<SendWaiter>) const override {
    return std::nullopt;
  }
  void cancel_send(SendTicket) const override {}

 private:
  std::function<void()> fault_;
};

// HTTPS requests over HTTP/1.1, one after the other on one connection; the
// answers do not matter.
void request(int port, int count) {
  CURL* easy = curl_easy_init();
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/send";
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, 30L);
  for (int i = 0; i < count; ++i) curl_easy_perform(easy);
  curl_easy_cleanup(easy);
}

TEST(ConnectionTask, AnExceptionThatEscapesIsLoggedAndCountedAndWhatTheConnectionHeldIsLetGo) {
  const struct {
    const char* name;
    std::function<void()> fault;
    std::string line;
    int requests = 1;
  } cases[] = {
      {"std_exception", [] { throw std::runtime_error("the endpoint broke"); },
       "Error in connection task: the endpoint broke"},
      {"anything_else", [] { throw 42; }, "Error in connection task: unknown exception"},
      // The second head is read while no task runs: the connection waited
      // for it in a handler of its own.
      {"on_a_later_request",
       [calls = 0]() mutable {
         if (++calls == 2) throw std::runtime_error("the endpoint broke");
       },
       "Error in connection task: the endpoint broke", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture::instance().take();
    const ThrowingEndpoint endpoint(c.fault);
    Metrics metrics;
    asio::ssl::context tls(asio::ssl::context::tls_server);
    test::use_fresh_certificate(tls.native_handle());
    asio::io_context io(1);
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
    std::thread client(request, acceptor.local_endpoint().port(), c.requests);
    TcpSocket socket(io);
    acceptor.accept(socket);
    // curl tries a request whose connection died again on a new one: it is
    // refused at once.
    acceptor.close();
    // The connection holds its address's one slot while it is open.
    const SocketAddress peer = SocketAddress::ipv4(0x7f000001, 0);
    ConnectionsPerAddress per_address(1);
    ConnectionsPerAddress::Slot slot = per_address.take(peer);
    ASSERT_TRUE(slot);
    const Limits limits{};
    const ConnectionContext context{endpoint, peer, metrics};
    spawn_connection(io.get_executor(), std::move(socket), tls.native_handle(), context, limits,
                     ConnectionHolds{{}, std::move(slot)});
    // Returns once the connection's task has ended and its completion has run;
    // the bound only keeps a fault here from hanging the test.
    io.run_for(10s);
    client.join();

    EXPECT_TRUE(per_address.take(peer)) << "what the connection held is let go";
    EXPECT_EQ(metrics.connection_task_failures.value(), 1u);
    const auto lines = test::LogCapture::instance().take();
    EXPECT_NE(std::find(lines.begin(), lines.end(), test::CapturedLine{LogLevel::Error, c.line}), lines.end())
        << c.line;
  }
}

}  // namespace
}  // namespace quenby
