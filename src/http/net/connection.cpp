#include "http/net/connection.h"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "http/net/http2_session.h"
#include "http/net/proxy_header_read.h"
#include "http/net/task_failure.h"
#include "logging/logger.h"

namespace quenby {

using boost::system::error_code;

namespace {

constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// Enough to tell the protocol; what is read with it goes on to the
// protocol's own buffers.
constexpr std::size_t kFirstReadBytes = 1024;

std::string_view view_of(const boost::beast::flat_buffer& buffer) {
  const auto data = buffer.data();
  return {static_cast<const char*>(data.data()), data.size()};
}

// Reads until the bytes either differ from the HTTP/2 preface or hold all of it.
asio::awaitable<error_code> read_protocol_start(TlsStream& stream, boost::beast::flat_buffer& buffer) {
  for (;;) {
    const std::string_view seen = view_of(buffer);
    const auto compared = std::min(seen.size(), kHttp2Preface.size());
    if (seen.substr(0, compared) != kHttp2Preface.substr(0, compared) || compared == kHttp2Preface.size()) {
      co_return error_code{};
    }
    const auto [ec, n] =
        co_await stream.async_read_some(buffer.prepare(kFirstReadBytes), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return ec;
    buffer.commit(n);
  }
}

// What the handshake came to: the version agreed and whether it resumed a session.
void count_handshake(Metrics& metrics, const TlsStream& stream, bool failed) {
  if (failed) {
    metrics.tls_handshake_failures.add();
    return;
  }
  SSL* const ssl = stream.native_handle();
  const TlsVersion version = SSL_version(ssl) == TLS1_3_VERSION ? TlsVersion::Tls13 : TlsVersion::Tls12;
  metrics.tls_handshake(version, SSL_session_reused(ssl) == 1).add();
}

}  // namespace

asio::awaitable<void> serve_connection(TcpSocket socket, SSL_CTX* tls, ConnectionContext context,
                                       const Limits& limits, ConnectionHolds holds) {
  // Behind a PROXY protocol balancer its header comes first, within the
  // first request's time.
  auto first_request_timeout = limits.connection.first_request_timeout;
  if (context.client_address != nullptr && context.client_address->from == ClientAddressFrom::ProxyProtocol) {
    const auto opened = std::chrono::steady_clock::now();
    std::optional<SocketAddress> client;
    const bool trusted = context.client_address->trusted.contains(context.peer);
    {
      ConnectionDeadline header_deadline(socket);
      header_deadline.expire_after(first_request_timeout);
      client = co_await read_proxy_header(socket, context.peer, trusted);
    }
    if (!client) co_return;
    context.peer = *client;
    // The client a trusted balancer named is held to its address's limit,
    // as it would be if it came by itself.
    if (context.per_address != nullptr && trusted) {
      holds.slot = context.per_address->take(context.peer);
      if (!holds.slot) {
        context.metrics.connections_over_address_limit.add();
        co_return;
      }
    }
    first_request_timeout -= std::chrono::steady_clock::now() - opened;
  }

  auto transport = std::make_unique<ConnectionTransport>(std::move(socket), tls, limits.tls, std::move(holds));
  TlsStream& stream = transport->stream;
  ConnectionDeadline& deadline = transport->deadline;
  deadline.expire_after(first_request_timeout);

  // The handshake, then the first bytes, which tell the protocol.
  auto [ec] = co_await stream.async_handshake(asio::as_tuple(asio::use_awaitable));
  count_handshake(context.metrics, stream, static_cast<bool>(ec));
  boost::beast::flat_buffer buffer;
  if (!ec) ec = co_await read_protocol_start(stream, buffer);
  if (ec) {
    // Named anew: clang 14 cannot capture a structured binding.
    log_debug([&error = ec] { return "connection error: " + error.message(); });
    if (ec == asio::error::eof) stream.send_close_notify();  // the peer said goodbye first
    co_return;
  }

  // The requests, until either side closes. Both protocols go on without
  // this coroutine: an idle connection is held by its waits alone.
  if (!view_of(buffer).starts_with(kHttp2Preface)) {
    serve_http1(std::move(transport), view_of(buffer), context, limits);
    co_return;
  }
  deadline.disarm();  // HTTP/2 keeps its own idle time
  serve_http2(std::move(transport), view_of(buffer), context, limits);
}

void spawn_connection(const asio::any_io_executor& executor, TcpSocket socket, SSL_CTX* tls,
                      const ConnectionContext& context, const Limits& limits, ConnectionHolds holds) {
  asio::co_spawn(executor, serve_connection(std::move(socket), tls, context, limits, std::move(holds)),
                 [&metrics = context.metrics](const std::exception_ptr& error) {
                   if (error) report_connection_task_failure(error, metrics);
                 });
}

}  // namespace quenby
