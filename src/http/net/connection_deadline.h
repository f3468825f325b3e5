#pragma once

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>

#include "http/net/tls_stream.h"

namespace quenby {

// Closes a connection's socket when its current deadline passes, which fails
// whatever read or write is pending on it. One per connection, on its strand.
class ConnectionDeadline {
 public:
  explicit ConnectionDeadline(TcpSocket& socket) : socket_(socket), timer_(socket.get_executor()) {
    timer_.expires_at(std::chrono::steady_clock::time_point::max());
  }

  void expire_after(std::chrono::steady_clock::duration d) { timer_.expires_after(d); }
  void disarm() { timer_.expires_at(std::chrono::steady_clock::time_point::max()); }
  void stop() {
    stopped_ = true;
    timer_.cancel();
  }
  bool expired() const { return expired_; }

  // Waits until stop() or the expiry, beside the connection's own coroutine.
  // The wait holds its own reference, since it may wake after the connection
  // is gone. A plain timer wait, not a coroutine: it is with every idle
  // connection for its whole life, so it should weigh little.
  static void watch(std::shared_ptr<ConnectionDeadline> self);

 private:
  TcpSocket& socket_;
  asio::steady_timer timer_;
  bool stopped_ = false;
  bool expired_ = false;
};

}  // namespace quenby
