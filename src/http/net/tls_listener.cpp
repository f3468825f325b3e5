#include "http/net/tls_listener.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/tls_config.h"
#include "logging/logger.h"

namespace quenby {

using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

std::string address_text(const tcp::endpoint& address) {
  return address.address().to_string() + ":" + std::to_string(address.port());
}

bool is_transient(const error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
         ec == asio::error::connection_aborted;
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, SSL_CTX* tls, const Endpoint& endpoint,
                                  const std::vector<asio::io_context*>& connection_contexts,
                                  asio::thread_pool& blocking_pool, ConnectionLimits limits) {
  asio::steady_timer pause(acceptor.get_executor());
  for (std::size_t next = 0;; next = (next + 1) % connection_contexts.size()) {
    error_code ec;
    tcp::endpoint peer;
    // A connection stays on one single-threaded context: its operations need
    // no strand, and its completions never wake another thread.
    const asio::any_io_executor executor = connection_contexts[next]->get_executor();
    TcpSocket socket = co_await acceptor.async_accept(executor, peer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (is_transient(ec)) continue;
      // Out of descriptors, say: waiting connections stay in the backlog.
      log_error("accept error: " + ec.message());
      pause.expires_after(std::chrono::seconds(1));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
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
        SocketAddress::from_sockaddr(peer.data(), static_cast<socklen_t>(peer.size()));
    asio::co_spawn(executor,
                   serve_connection(std::move(socket), tls, ConnectionContext{endpoint, peer_address, blocking_pool},
                                    limits),
                   asio::detached);
  }
}

}  // namespace

ServeResult serve_tls(const Endpoint& endpoint, const ListenerSetup& setup, asio::io_context& accept_context,
                      const std::vector<asio::io_context*>& connection_contexts,
                      asio::thread_pool& blocking_pool) {
  tcp::acceptor acceptor(accept_context);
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

  asio::co_spawn(accept_context,
                 accept_loop(acceptor, tls, endpoint, connection_contexts, blocking_pool, setup.limits),
                 asio::detached);
  accept_context.run();
  return {false, {}};
}

}  // namespace quenby
