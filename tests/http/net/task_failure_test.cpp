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
  BodyOutcome on_body(const ReadBody&, std::string_view) const override { return Reply{}; }
  std::optional<SendTicket> queue_send(PendingSend&&, const std::optional<SocketAddress>&,
                                       std::unique_ptr<SendWaiter>) const override {
    return std::nullopt;
  }
  void cancel_send(SendTicket) const override {}

 private:
  std::function<void()> fault_;
};

// One HTTPS request over HTTP/1.1; the answer does not matter.
void request_once(int port) {
  CURL* easy = curl_easy_init();
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/send";
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, 30L);
  curl_easy_perform(easy);
  curl_easy_cleanup(easy);
}

TEST(ConnectionTask, AnExceptionThatEscapesIsLoggedAndCountedAndWhatTheConnectionHeldIsLetGo) {
  const struct {
    const char* name;
    std::function<void()> fault;
    std::string line;
  } cases[] = {
      {"std_exception", [] { throw std::runtime_error("the endpoint broke"); },
       "Error in connection task: the endpoint broke"},
      {"anything_else", [] { throw 42; }, "Error in connection task: unknown exception"},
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
    std::thread client(request_once, acceptor.local_endpoint().port());
    TcpSocket socket(io);
    acceptor.accept(socket);
    bool let_go = false;
    struct Held {
      bool* let_go;
      explicit Held(bool* flag) : let_go(flag) {}
      Held(Held&& other) noexcept : let_go(std::exchange(other.let_go, nullptr)) {}
      ~Held() {
        if (let_go) *let_go = true;
      }
    };
    const Limits limits{};
    const ConnectionContext context{endpoint, SocketAddress::ipv4(0x7f000001, 0), metrics};
    spawn_connection(io.get_executor(), std::move(socket), tls.native_handle(), context, limits,
                     Held(&let_go));
    // Returns once the connection's task has ended and its completion has run;
    // the bound only keeps a fault here from hanging the test.
    io.run_for(10s);
    client.join();

    EXPECT_TRUE(let_go) << "what the connection held is let go";
    EXPECT_EQ(metrics.connection_task_failures.value(), 1u);
    const auto lines = test::LogCapture::instance().take();
    EXPECT_NE(std::find(lines.begin(), lines.end(), test::CapturedLine{LogLevel::Error, c.line}), lines.end())
        << c.line;
  }
}

}  // namespace
}  // namespace quenby
