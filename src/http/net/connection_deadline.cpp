#include "http/net/connection_deadline.h"

namespace quenby {

void ConnectionDeadline::watch(std::shared_ptr<ConnectionDeadline> self) {
  ConnectionDeadline& d = *self;
  d.timer_.async_wait([self = std::move(self)](const boost::system::error_code&) mutable {
    ConnectionDeadline& d = *self;
    if (d.stopped_) return;
    // A re-armed timer cancels the pending wait; only a real expiry closes.
    if (d.timer_.expiry() > std::chrono::steady_clock::now()) return watch(std::move(self));
    d.expired_ = true;
    boost::system::error_code ignored;
    d.socket_.shutdown(asio::socket_base::shutdown_both, ignored);
    d.socket_.close(ignored);
  });
}

}  // namespace quenby
