#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <string>

#include "http/net/limits.h"
#include "metrics/metrics.h"
#include "result.h"

namespace quenby {

namespace asio = boost::asio;

struct MetricsListener {
  asio::ip::tcp::acceptor acceptor;
};

// Binds and listens on address, so that a failure can stop startup; the
// reason when it fails.
Result<MetricsListener> bind_metrics_listener(const asio::any_io_executor& executor,
                                              const asio::ip::tcp::endpoint& address);

// Plain HTTP/1.1: GET /metrics is the text exposition of metrics and of this
// process, GET /healthz is "ok" (503 while the state
// database cannot be reached); other paths 404, other methods 405. Accepts
// until the acceptor is closed; each connection runs on the acceptor's
// executor. metrics must outlive every connection. Each connection is held
// to limits.metrics; an accept that fails pauses as limits.connection says.
asio::awaitable<void> serve_metrics(MetricsListener listener, const Metrics& metrics, Limits limits);

}  // namespace quenby
