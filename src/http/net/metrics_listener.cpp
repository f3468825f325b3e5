#include "http/net/metrics_listener.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <atomic>
#include <list>
#include <memory>
#include <optional>

#include "http/net/listening_socket.h"
#include "logging/logger.h"
#include "metrics/metrics_text.h"
#include "metrics/process_stats.h"

namespace quenby {

namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

http::response<http::string_body> answer(const http::request<http::empty_body>& request, const Metrics& metrics) {
  const std::string_view target = request.target();
  const std::string_view path = target.substr(0, target.find('?'));
  http::response<http::string_body> response;
  response.version(request.version());
  response.keep_alive(request.keep_alive());
  const bool known = path == "/metrics" || path == "/healthz";
  if (!known) {
    response.result(http::status::not_found);
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.body() = "not found\n";
  } else if (request.method() != http::verb::get) {
    response.result(http::status::method_not_allowed);
    response.set(http::field::allow, "GET");
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.body() = "method not allowed\n";
  } else if (path == "/metrics") {
    response.result(http::status::ok);
    response.set(http::field::content_type, kMetricsContentType);
    response.body() = metrics_text(metrics, read_process_stats());
  } else if (metrics.state_store_reachable && !metrics.state_store_reachable()) {
    // A request would fail now: no wallet runs without its row in the database.
    response.result(http::status::service_unavailable);
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.body() = "not ready: the state database cannot be reached";
  } else {
    response.result(http::status::ok);
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.body() = "ok";
  }
  response.prepare_payload();
  // The reply to HEAD keeps the length of the body it leaves out.
  if (request.method() == http::verb::head) {
    const auto length = response.body().size();
    response.body().clear();
    response.content_length(length);
  }
  return response;
}

// The connections that wait for their next request after a reply, oldest
// first: when every slot is taken, the oldest of them makes room for a new
// connection (a health check, say), as a keep-alive client expects a server
// to do now and then. Used only on the listener's executor.
class IdleScrapers {
 public:
  struct Entry {
    beast::tcp_stream* stream;  // null once asked to close
    const beast::flat_buffer* buffer;
  };

  // Holds a connection's place in the list while it waits.
  class Waiting {
   public:
    Waiting(IdleScrapers& idle, beast::tcp_stream& stream, const beast::flat_buffer& buffer)
        : idle_(idle), entry_(idle.entries_.insert(idle.entries_.end(), Entry{&stream, &buffer})) {}
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;
    ~Waiting() { idle_.entries_.erase(entry_); }

   private:
    IdleScrapers& idle_;
    std::list<Entry>::iterator entry_;
  };

  // Closes the connection that has waited longest with nothing of its next
  // request read; false when there is none.
  bool close_oldest() {
    for (Entry& entry : entries_) {
      if (entry.stream == nullptr || entry.buffer->size() != 0) continue;
      entry.stream->cancel();  // its read ends, and it closes
      entry.stream = nullptr;
      return true;
    }
    return false;
  }

 private:
  std::list<Entry> entries_;
};

asio::awaitable<void> serve_scraper(tcp::socket socket, const Metrics& metrics, MetricsListenerLimits limits,
                                    std::shared_ptr<IdleScrapers> idle) {
  beast::tcp_stream stream(std::move(socket));
  // The buffer's own limit cuts off a head larger than the limit, whatever
  // the parser would allow.
  beast::flat_buffer buffer(limits.head_limit);
  for (bool first = true;; first = false) {
    http::request_parser<http::empty_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.head_limit));
    parser.body_limit(0);  // a scrape has no body
    stream.expires_after(limits.request_timeout);
    std::optional<IdleScrapers::Waiting> waiting;
    if (!first) waiting.emplace(*idle, stream, buffer);
    const auto [read_error, read_bytes] = co_await http::async_read(stream, buffer, parser, kTuple);
    waiting.reset();
    if (read_error) break;
    const auto response = answer(parser.get(), metrics);
    stream.expires_after(limits.reply_timeout);
    const auto [write_error, written] = co_await http::async_write(stream, response, kTuple);
    if (write_error || !response.keep_alive()) break;
  }
  error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.socket().close(ignored);
}

}  // namespace

Result<MetricsListener> bind_metrics_listener(const asio::any_io_executor& executor, const tcp::endpoint& address) {
  MetricsListener listener{tcp::acceptor(executor)};
  const error_code ec = listen_on(listener.acceptor, address, asio::socket_base::max_listen_connections);
  if (ec) return Failure{ec.message()};
  return listener;
}

asio::awaitable<void> serve_metrics(MetricsListener listener, const Metrics& metrics, Limits limits) {
  tcp::acceptor& acceptor = listener.acceptor;
  const auto open = std::make_shared<std::atomic<std::size_t>>(0);
  const auto idle = std::make_shared<IdleScrapers>();
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) {
      asio::steady_timer pause(acceptor.get_executor(),
                               back_off_after_accept_error("metrics listener: ", ec, limits.connection));
      co_await pause.async_wait(kTuple);
      continue;
    }
    // Full: an idle keep-alive connection makes room (it is gone within a
    // turn of the executor), or else the new one is closed.
    if (open->load(std::memory_order_relaxed) >= limits.metrics.max_connections && !idle->close_oldest()) {
      error_code ignored;
      socket.close(ignored);
      continue;
    }
    open->fetch_add(1, std::memory_order_relaxed);
    asio::co_spawn(acceptor.get_executor(), serve_scraper(std::move(socket), metrics, limits.metrics, idle),
                   [open](const std::exception_ptr&) { open->fetch_sub(1, std::memory_order_relaxed); });
  }
}

}  // namespace quenby
