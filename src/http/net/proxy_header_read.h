#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>

#include "http/net/tls_stream.h"
#include "policy/socket_address.h"

namespace quenby {

// Before the TLS handshake on a listener behind a PROXY protocol balancer.
// From a trusted peer: reads its header, and only that (the ClientHello
// behind it stays in the socket), and gives the client's address it names,
// or the peer's for a LOCAL or an address family quenby cannot use. From
// any other peer: takes nothing, and gives the peer's address unless the
// connection starts with a header, which is refused with a throttled
// warning. Nothing when the connection is to be closed: a trusted peer sent
// no valid header, or the socket failed (the connection's deadline closes
// it). Never logs the addresses.
asio::awaitable<std::optional<SocketAddress>> read_proxy_header(TcpSocket& socket, const SocketAddress& peer,
                                                                bool trusted);

}  // namespace quenby
