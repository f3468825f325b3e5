#include "http/net/tls_listener.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include "http/net/connection_count.h"
#include "http/tls/tls_config.h"
#include "logging/logger.h"

namespace quenby {

using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

std::string address_text(const tcp::endpoint& address) {
  return address.address().to_string() + ":" + std::to_string(address.port());
}

// A connection that failed before it was taken (EPROTO is how Linux reports
// some of those).
bool is_transient(int error) {
  return error == EINTR || error == ECONNREFUSED || error == ECONNRESET || error == ECONNABORTED || error == EPROTO;
}

// The accept loop blocks in accept itself: this thread has nothing else to
// do, and the kernel then wakes it once per connection, with no reactor
// between. Connections are dealt out to the I/O threads in turn; each stays
// on one single-threaded context, so its operations need no strand and its
// completions never wake another thread.
void accept_loop(tcp::acceptor& acceptor, SSL_CTX* tls, const Endpoint& endpoint,
                 const std::vector<asio::io_context*>& connection_contexts, asio::thread_pool& blocking_pool,
                 ConnectionLimits limits, ConnectionCount& connections) {
  for (std::size_t next = 0;; next = (next + 1) % connection_contexts.size()) {
    sockaddr_storage peer{};
    socklen_t peer_length = sizeof peer;
    const int fd = ::accept4(acceptor.native_handle(), reinterpret_cast<sockaddr*>(&peer), &peer_length,
                             SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      const int error = errno;
      if (is_transient(error)) continue;
      // Out of descriptors, say: waiting connections stay in the backlog.
      log_error("accept error: " + std::system_category().message(error));
      std::this_thread::sleep_for(std::chrono::seconds(1));
      continue;
    }
    const asio::any_io_executor executor = connection_contexts[next]->get_executor();
    TcpSocket socket(executor);
    error_code ec;
    socket.assign(tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      log_error("error accepting connection: " + ec.message());
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    socket.local_endpoint(ec);
    if (ec) {
      // Only this connection is lost; the loop goes on.
      log_error("error accepting connection: " + ec.message());
      socket.close(ec);
      continue;
    }
    const SocketAddress peer_address =
        SocketAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&peer), peer_length);
    asio::co_spawn(executor,
                   serve_connection(std::move(socket), tls, ConnectionContext{endpoint, peer_address, blocking_pool},
                                    limits),
                   [open = connections.open()](const std::exception_ptr&) {});
  }
}

}  // namespace

ServeResult serve_tls(const Endpoint& endpoint, const ListenerSetup& setup,
                      const std::vector<asio::io_context*>& connection_contexts,
                      asio::thread_pool& blocking_pool) {
  // The listening socket is only ever used with blocking calls; the context
  // it is opened on never runs.
  asio::io_context listener_context(1);
  tcp::acceptor acceptor(listener_context);
  error_code ec;
  acceptor.open(setup.address.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(setup.address, ec);
  if (!ec) acceptor.listen(128, ec);
  if (ec) return {true, "error creating server listener: " + ec.message()};

  auto config = load_tls_config(setup.certificate_path, setup.key_path);
  if (auto* failure = std::get_if<std::string>(&config)) return {true, *failure};
  SSL_CTX* const tls = std::get<TlsConfig>(config).context.get();

  const std::string bound = address_text(acceptor.local_endpoint());
  log_info("serve_tls; addr=" + bound);
  log_info("listening on https://" + bound);

  ConnectionCount connections;  // outlives every connection: the accept loop never ends
  accept_loop(acceptor, tls, endpoint, connection_contexts, blocking_pool, setup.limits, connections);
  return {false, {}};
}

}  // namespace quenby
