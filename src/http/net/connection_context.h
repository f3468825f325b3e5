#pragma once

#include "http/endpoint.h"
#include "http/net/connections_per_address.h"
#include "metrics/metrics.h"
#include "policy/client_address.h"
#include "policy/socket_address.h"

namespace quenby {

namespace asio = boost::asio;

// What a protocol session needs besides its stream.
struct ConnectionContext {
  const Endpoint& endpoint;
  // The requester's address: the socket's peer, or the client a trusted
  // proxy's PROXY header named.
  SocketAddress peer;
  // Counts connections, handshakes and the transport's own refusals.
  Metrics& metrics;
  // Whose word on the client's address is taken; none: the socket's only.
  const ClientAddressPolicy* client_address = nullptr;
  // Where a client named by a PROXY header takes its connection's slot.
  ConnectionsPerAddress* per_address = nullptr;
};

}  // namespace quenby
