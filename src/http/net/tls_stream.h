#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "http/endpoint.h"
#include "send/socket_address.h"

namespace quenby {

namespace asio = boost::asio;

// A connection's socket runs on a strand of the connection runtime, held as
// a polymorphic executor (Beast's composed operations want that form).
using ConnectionExecutor = asio::any_io_executor;
using TcpSocket = asio::ip::tcp::socket;
using TlsStream = asio::ssl::stream<TcpSocket>;

// What a protocol session needs besides its stream.
struct ConnectionContext {
  const Endpoint& endpoint;
  SocketAddress peer;
  // Handler calls that may block run here, never on an I/O thread.
  asio::thread_pool& blocking_pool;
};

}  // namespace quenby
