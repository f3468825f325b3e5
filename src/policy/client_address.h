#pragma once

#include <string_view>

#include "policy/socket_address.h"
#include "policy/trusted_proxies.h"

namespace quenby {

// Where the requester's address comes from: the socket's peer, or what a
// trusted proxy in front says (a PROXY protocol header before TLS, or the
// X-Forwarded-For field of each request).
enum class ClientAddressFrom { Socket, ProxyProtocol, XForwardedFor };

struct ClientAddressPolicy {
  ClientAddressFrom from = ClientAddressFrom::Socket;
  TrustedProxies trusted;
};

// The client named by an X-Forwarded-For list (the fields' values joined by
// commas, in order) on a connection from peer: the rightmost address that is
// not itself a trusted proxy. peer itself when peer is not trusted, when the
// list is empty or holds only trusted proxies, or when an item on the way
// from the right is not an address.
SocketAddress client_from_forwarded_for(const SocketAddress& peer, std::string_view list,
                                        const TrustedProxies& trusted);

}  // namespace quenby
