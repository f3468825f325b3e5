#include "http/net/connection_deadline.h"

namespace quenby {

ConnectionDeadline::ConnectionDeadline(TcpSocket& socket)
    : watch_(std::make_shared<Watch>(socket)) {
  disarm();
  wait(watch_);
}

ConnectionDeadline::~ConnectionDeadline() {
  watch_->socket = nullptr;
  watch_->timer.cancel();
}

void ConnectionDeadline::wait(std::shared_ptr<Watch> watch) {
  Watch& w = *watch;
  w.timer.async_wait([watch = std::move(watch)](const boost::system::error_code&) mutable {
    Watch& w = *watch;
    if (w.socket == nullptr) return;
    // A re-armed timer cancels the pending wait; only a real expiry closes.
    if (w.timer.expiry() > std::chrono::steady_clock::now()) return wait(std::move(watch));
    w.expired = true;
    boost::system::error_code ignored;
    w.socket->shutdown(asio::socket_base::shutdown_both, ignored);
    w.socket->close(ignored);
  });
}

}  // namespace quenby
