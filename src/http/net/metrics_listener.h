#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <string>
#include <variant>

#include "metrics/metrics.h"

namespace quenby {

namespace asio = boost::asio;

// A scraper is bounded like any client: it may hold a few connections, each
// with a small head, read and written within a time.
struct MetricsListenerLimits {
  std::size_t head_limit = 8 * 1024;
  // From the connection (or the previous reply) to the end of a request head.
  std::chrono::steady_clock::duration request_timeout = std::chrono::seconds(10);
  std::chrono::steady_clock::duration reply_timeout = std::chrono::seconds(10);
  // Past this a new connection closes the keep-alive connection that has
  // waited longest for its next request, or is itself closed at once when
  // none waits so.
  std::size_t max_connections = 16;
};

struct MetricsListener {
  asio::ip::tcp::acceptor acceptor;
};

// Binds and listens on address, so that a failure can stop startup; the
// reason when it fails.
std::variant<MetricsListener, std::string> bind_metrics_listener(const asio::any_io_executor& executor,
                                                                 const asio::ip::tcp::endpoint& address);

// Plain HTTP/1.1: GET /metrics is the text exposition of metrics and of this
// process, GET /healthz is "ok" (503 while the state
// database cannot be reached); other paths 404, other methods 405. Accepts
// until the acceptor is closed; each connection runs on the acceptor's
// executor. metrics must outlive every connection.
asio::awaitable<void> serve_metrics(MetricsListener listener, const Metrics& metrics, MetricsListenerLimits limits);

}  // namespace quenby
