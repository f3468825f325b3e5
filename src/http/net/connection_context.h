#pragma once

#include "http/endpoint.h"
#include "logging/metrics.h"
#include "policy/socket_address.h"

namespace quenby {

namespace asio = boost::asio;

// What a protocol session needs besides its stream.
struct ConnectionContext {
  const Endpoint& endpoint;
  SocketAddress peer;
  // Counts connections, handshakes and the transport's own refusals when set.
  Metrics* metrics = nullptr;
};

}  // namespace quenby
