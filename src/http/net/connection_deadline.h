#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/intrusive/set.hpp>
#include <chrono>
#include <optional>

#include "http/net/tls_stream.h"

namespace quenby {

class DeadlineWatch;

// Closes a connection's socket when its current deadline passes, which fails
// whatever read or write is pending on it. One per connection, on the
// connection's thread, declared after the socket's owner: once it is gone,
// nothing touches the socket again, however its scope was left. The socket
// lives on an io_context, whose one watch keeps every deadline on it.
class ConnectionDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  // Not armed until expire_after.
  explicit ConnectionDeadline(TcpSocket& socket);
  ~ConnectionDeadline();
  ConnectionDeadline(const ConnectionDeadline&) = delete;
  ConnectionDeadline& operator=(const ConnectionDeadline&) = delete;

  void expire_after(Clock::duration d);
  void expire_at(Clock::time_point t);
  void disarm() { expire_at(Clock::time_point::max()); }
  // When it closes the socket; time_point::max() while disarmed.
  Clock::time_point expiry() const { return expiry_; }
  bool expired() const { return expired_; }

 private:
  friend class DeadlineWatch;
  using Hook = boost::intrusive::set_member_hook<boost::intrusive::link_mode<boost::intrusive::safe_link>,
                                                 boost::intrusive::optimize_size<true>>;

  Hook hook_;  // in the watch's order while armed
  TcpSocket& socket_;
  DeadlineWatch& watch_;
  Clock::time_point expiry_ = Clock::time_point::max();
  bool expired_ = false;
};

// The armed deadlines of one io_context's connections in the order they
// fall due, and one timer for the earliest. Each deadline is its own entry,
// so watching costs a connection no allocation and no pending wait of its
// own, and moving a deadline later (what every request does) no timer
// change: the timer that wakes early finds nothing due and waits for the
// next. An asio service, so that the context's threads share no state.
class DeadlineWatch : public asio::io_context::service {
 public:
  static asio::io_context::id id;

  explicit DeadlineWatch(asio::io_context& context);

  // Moves the deadline to expiry; time_point::max() takes it out.
  void update(ConnectionDeadline& deadline, ConnectionDeadline::Clock::time_point expiry);

 private:
  struct ByExpiry {
    bool operator()(const ConnectionDeadline& a, const ConnectionDeadline& b) const { return a.expiry_ < b.expiry_; }
  };
  using Order =
      boost::intrusive::multiset<ConnectionDeadline,
                                 boost::intrusive::member_hook<ConnectionDeadline, ConnectionDeadline::Hook,
                                                               &ConnectionDeadline::hook_>,
                                 boost::intrusive::compare<ByExpiry>, boost::intrusive::constant_time_size<false>>;

  void shutdown() override;
  void arm(ConnectionDeadline::Clock::time_point at);
  void expire_due();

  Order armed_;
  asio::steady_timer timer_;
  // What the timer waits for; time_point::max() while it waits for nothing.
  ConnectionDeadline::Clock::time_point timer_at_ = ConnectionDeadline::Clock::time_point::max();
  bool shut_down_ = false;
};

}  // namespace quenby
