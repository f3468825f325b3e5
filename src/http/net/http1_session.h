#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string_view>

#include "http/net/connection_context.h"
#include "http/net/connection_transport.h"
#include "http/net/limits.h"

namespace quenby {

// Serves HTTP/1.1 requests in order on one connection until either side
// closes, then says goodbye and lets the connection go. preread holds bytes
// already read after the handshake; the transport's deadline bounds the
// first head already, later heads get the idle timeout. Returns at the
// first wait: from then on the connection is driven by handlers that own
// it, and between requests it is held by one wait for input and nothing
// else, no coroutine and no buffers. limits outlives the connection.
void serve_http1(std::unique_ptr<ConnectionTransport> transport, std::string_view preread,
                 const ConnectionContext& context, const Limits& limits);

}  // namespace quenby
