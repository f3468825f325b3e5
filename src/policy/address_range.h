#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "policy/socket_address.h"

namespace quenby {

// An IPv4 or IPv6 network: an address and how many leading bits count. A
// plain address is the range of that one address.
struct AddressRange {
  bool ipv6 = false;
  std::array<std::uint8_t, 16> bytes{};  // the first 4 for IPv4; bits past the prefix are zero
  unsigned prefix_bits = 0;

  // "192.0.2.7", "192.0.2.0/24", "2001:db8::1", "2001:db8::/32"; nothing
  // for anything else, bits set past the prefix included ("192.0.2.1/24"),
  // so that a typing error cannot trust more than was meant.
  static std::optional<AddressRange> parse(std::string_view text);

  // Whether address lies in the range. An IPv4 address seen through a
  // dual-stack socket (::ffff:a.b.c.d) is matched as the IPv4 address.
  bool contains(const SocketAddress& address) const;
};

}  // namespace quenby
