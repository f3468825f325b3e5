#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>

namespace quenby {

// A peer's IP address and port, IPv4 or IPv6, without any network library.
struct SocketAddress {
  sockaddr_storage storage{};

  static SocketAddress ipv4(std::uint32_t host_order_address, std::uint16_t port);
  static SocketAddress from_sockaddr(const sockaddr* address, socklen_t length);
  // Parses dotted IPv4 or textual IPv6; false when text is neither.
  static bool parse(const char* ip_text, std::uint16_t port, SocketAddress& out);

  // The IP address alone in its standard text form: dotted IPv4, or the
  // compressed lowercase IPv6 form with "::ffff:a.b.c.d" for mapped addresses.
  std::string ip_text() const;
};

}  // namespace quenby
