#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>

#include "http/net/tls_stream.h"

namespace quenby {

// A connection with no open stream for this long is sent GOAWAY and closed.
inline constexpr std::chrono::steady_clock::duration kHttp2IdleTimeout = std::chrono::seconds(60);

// Serves HTTP/2 on a stream whose TLS handshake is done. preread holds the
// bytes already read after the handshake (they start with the connection
// preface). Returns when the connection has ended and every request it
// started has finished; the stream is left for the caller to shut down.
asio::awaitable<void> serve_http2(TlsStream& stream, std::string preread, const ConnectionContext& context,
                                  std::chrono::steady_clock::duration idle_timeout = kHttp2IdleTimeout);

}  // namespace quenby
