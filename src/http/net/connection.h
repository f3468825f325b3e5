#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>

#include "http/net/connection_context.h"
#include "http/net/http1_session.h"
#include "http/net/tls_stream.h"

namespace quenby {

struct ConnectionLimits {
  // The TLS handshake and the first request head must both arrive within this.
  std::chrono::steady_clock::duration first_request_timeout = std::chrono::seconds(10);
  Http1Limits http1;
};

// One accepted connection, from the TLS handshake to the close: HTTP/2 when
// the client opens with the HTTP/2 preface (whatever ALPN said), else HTTP/1.1.
// The TLS state is made here, on the connection's own thread, so that the
// accept loop does no more than accept.
asio::awaitable<void> serve_connection(TcpSocket socket, SSL_CTX* tls, ConnectionContext context,
                                       ConnectionLimits limits);

}  // namespace quenby
