/*
 * Reduces a socket address to the text that stands for its requester, and hashes such text to hex.
 */
#include "policy/requester_fingerprint.h"

#include <arpa/inet.h>
#include <openssl/sha.h>

#include <cstring>

#include "policy/text.h"

namespace quenby {

std::string hash_ip(std::string_view ip_text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(ip_text.data()), ip_text.size(), digest);
  std::string out;
  out.reserve(2 * SHA256_DIGEST_LENGTH);
  for (const unsigned char byte : digest) append_hex_byte(out, byte);
  return out;
}

std::string requester_text(const SocketAddress& address) {
  // Unmapping comes first: the upper 64 bits of ::ffff:a.b.c.d are zero, so mapped IPv4 requesters
  // would otherwise all share "::/64".
  const SocketAddress unmapped = address.unmapped();
  if (!unmapped.is_ipv6()) return unmapped.ip_text();
  // inet_ntop writes RFC 5952 form, and with the low 64 bits zero it never
  // takes the embedded-IPv4 form.
  in6_addr prefix = reinterpret_cast<const sockaddr_in6&>(unmapped.storage).sin6_addr;
  // Clears bytes 8 to 15, so 2001:db8:1:2:3:4:5:6 gives 2001:db8:1:2::/64.
  std::memset(prefix.s6_addr + 8, 0, 8);
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, &prefix, text, sizeof text);
  return std::string(text) + "/64";
}

}  // namespace quenby
