/*
 * Counts open connections per IP address under one mutex. take finds or makes the address's entry
 * and returns a Slot pointing at it; giving the Slot back calls release, which counts down and
 * erases the entry at zero. The table must therefore outlive its slots.
 */
#include "http/net/connections_per_address.h"

#include <cstring>
#include <functional>

namespace quenby {

ConnectionsPerAddress::Key ConnectionsPerAddress::key_of(const SocketAddress& peer) {
  Key key{};
  if (peer.storage.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(peer.storage);
    // An IPv4 peer and the same address in IPv4-mapped IPv6 form get one key, and so share one
    // count.
    key[10] = key[11] = 0xff;
    std::memcpy(key.data() + 12, &in.sin_addr, 4);
  } else if (peer.storage.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(peer.storage);
    std::memcpy(key.data(), &in6.sin6_addr, key.size());
  }
  return key;
}

std::size_t ConnectionsPerAddress::KeyHash::operator()(const Key& key) const {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  std::memcpy(&high, key.data(), 8);
  std::memcpy(&low, key.data() + 8, 8);
  // The map takes the hash modulo a prime, so the last bytes, where
  // neighbouring addresses differ, may stay as they are.
  return std::hash<std::uint64_t>{}(low ^ (high * 0x9e3779b97f4a7c15ULL));
}

ConnectionsPerAddress::Slot ConnectionsPerAddress::take(const SocketAddress& peer) {
  if (limit_ == 0) return {};
  std::lock_guard lock(mutex_);
  const auto entry = open_.try_emplace(key_of(peer), 0).first;
  // limit_ is at least 1 here, so an entry just made at 0 passes, and a refusal leaves no empty
  // entry behind.
  if (entry->second >= limit_) return {};
  ++entry->second;
  return Slot(*this, *entry);
}

void ConnectionsPerAddress::release(Slot::Entry* entry) {
  std::lock_guard lock(mutex_);
  if (--entry->second == 0) open_.erase(entry->first);
}

std::size_t ConnectionsPerAddress::addresses() const {
  std::lock_guard lock(mutex_);
  return open_.size();
}

}  // namespace quenby
