#pragma once

#include <boost/asio/awaitable.hpp>

#include "http/net/connection_context.h"
#include "http/net/connection_transport.h"
#include "http/net/http1_session.h"
#include "http/net/limits.h"
#include "http/net/tls_stream.h"

namespace quenby {

// One accepted connection, from the TLS handshake to the close: HTTP/2 when
// the client opens with the HTTP/2 preface (whatever ALPN said), else HTTP/1.1.
// The TLS state is made here, once the connection has its place, so that
// accepting does no more than accept. limits outlives the connection.
// The connection keeps holds until it has closed, which may be after this
// coroutine has ended: HTTP/1.1 goes on in handlers of its own.
asio::awaitable<void> serve_connection(TcpSocket socket, SSL_CTX* tls, ConnectionContext context,
                                       const Limits& limits, ConnectionHolds holds);

// Runs serve_connection as a task of its own on executor. holds (what the
// connection keeps taken: its place in the open count and its address's
// slot) are let go once the connection has closed, however it ends; an
// exception that escapes the task, or the handlers an HTTP/1.1 connection
// goes on in, is reported, and ends this connection only. limits outlives
// the connection.
void spawn_connection(const asio::any_io_executor& executor, TcpSocket socket, SSL_CTX* tls,
                      const ConnectionContext& context, const Limits& limits, ConnectionHolds holds);

}  // namespace quenby
