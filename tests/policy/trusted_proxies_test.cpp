#include "policy/trusted_proxies.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "policy/address_range.h"

namespace quenby {
namespace {

SocketAddress address_of(const char* ip) {
  SocketAddress address;
  EXPECT_TRUE(SocketAddress::parse(ip, 80, address)) << ip;
  return address;
}

TEST(AddressRange, HoldsExactlyTheAddressesOfItsPrefix) {
  const struct {
    const char* range;
    const char* address;
    bool inside;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.2", false},
      {"127.0.0.0/8", "127.255.255.255", true},
      {"127.0.0.0/8", "128.0.0.0", false},
      {"10.0.0.0/9", "10.127.0.1", true},
      {"10.0.0.0/9", "10.128.0.1", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "2001:db8::1", false},  // IPv4 ranges hold no IPv6 address
      {"192.0.2.0/24", "::ffff:192.0.2.9", true},  // as a dual-stack socket shows IPv4
      {"192.0.2.0/24", "::ffff:192.0.3.9", false},
      {"::1", "::1", true},
      {"::1", "::2", false},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"2001:db8:0:0:8000::/65", "2001:db8::8000:0:0:1", true},
      {"2001:db8:0:0:8000::/65", "2001:db8::7fff:0:0:1", false},
      {"::/0", "::ffff:192.0.2.9", false},  // a mapped address is IPv4
      {"::/0", "fe80::1", true},
      {"::ffff:192.0.2.9", "192.0.2.9", false},  // name IPv4 proxies in IPv4 form
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.range) + " " + c.address);
    const auto range = AddressRange::parse(c.range);
    ASSERT_TRUE(range.has_value());
    EXPECT_EQ(range->contains(address_of(c.address)), c.inside);
  }
}

TEST(AddressRange, RefusesWhatIsNoAddressOrRange) {
  for (const char* text : {"", "/8", "10.0.0.0/", "10.0.0.0/33", "10.0.0.0/-1", "10.0.0.0/8/8", "10.0.0.0/ 8",
                           "10.0.0.0/0008", "10.0.0.1/8", "10.0.0.128/25x", "2001:db8::1/64", "::/129", "localhost",
                           "10.0.0", "10.0.0.0.0", "[::1]", "::1%lo", " 10.0.0.1", "fe80::/10 "}) {
    EXPECT_FALSE(AddressRange::parse(text).has_value()) << "\"" << text << "\"";
  }
}

TEST(TrustedProxies, ListsAreCommaSeparatedAndMatchAnyOfTheirRanges) {
  auto parsed = TrustedProxies::parse("127.0.0.1, 10.0.0.0/8,\t2001:db8::/48 ");
  ASSERT_TRUE(parsed.ok()) << parsed.failure().text;
  const TrustedProxies& trusted = parsed.value();
  for (const char* ip : {"127.0.0.1", "10.9.8.7", "::ffff:10.0.0.1", "2001:db8:0:ffff::1"}) {
    EXPECT_TRUE(trusted.contains(address_of(ip))) << ip;
  }
  for (const char* ip : {"127.0.0.2", "11.0.0.1", "2001:db8:1::1", "::1"}) EXPECT_FALSE(trusted.contains(address_of(ip))) << ip;
  EXPECT_FALSE(trusted.contains(SocketAddress{}));  // no address at all

  EXPECT_TRUE(TrustedProxies::parse("").value().empty());
  EXPECT_TRUE(TrustedProxies::parse("  ").value().empty());
  for (const char* text : {",", "127.0.0.1,", ",127.0.0.1", "127.0.0.1 10.0.0.1", "127.0.0.1;10.0.0.1"}) {
    EXPECT_FALSE(TrustedProxies::parse(text).ok()) << text;
  }
}

}  // namespace
}  // namespace quenby
