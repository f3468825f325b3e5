#include "policy/client_address.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace quenby {
namespace {

SocketAddress address_of(const char* ip) {
  SocketAddress address;
  EXPECT_TRUE(SocketAddress::parse(ip, 4711, address)) << ip;
  return address;
}

TEST(ClientAddress, TheRightmostUntrustedAddressOfTheForwardedListIsTheClient) {
  const TrustedProxies trusted = TrustedProxies::parse("127.0.0.1, 10.0.0.0/8, ::1").value();
  const struct {
    const char* peer;
    const char* list;
    const char* client;  // its IP text
  } cases[] = {
      // From a peer that is not trusted the list means nothing.
      {"127.0.0.9", "192.0.2.1", "127.0.0.9"},
      {"2001:db8::9", "192.0.2.1", "2001:db8::9"},
      // A trusted proxy names the client.
      {"127.0.0.1", "192.0.2.1", "192.0.2.1"},
      {"::1", "2001:db8::7", "2001:db8::7"},
      {"::ffff:127.0.0.1", "192.0.2.1", "192.0.2.1"},
      // Forged entries left of the client are never reached.
      {"127.0.0.1", "6.6.6.6, 192.0.2.1", "192.0.2.1"},
      {"127.0.0.1", "not an address, 192.0.2.1", "192.0.2.1"},
      // Trusted hops are walked over, from the right.
      {"127.0.0.1", "192.0.2.1, 10.1.1.1", "192.0.2.1"},
      {"127.0.0.1", "6.6.6.6,192.0.2.1,10.1.1.1,10.2.2.2", "192.0.2.1"},
      // Several fields joined by commas are one list; empty items count for nothing.
      {"127.0.0.1", "192.0.2.1,, 10.1.1.1 ,", "192.0.2.1"},
      // Forms with a port or brackets.
      {"127.0.0.1", "192.0.2.1:5555", "192.0.2.1"},
      {"127.0.0.1", "[2001:db8::7]:5555", "2001:db8::7"},
      {"127.0.0.1", "[2001:db8::7]", "2001:db8::7"},
      {"127.0.0.1", "\t192.0.2.1\t", "192.0.2.1"},
      // Missing, empty, all trusted, or malformed on the way: the socket's address.
      {"127.0.0.1", "", "127.0.0.1"},
      {"127.0.0.1", " , ", "127.0.0.1"},
      {"127.0.0.1", "10.1.1.1, ::1", "127.0.0.1"},
      {"127.0.0.1", "unknown", "127.0.0.1"},
      {"127.0.0.1", "192.0.2.1, garbage", "127.0.0.1"},
      {"127.0.0.1", "192.0.2.1 10.1.1.1", "127.0.0.1"},
      {"127.0.0.1", "192.0.2.1:", "127.0.0.1"},
      {"127.0.0.1", "192.0.2.1:99999", "127.0.0.1"},
      {"127.0.0.1", "[192.0.2.1]", "127.0.0.1"},
      {"127.0.0.1", "[2001:db8::7", "127.0.0.1"},
      {"127.0.0.1", "[2001:db8::7]x", "127.0.0.1"},
      {"127.0.0.1", "2001:db8::7%eth0", "127.0.0.1"},
      {"127.0.0.1", "192.0.2.256", "127.0.0.1"},
      {"127.0.0.1", "0x7f.1.1.1", "127.0.0.1"},
      {"127.0.0.1", "_hidden", "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.peer) + " says \"" + c.list + "\"");
    EXPECT_EQ(client_from_forwarded_for(address_of(c.peer), c.list, trusted).ip_text(), c.client);
  }
  // No one is trusted: the list is always ignored.
  EXPECT_EQ(client_from_forwarded_for(address_of("127.0.0.1"), "192.0.2.1", TrustedProxies()).ip_text(), "127.0.0.1");
}

}  // namespace
}  // namespace quenby
