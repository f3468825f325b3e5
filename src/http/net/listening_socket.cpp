/*
 * Prepares an acceptor step by step, stopping at the first error and returning it, and turns a
 * failed accept into a log line and a pause for the caller to wait out.
 */
#include "http/net/listening_socket.h"

#include <boost/asio/ip/v6_only.hpp>
#include <string>

#include "logging/logger.h"

namespace quenby {

namespace asio = boost::asio;
using boost::system::error_code;

error_code listen_on(asio::ip::tcp::acceptor& acceptor, const asio::ip::tcp::endpoint& address, int backlog) {
  error_code ec;
  acceptor.open(address.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  // Must come before bind, as the system refuses to change this option once the socket has an
  // address.
  if (!ec && address.address().is_v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
  if (!ec) acceptor.bind(address, ec);
  if (!ec) acceptor.listen(backlog, ec);
  return ec;
}

LimitDuration back_off_after_accept_error(std::string_view listener, const error_code& error,
                                          const ConnectionLimits& limits) {
  log_error(std::string(listener) + "accept error: " + error.message());
  return limits.accept_error_pause;
}

}  // namespace quenby
