#pragma once

#include <boost/asio/awaitable.hpp>

#include "http/net/connection_context.h"
#include "http/net/http1_session.h"
#include "http/net/limits.h"
#include "http/net/tls_stream.h"

namespace quenby {

// One accepted connection, from the TLS handshake to the close: HTTP/2 when
// the client opens with the HTTP/2 preface (whatever ALPN said), else HTTP/1.1.
// The TLS state is made here, on the connection's own thread, so that the
// accept loop does no more than accept. limits outlives the connection.
asio::awaitable<void> serve_connection(TcpSocket socket, SSL_CTX* tls, ConnectionContext context,
                                       const Limits& limits);

}  // namespace quenby
