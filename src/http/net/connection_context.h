#pragma once

#include <boost/asio/thread_pool.hpp>

#include "http/endpoint.h"
#include "policy/socket_address.h"

namespace quenby {

namespace asio = boost::asio;

// What a protocol session needs besides its stream.
struct ConnectionContext {
  const Endpoint& endpoint;
  SocketAddress peer;
  // Handler calls that may block run here, never on an I/O thread.
  asio::thread_pool& blocking_pool;
};

}  // namespace quenby
