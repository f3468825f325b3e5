#include "policy/socket_address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace quenby {

namespace {

const sockaddr_in& in4_of(const sockaddr_storage& storage) { return reinterpret_cast<const sockaddr_in&>(storage); }
const sockaddr_in6& in6_of(const sockaddr_storage& storage) { return reinterpret_cast<const sockaddr_in6&>(storage); }

}  // namespace

SocketAddress SocketAddress::ipv4(std::uint32_t host_order_address, std::uint16_t port) {
  SocketAddress out;
  auto* in = reinterpret_cast<sockaddr_in*>(&out.storage);
  in->sin_family = AF_INET;
  in->sin_port = htons(port);
  in->sin_addr.s_addr = htonl(host_order_address);
  return out;
}

SocketAddress SocketAddress::ipv6(const std::array<std::uint8_t, 16>& bytes, std::uint16_t port) {
  SocketAddress out;
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(port);
  std::memcpy(&in6->sin6_addr, bytes.data(), bytes.size());
  return out;
}

SocketAddress SocketAddress::from_sockaddr(const sockaddr* address, socklen_t length) {
  SocketAddress out;
  std::memcpy(&out.storage, address, std::min<size_t>(length, sizeof out.storage));
  return out;
}

bool SocketAddress::parse(const char* ip_text, std::uint16_t port, SocketAddress& out) {
  out = SocketAddress{};
  auto* in4 = reinterpret_cast<sockaddr_in*>(&out.storage);
  if (inet_pton(AF_INET, ip_text, &in4->sin_addr) == 1) {
    in4->sin_family = AF_INET;
    in4->sin_port = htons(port);
    return true;
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
  if (inet_pton(AF_INET6, ip_text, &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    return true;
  }
  return false;
}

bool SocketAddress::is_ipv4_mapped() const { return is_ipv6() && IN6_IS_ADDR_V4MAPPED(&in6_of(storage).sin6_addr); }

SocketAddress SocketAddress::unmapped() const {
  if (!is_ipv4_mapped()) return *this;
  const auto& in6 = in6_of(storage);
  std::uint32_t network_order = 0;
  std::memcpy(&network_order, in6.sin6_addr.s6_addr + 12, sizeof network_order);
  return ipv4(ntohl(network_order), ntohs(in6.sin6_port));
}

std::uint16_t SocketAddress::port() const {
  if (is_ipv4()) return ntohs(in4_of(storage).sin_port);
  if (is_ipv6()) return ntohs(in6_of(storage).sin6_port);
  return 0;
}

std::size_t SocketAddress::address_bytes(std::uint8_t* out) const {
  if (is_ipv4()) {
    std::memcpy(out, &in4_of(storage).sin_addr, 4);
    return 4;
  }
  if (is_ipv6()) {
    std::memcpy(out, &in6_of(storage).sin6_addr, 16);
    return 16;
  }
  return 0;
}

std::string SocketAddress::ip_text() const {
  char text[INET6_ADDRSTRLEN] = {};
  if (is_ipv4()) {
    inet_ntop(AF_INET, &in4_of(storage).sin_addr, text, sizeof text);
  } else if (is_ipv6()) {
    inet_ntop(AF_INET6, &in6_of(storage).sin6_addr, text, sizeof text);
  }
  return text;
}

}  // namespace quenby
