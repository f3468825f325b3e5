#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "policy/socket_address.h"

namespace quenby {

// How many connections each source address has open, each held to a limit,
// so that one address cannot take the descriptors, memory and threads' time
// that the others need. An address has an entry only while it has a
// connection open: the table never outgrows the open connections. One lock,
// taken once when a connection is accepted and once when it closes.
class ConnectionsPerAddress {
 public:
  using Key = std::array<std::uint8_t, 16>;  // the IP address; IPv4 as IPv4-mapped IPv6

  // One open connection's place in its address's count, given back when it
  // is destroyed. Empty when the address had no room.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept
        : table_(std::exchange(other.table_, nullptr)), entry_(std::exchange(other.entry_, nullptr)) {}
    Slot& operator=(Slot&& other) noexcept {
      if (this != &other) {
        give_back();
        table_ = std::exchange(other.table_, nullptr);
        entry_ = std::exchange(other.entry_, nullptr);
      }
      return *this;
    }
    Slot(const Slot&) = delete;
    ~Slot() { give_back(); }
    explicit operator bool() const { return table_ != nullptr; }

   private:
    friend class ConnectionsPerAddress;
    using Entry = std::pair<const Key, std::size_t>;
    Slot(ConnectionsPerAddress& table, Entry& entry) : table_(&table), entry_(&entry) {}
    void give_back() {
      if (table_ != nullptr) table_->release(entry_);
      table_ = nullptr;
    }
    ConnectionsPerAddress* table_ = nullptr;
    Entry* entry_ = nullptr;  // a map node keeps its place when the map grows
  };

  // limit: ConnectionLimits::per_address.
  explicit ConnectionsPerAddress(std::size_t limit) : limit_(limit) {}
  ConnectionsPerAddress(const ConnectionsPerAddress&) = delete;
  ConnectionsPerAddress& operator=(const ConnectionsPerAddress&) = delete;

  // A slot for one more connection from peer's IP address, whatever its
  // port, or an empty one when that address has the limit open already.
  Slot take(const SocketAddress& peer);

  // The addresses with a connection open.
  std::size_t addresses() const;

  static Key key_of(const SocketAddress& peer);

 private:
  struct KeyHash {
    std::size_t operator()(const Key& key) const;
  };
  void release(Slot::Entry* entry);

  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::unordered_map<Key, std::size_t, KeyHash> open_;
};

}  // namespace quenby
