/*
 * Tests the table that limits open connections per address. take() returns a slot that converts to
 * true when there was room, and destroying that slot gives the place back, so the tests steer the
 * count through the lifetime of slots.
 */
#include "http/net/connections_per_address.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

namespace quenby {
namespace {

// Uses EXPECT, since ASSERT needs a function returning void; a bad literal fails the test but
// still returns an address.
SocketAddress address(const char* ip, std::uint16_t port) {
  SocketAddress out;
  EXPECT_TRUE(SocketAddress::parse(ip, port, out)) << ip;
  return out;
}

TEST(ConnectionsPerAddress, EachAddressHasAtMostTheLimitOpenWhateverItsPorts) {
  ConnectionsPerAddress table(2);
  auto first = table.take(address("192.0.2.1", 1000));
  auto second = table.take(address("192.0.2.1", 1001));
  EXPECT_TRUE(first);
  EXPECT_TRUE(second);
  struct Case {
    const char* ip;
    bool room;
  } cases[] = {
      {"192.0.2.1", false},         // full
      {"::ffff:192.0.2.1", false},  // the same address, seen through IPv6
      {"192.0.2.2", true},          // a neighbour has its own count
      {"2001:db8::1", true},
  };
  // Keeps the granted slots open, so each row is tried with the earlier ones still counted.
  std::vector<ConnectionsPerAddress::Slot> held;
  for (const Case& c : cases) {
    auto slot = table.take(address(c.ip, 2000));
    EXPECT_EQ(static_cast<bool>(slot), c.room) << c.ip;
    if (slot) held.push_back(std::move(slot));
  }
}

TEST(ConnectionsPerAddress, AClosedConnectionGivesItsSlotBackAndAnIdleAddressLeavesNoEntry) {
  ConnectionsPerAddress table(1);
  {
    // The optional lets the test destroy the moved-from slot at a chosen moment, while moved still
    // holds the only place.
    std::optional<ConnectionsPerAddress::Slot> slot = table.take(address("192.0.2.1", 1));
    ASSERT_TRUE(*slot);
    // The refused slot dies at the end of this line and must not free the place it never had.
    EXPECT_FALSE(table.take(address("192.0.2.1", 2)));
    ConnectionsPerAddress::Slot moved = std::move(*slot);
    slot.reset();  // a moved-from slot gives nothing back
    EXPECT_FALSE(table.take(address("192.0.2.1", 3)));
  }
  EXPECT_EQ(table.addresses(), 0u);
  auto again = table.take(address("192.0.2.1", 4));
  EXPECT_TRUE(again);
  EXPECT_EQ(table.addresses(), 1u);
  EXPECT_FALSE(ConnectionsPerAddress(0).take(address("192.0.2.1", 5)));
}

// Connections are taken on the accept thread and given back on the I/O threads.
TEST(ConnectionsPerAddress, ConcurrentTakesAndReleasesLeaveNothingBehind) {
  constexpr int kThreads = 4;
  constexpr std::size_t kLimit = 3;
  ConnectionsPerAddress table(kLimit);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&table, t] {
      std::vector<ConnectionsPerAddress::Slot> held;
      for (int i = 0; i < 20000; ++i) {
        const std::string ip = "192.0.2." + std::to_string((i + t) % 5);
        if (auto slot = table.take(address(ip.c_str(), 1))) held.push_back(std::move(slot));
        // Gives back five slots at a time; what remains is released when the thread's function
        // ends, so after the joins the table must be empty.
        if (held.size() > 4) held.clear();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(table.addresses(), 0u);
  // Every slot came back: each address has its whole limit again.
  std::vector<ConnectionsPerAddress::Slot> all;
  for (std::size_t i = 0; i < kLimit; ++i) all.push_back(table.take(address("192.0.2.0", 1)));
  for (const auto& slot : all) EXPECT_TRUE(slot);
}

}  // namespace
}  // namespace quenby
