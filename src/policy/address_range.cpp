/*
 * Reads an address or network from text into bytes and a prefix length, and tests whether a socket
 * address falls inside. parse refuses bits set past the prefix, and contains compares only the
 * leading bits, within one address family.
 */
#include "policy/address_range.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>
#include <string>

namespace quenby {

namespace {

// Whether the bits of a and b agree up to bits.
bool same_prefix(const std::uint8_t* a, const std::uint8_t* b, unsigned bits) {
  // For 20 bits, two whole bytes are compared, then the top 4 bits of the third under the mask
  // 0xf0.
  const unsigned whole = bits / 8;
  if (std::memcmp(a, b, whole) != 0) return false;
  const unsigned rest = bits % 8;
  // Needed at 128 bits, where a[whole] would lie past the 16 bytes.
  if (rest == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

}  // namespace

std::optional<AddressRange> AddressRange::parse(std::string_view text) {
  const auto slash = text.find('/');
  // inet_pton wants a terminated string, which a view does not promise. Without a slash, substr
  // takes the whole text.
  const std::string ip(text.substr(0, slash));
  AddressRange range;
  if (inet_pton(AF_INET, ip.c_str(), range.bytes.data()) == 1) {
    range.prefix_bits = 32;
  } else if (inet_pton(AF_INET6, ip.c_str(), range.bytes.data()) == 1) {
    range.ipv6 = true;
    range.prefix_bits = 128;
  } else {
    return std::nullopt;
  }
  if (slash != std::string_view::npos) {
    const std::string_view digits = text.substr(slash + 1);
    unsigned bits = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
    if (digits.empty() || digits.size() > 3 || ec != std::errc() || end != digits.data() + digits.size() ||
        bits > range.prefix_bits) {
      return std::nullopt;
    }
    // The bits past the prefix must be zero: compare with itself masked.
    AddressRange masked;
    std::memcpy(masked.bytes.data(), range.bytes.data(), bits / 8);
    if (bits % 8 != 0) masked.bytes[bits / 8] = static_cast<std::uint8_t>(range.bytes[bits / 8] & (0xff << (8 - bits % 8)));
    if (masked.bytes != range.bytes) return std::nullopt;
    range.prefix_bits = bits;
  }
  return range;
}

bool AddressRange::contains(const SocketAddress& address) const {
  const SocketAddress plain = address.unmapped();
  std::uint8_t bytes_of[16];
  const std::size_t size = plain.address_bytes(bytes_of);
  if (size != (ipv6 ? 16u : 4u)) return false;
  return same_prefix(bytes.data(), bytes_of, prefix_bits);
}

}  // namespace quenby
