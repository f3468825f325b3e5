#pragma once

#include <string>
#include <string_view>

#include "policy/socket_address.h"

namespace quenby {

// The requester's fingerprint: SHA-256 of the IP text, 64 lowercase hex
// digits. No salt, so the same address always gives the same fingerprint.
std::string hash_ip(std::string_view ip_text);

// The text that stands for the requester at address: the dotted form for
// IPv4, also when a dual-stack socket shows it as ::ffff:a.b.c.d; for IPv6
// the address's /64 in RFC 5952 form ("2001:db8:1:2::/64"), since one host
// commonly holds a whole /64.
std::string requester_text(const SocketAddress& address);

}  // namespace quenby
