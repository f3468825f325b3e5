#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <string>

namespace quenby {

// A peer's IP address and port, IPv4 or IPv6, without any network library.
struct SocketAddress {
  sockaddr_storage storage{};

  static SocketAddress ipv4(std::uint32_t host_order_address, std::uint16_t port);
  static SocketAddress ipv6(const std::array<std::uint8_t, 16>& bytes, std::uint16_t port);
  static SocketAddress from_sockaddr(const sockaddr* address, socklen_t length);
  // Parses dotted IPv4 or textual IPv6; false when text is neither.
  static bool parse(const char* ip_text, std::uint16_t port, SocketAddress& out);

  bool is_ipv4() const { return storage.ss_family == AF_INET; }
  bool is_ipv6() const { return storage.ss_family == AF_INET6; }
  // An IPv4 peer as a dual-stack socket shows it: ::ffff:a.b.c.d.
  bool is_ipv4_mapped() const;
  // The IPv4 address behind a mapped one; any other address as it is.
  SocketAddress unmapped() const;
  std::uint16_t port() const;
  // The address bytes: 4 for IPv4, 16 for IPv6, none for anything else.
  std::size_t address_bytes(std::uint8_t* out) const;

  // The IP address alone in its standard text form: dotted IPv4, or the
  // compressed lowercase IPv6 form with "::ffff:a.b.c.d" for mapped addresses.
  std::string ip_text() const;
};

}  // namespace quenby
