#include "http/proxy_header.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>

namespace quenby {

namespace {

constexpr std::string_view kV1Start = "PROXY ";
constexpr std::size_t kV1MaxBytes = 107;  // "PROXY TCP6 " and two full IPv6 addresses and ports, CRLF included
constexpr std::string_view kV2Signature{"\r\n\r\n\0\r\nQUIT\n", 12};
constexpr std::size_t kV2FixedBytes = 16;

constexpr std::uint8_t kTlvCrc32c = 0x03;

bool begins_like(std::string_view bytes, std::string_view form) {
  const std::size_t n = std::min(bytes.size(), form.size());
  return bytes.substr(0, n) == form.substr(0, n);
}

// CRC-32C (Castagnoli), bit by bit: a header is a few dozen bytes.
std::uint32_t crc32c(std::string_view bytes) {
  std::uint32_t crc = 0xffffffffu;
  for (const char c : bytes) {
    crc ^= static_cast<std::uint8_t>(c);
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0x82f63b78u & (0u - (crc & 1u)));
  }
  return ~crc;
}

std::uint16_t big_endian16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// A v1 port: 1 to 5 digits, at most 65535.
bool parse_port(std::string_view digits, std::uint16_t& port) {
  if (digits.empty() || digits.size() > 5) return false;
  unsigned value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return false;
  port = static_cast<std::uint16_t>(value);
  return true;
}

// The line without its CRLF: "PROXY TCP4 SRC DST SPORT DPORT", single spaces.
ProxyHeaderParse parse_v1_line(std::string_view line, std::size_t length) {
  line.remove_prefix(kV1Start.size());
  if (line == "UNKNOWN" || line.starts_with("UNKNOWN ")) return ProxyHeader{length, std::nullopt};
  const bool tcp4 = line.starts_with("TCP4 ");
  if (!tcp4 && !line.starts_with("TCP6 ")) return ProxyHeaderInvalid{"v1: unknown protocol"};
  line.remove_prefix(5);
  std::array<std::string_view, 4> fields;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const auto space = line.find(' ');
    const bool last = i + 1 == fields.size();
    if (last != (space == std::string_view::npos)) return ProxyHeaderInvalid{"v1: not four fields"};
    fields[i] = line.substr(0, space);
    if (fields[i].empty()) return ProxyHeaderInvalid{"v1: an empty field"};
    if (!last) line.remove_prefix(space + 1);
  }
  std::uint16_t source_port = 0;
  std::uint16_t destination_port = 0;
  if (!parse_port(fields[2], source_port) || !parse_port(fields[3], destination_port)) {
    return ProxyHeaderInvalid{"v1: a bad port"};
  }
  const int family = tcp4 ? AF_INET : AF_INET6;
  unsigned char ignored[16];
  const std::string source_text(fields[0]);
  const std::string destination_text(fields[1]);
  if (fields[0].size() > 45 || fields[1].size() > 45 || inet_pton(family, source_text.c_str(), ignored) != 1 ||
      inet_pton(family, destination_text.c_str(), ignored) != 1) {
    return ProxyHeaderInvalid{"v1: an address not of its protocol"};
  }
  SocketAddress source;
  SocketAddress::parse(source_text.c_str(), source_port, source);
  return ProxyHeader{length, source};
}

ProxyHeaderParse parse_v1(std::string_view bytes) {
  const std::string_view window = bytes.substr(0, kV1MaxBytes);
  const auto end = window.find("\r\n");
  if (end == std::string_view::npos) {
    if (window.size() >= kV1MaxBytes) return ProxyHeaderInvalid{"v1: longer than 107 bytes"};
    // Only printable text so far, with a CR at most as the last byte.
    for (std::size_t i = 0; i < window.size(); ++i) {
      const auto c = static_cast<unsigned char>(window[i]);
      if (c == '\r' && i + 1 == window.size()) break;
      if (c < 0x20 || c > 0x7e) return ProxyHeaderInvalid{"v1: a control byte in the line"};
    }
    return ProxyHeaderIncomplete{window.size() + 1};
  }
  const std::string_view line = window.substr(0, end);
  for (const char c : line) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) {
      return ProxyHeaderInvalid{"v1: a control byte in the line"};
    }
  }
  return parse_v1_line(line, end + 2);
}

