#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <utility>

#include "http/net/connection_context.h"
#include "http/net/http1_session.h"
#include "http/net/limits.h"
#include "http/net/task_failure.h"
#include "http/net/tls_stream.h"

namespace quenby {

// One accepted connection, from the TLS handshake to the close: HTTP/2 when
// the client opens with the HTTP/2 preface (whatever ALPN said), else HTTP/1.1.
// The TLS state is made here, on the connection's own thread, so that the
// accept loop does no more than accept. limits outlives the connection.
asio::awaitable<void> serve_connection(TcpSocket socket, SSL_CTX* tls, ConnectionContext context,
                                       const Limits& limits);

// Runs serve_connection as a task of its own on executor. held (what the
// connection keeps taken, such as its place in the open count and its
// address's slot) is let go when the task ends, however it ends; an exception
// that escapes the task is reported, and ends this connection only. limits
// outlives the connection.
template <class Held>
void spawn_connection(const asio::any_io_executor& executor, TcpSocket socket, SSL_CTX* tls,
                      const ConnectionContext& context, const Limits& limits, Held held) {
  asio::co_spawn(executor, serve_connection(std::move(socket), tls, context, limits),
                 [held = std::move(held), &metrics = context.metrics](const std::exception_ptr& error) {
                   if (error) report_connection_task_failure(error, metrics);
                 });
}

}  // namespace quenby
