#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "http/net/connection_deadline.h"
#include "http/net/connection_context.h"
#include "http/net/limits.h"
#include "http/net/tls_stream.h"

namespace quenby {

// Serves HTTP/1.1 requests in order on one connection until either side
// closes. buffer holds bytes already read after the handshake. The deadline
// bounds the first head already; later heads get the idle timeout. True when
// the session ends while the peer may still be sending.
asio::awaitable<bool> serve_http1(TlsStream& stream, boost::beast::flat_buffer& buffer,
                                  const ConnectionContext& context, ConnectionDeadline& deadline,
                                  const Http1Limits& limits);

}  // namespace quenby