ProxyHeaderParse parse_v2(std::string_view bytes) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  if (bytes.size() > 12 && (b[12] >> 4) != 2) return ProxyHeaderInvalid{"v2: not version 2"};
  if (bytes.size() > 12 && (b[12] & 0x0f) > 1) return ProxyHeaderInvalid{"v2: an unknown command"};
  if (bytes.size() > 13 && ((b[13] >> 4) > 3 || (b[13] & 0x0f) > 2)) {
    return ProxyHeaderInvalid{"v2: an unknown address family or transport"};
  }
  if (bytes.size() < kV2FixedBytes) return ProxyHeaderIncomplete{kV2FixedBytes};
  const std::size_t length = kV2FixedBytes + big_endian16(b + 14);
  if (length > kProxyHeaderMaxBytes) return ProxyHeaderInvalid{"v2: longer than quenby takes"};
  if (bytes.size() < length) return ProxyHeaderIncomplete{length};

  const bool local = (b[12] & 0x0f) == 0;
  const unsigned family = b[13] >> 4;
  const bool stream = (b[13] & 0x0f) == 1;
  // Unspecified, IPv4, IPv6, UNIX: the address block's size.
  constexpr std::size_t kAddressBytes[] = {0, 12, 36, 216};
  const std::size_t addresses = kAddressBytes[family];
  if (length - kV2FixedBytes < addresses) return ProxyHeaderInvalid{"v2: shorter than its addresses"};

  // The extensions after the addresses must fill the rest exactly; a
  // checksum among them must hold.
  std::size_t at = kV2FixedBytes + addresses;
  while (at < length) {
    if (length - at < 3) return ProxyHeaderInvalid{"v2: a truncated extension"};
    const std::size_t value_bytes = big_endian16(b + at + 1);
    if (length - at - 3 < value_bytes) return ProxyHeaderInvalid{"v2: an extension past the header's end"};
    if (b[at] == kTlvCrc32c) {
      if (value_bytes != 4) return ProxyHeaderInvalid{"v2: a checksum that is not 4 bytes"};
      std::string copy(bytes.substr(0, length));
      std::memset(copy.data() + at + 3, 0, 4);
      const std::uint32_t sent = static_cast<std::uint32_t>(b[at + 3]) << 24 |
                                 static_cast<std::uint32_t>(b[at + 4]) << 16 |
                                 static_cast<std::uint32_t>(b[at + 5]) << 8 | b[at + 6];
      if (crc32c(copy) != sent) return ProxyHeaderInvalid{"v2: a bad checksum"};
    }
    at += 3 + value_bytes;
  }

  if (local || !stream || (family != 1 && family != 2)) return ProxyHeader{length, std::nullopt};
  const unsigned char* source = b + kV2FixedBytes;
  if (family == 1) {
    std::uint32_t ip = 0;
    std::memcpy(&ip, source, 4);
    return ProxyHeader{length, SocketAddress::ipv4(ntohl(ip), big_endian16(source + 8))};
  }
  std::array<std::uint8_t, 16> ip{};
  std::memcpy(ip.data(), source, ip.size());
  return ProxyHeader{length, SocketAddress::ipv6(ip, big_endian16(source + 32))};
}

}  // namespace

ProxyHeaderParse parse_proxy_header(std::string_view bytes) {
  if (bytes.empty()) return ProxyHeaderIncomplete{1};
  if (begins_like(bytes, kV1Start)) {
    if (bytes.size() < kV1Start.size()) return ProxyHeaderIncomplete{kV1Start.size()};
    return parse_v1(bytes);
  }
  if (begins_like(bytes, kV2Signature)) return parse_v2(bytes);
  return ProxyHeaderInvalid{"no PROXY header"};
}

ProxyHeaderStart proxy_header_start(std::string_view bytes) {
  const bool v1 = begins_like(bytes, kV1Start);
  const bool v2 = begins_like(bytes, kV2Signature);
  if ((v1 && bytes.size() >= kV1Start.size()) || (v2 && bytes.size() >= kV2Signature.size())) {
    return ProxyHeaderStart::Yes;
  }
  return v1 || v2 ? ProxyHeaderStart::Undecided : ProxyHeaderStart::No;
}

}  // namespace quenby
