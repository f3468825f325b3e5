#pragma once

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>

#include "http/net/tls_stream.h"

namespace quenby {

// Closes a connection's socket when its current deadline passes, which fails
// whatever read or write is pending on it. One per connection, on the
// connection's thread, declared after the socket's owner: once it is gone,
// the watcher never touches the socket again, however its scope was left.
class ConnectionDeadline {
 public:
  // Not armed until expire_after.
  explicit ConnectionDeadline(TcpSocket& socket);
  ~ConnectionDeadline();
  ConnectionDeadline(const ConnectionDeadline&) = delete;
  ConnectionDeadline& operator=(const ConnectionDeadline&) = delete;

  void expire_after(std::chrono::steady_clock::duration d) { watch_->timer.expires_after(d); }
  void expire_at(std::chrono::steady_clock::time_point t) { watch_->timer.expires_at(t); }
  void disarm() { watch_->timer.expires_at(std::chrono::steady_clock::time_point::max()); }
  // When it closes the socket; time_point::max() while disarmed.
  std::chrono::steady_clock::time_point expiry() const { return watch_->timer.expiry(); }
  bool expired() const { return watch_->expired; }

 private:
  // What the pending wait shares with the deadline: the wait may wake after
  // the deadline is gone. A plain timer wait, not a coroutine: it is with
  // every idle connection for its whole life, so it should weigh little.
  struct Watch {
    explicit Watch(TcpSocket& watched) : socket(&watched), timer(watched.get_executor()) {}
    TcpSocket* socket;  // null once the deadline is gone
    asio::steady_timer timer;
    bool expired = false;
  };
  static void wait(std::shared_ptr<Watch> watch);

  std::shared_ptr<Watch> watch_;
};

}  // namespace quenby
