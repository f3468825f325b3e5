#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>

#include "http/net/http2_connection.h"
#include "http/net/connection_context.h"
#include "http/net/tls_stream.h"

namespace quenby {

// Serves HTTP/2 on a stream whose TLS handshake is done. preread holds the
// bytes already read after the handshake (they start with the connection
// preface). Returns when the connection has ended and every request it
// started has finished; the stream is left for the caller to shut down.
asio::awaitable<void> serve_http2(TlsStream& stream, std::string preread, const ConnectionContext& context,
                                  const Http2Limits& limits = {});

}  // namespace quenby
