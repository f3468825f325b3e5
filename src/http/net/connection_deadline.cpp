/*
 * Keeps the armed deadlines of an io_context in one ordered set served by one timer. A
 * ConnectionDeadline passes each change to DeadlineWatch::update, which sorts it in again and arms
 * the timer only for an earlier expiry. When the timer fires, expire_due closes the sockets that
 * are due and arms it for the next.
 */
#include "http/net/connection_deadline.h"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

namespace quenby {

using Clock = ConnectionDeadline::Clock;

namespace {

DeadlineWatch& watch_of(TcpSocket& socket) {
  auto& context = asio::query(socket.get_executor(), asio::execution::context);
  return asio::use_service<DeadlineWatch>(static_cast<asio::io_context&>(context));
}

}  // namespace

ConnectionDeadline::ConnectionDeadline(TcpSocket& socket) : socket_(socket), watch_(watch_of(socket)) {}

ConnectionDeadline::~ConnectionDeadline() { disarm(); }

void ConnectionDeadline::expire_after(Clock::duration d) {
  const Clock::time_point now = Clock::now();
  // Compared by subtraction, as now + d would overflow for a huge d; such a deadline counts as
  // disarmed.
  expire_at(d >= Clock::time_point::max() - now ? Clock::time_point::max() : now + d);
}

void ConnectionDeadline::expire_at(Clock::time_point t) { watch_.update(*this, t); }

asio::io_context::id DeadlineWatch::id;

DeadlineWatch::DeadlineWatch(asio::io_context& context) : service(context), timer_(context) {}

void DeadlineWatch::update(ConnectionDeadline& deadline, Clock::time_point expiry) {
  // Unlinked before expiry_ changes, since the set is ordered by it.
  if (deadline.hook_.is_linked()) armed_.erase(armed_.iterator_to(deadline));
  deadline.expiry_ = expiry;
  if (expiry == Clock::time_point::max() || shut_down_) {
    // With nothing left to watch, nothing waits: a context whose work is
    // done can stop.
    if (armed_.empty() && timer_at_ != Clock::time_point::max()) {
      timer_at_ = Clock::time_point::max();
      timer_.cancel();
    }
    return;
  }
  armed_.insert(deadline);
  // With the timer at 10 s, moving its deadline to 15 leaves it alone: it wakes at 10, closes
  // nothing and arms for 15.
  if (expiry < timer_at_) arm(expiry);
}

void DeadlineWatch::arm(Clock::time_point at) {
  timer_at_ = at;
  // Setting the expiry cancels the wait before, whose handler then does nothing.
  timer_.expires_at(at);
  timer_.async_wait([this](const boost::system::error_code& ec) {
    if (ec != asio::error::operation_aborted) expire_due();
  });
}

void DeadlineWatch::expire_due() {
  timer_at_ = Clock::time_point::max();
  const Clock::time_point now = Clock::now();
  while (!armed_.empty() && armed_.begin()->expiry_ <= now) {
    ConnectionDeadline& due = *armed_.begin();
    armed_.erase(armed_.begin());
    due.expired_ = true;
    boost::system::error_code ignored;
    due.socket_.shutdown(asio::socket_base::shutdown_both, ignored);
    due.socket_.close(ignored);
  }
  if (!armed_.empty()) arm(armed_.begin()->expiry_);
}

void DeadlineWatch::shutdown() {
  // The connections still open are let go without their deadlines.
  shut_down_ = true;
  // Unlinks the hooks, so that a deadline destroyed later, whose disarm still calls update, has
  // nothing to erase.
  armed_.clear();
}

}  // namespace quenby
