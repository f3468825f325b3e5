#pragma once

#include <memory>
#include <string_view>

#include "http/net/connection_transport.h"  // first: the context's header names asio without including it
#include "http/net/connection_context.h"
#include "http/net/limits.h"

namespace quenby {

// Serves HTTP/2 on a transport whose TLS handshake is done, until the
// connection has ended and every request it started has finished, then
// says goodbye (lingering over frames still in flight) and lets the
// connection go. preread holds the bytes already read after the handshake
// (they start with the connection preface). Returns at the first wait:
// from then on the session is owned by its pending operations, and an idle
// connection is held by a wait for input and the clock's timer wait, with
// no coroutine.
void serve_http2(std::unique_ptr<ConnectionTransport> transport, std::string_view preread,
                 const ConnectionContext& context, const Limits& limits);

}  // namespace quenby
