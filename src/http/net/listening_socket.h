#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <string_view>

#include "http/net/limits.h"

namespace quenby {

// Opens acceptor on address, binds and listens with backlog, so that a
// failure can stop startup. [::] takes IPv4 clients too, whatever the
// system's default.
boost::system::error_code listen_on(boost::asio::ip::tcp::acceptor& acceptor,
                                    const boost::asio::ip::tcp::endpoint& address, int backlog);

// After an accept failed for want of resources (out of descriptors, say):
// logs "<listener>accept error: <error>" and returns how long the listener
// waits before it accepts again. The waiting connections stay in the
// backlog meanwhile, and the log gets a line per pause, not one per retry.
LimitDuration back_off_after_accept_error(std::string_view listener, const boost::system::error_code& error,
                                          const ConnectionLimits& limits);

}  // namespace quenby
