#include "http/net/connection_deadline.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quenby {

asio::awaitable<void> ConnectionDeadline::watch(std::shared_ptr<ConnectionDeadline> self) {
  ConnectionDeadline& d = *self;
  while (!d.stopped_) {
    boost::system::error_code ec;
    co_await d.timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (d.stopped_) break;
    // A re-armed timer cancels the pending wait; only a real expiry closes.
    if (d.timer_.expiry() <= std::chrono::steady_clock::now()) {
      d.expired_ = true;
      boost::system::error_code ignored;
      d.socket_.shutdown(asio::socket_base::shutdown_both, ignored);
      d.socket_.close(ignored);
      break;
    }
  }
}

}  // namespace quenby
