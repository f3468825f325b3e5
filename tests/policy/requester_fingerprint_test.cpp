#include "policy/requester_fingerprint.h"

#include <gtest/gtest.h>

#include "policy/socket_address.h"

namespace quenby {
namespace {

TEST(RequesterFingerprint, IsTheSha256OfExactlyTheIpText) {
  // sha256 of the nine bytes "127.0.0.1", no terminator or line end.
  EXPECT_EQ(hash_ip("127.0.0.1"), "12ca17b49af2289436f303e0166030a21e525d266e209267433801a8fd4071a0");
  EXPECT_EQ(hash_ip(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(RequesterFingerprint, DifferentAddressesDifferAndTheFormIsFixed) {
  for (const char* ip : {"127.0.0.1", "127.0.0.2", "192.0.2.7", "::ffff:192.0.2.7", "2001:db8::1"}) {
    const std::string fingerprint = hash_ip(ip);
    EXPECT_EQ(fingerprint.size(), 64u);
    EXPECT_EQ(fingerprint.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  EXPECT_NE(hash_ip("127.0.0.1"), hash_ip("127.0.0.2"));
  EXPECT_EQ(hash_ip(std::string(1000, 'x')).size(), 64u);
}

SocketAddress address_of(const char* ip) {
  SocketAddress address;
  EXPECT_TRUE(SocketAddress::parse(ip, 4711, address)) << ip;
  return address;
}

TEST(RequesterFingerprint, IPv4IsItsDottedTextAndIPv6ItsSlash64) {
  const struct {
    const char* peer;
    const char* requester;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"192.0.2.7", "192.0.2.7"},
      // An IPv4 client through a dual-stack socket is the IPv4 requester.
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"::FFFF:127.0.0.1", "127.0.0.1"},
      // RFC 5952: lower case, no leading zeros, the longest zero run as "::".
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:DB8:0001:0002:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:db8::1", "2001:db8::/64"},
      {"2001:db8:0:1:ffff:ffff:ffff:ffff", "2001:db8:0:1::/64"},
      {"2001:0:0:1::5", "2001:0:0:1::/64"},  // the first of two equal runs is the one compressed
      {"fe80::1", "fe80::/64"},
      {"::1", "::/64"},
      {"::", "::/64"},
      // IPv4-compatible and other IPv6 forms are IPv6, not IPv4.
      {"::192.0.2.7", "::/64"},
      {"64:ff9b::192.0.2.7", "64:ff9b::/64"},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "ffff:ffff:ffff:ffff::/64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer);
    EXPECT_EQ(requester_text(address_of(c.peer)), c.requester);
  }
  // The IPv4 fingerprint is what it always was: the digest of the dotted text.
  EXPECT_EQ(hash_ip(requester_text(address_of("::ffff:127.0.0.1"))),
            "12ca17b49af2289436f303e0166030a21e525d266e209267433801a8fd4071a0");
  // One /64 is one requester; the next /64 is another.
  EXPECT_EQ(hash_ip(requester_text(address_of("2001:db8:1:2::a"))),
            hash_ip(requester_text(address_of("2001:db8:1:2:ffff::b"))));
  EXPECT_NE(hash_ip(requester_text(address_of("2001:db8:1:2::a"))),
            hash_ip(requester_text(address_of("2001:db8:1:3::a"))));
}

}  // namespace
}  // namespace quenby
