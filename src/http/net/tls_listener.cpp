#include "http/net/tls_listener.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <chrono>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "http/net/connection.h"
#include "http/net/connections_per_address.h"
#include "http/net/heap_trimmer.h"
#include "http/net/listening_socket.h"
#include "http/net/metrics_listener.h"
#include "http/tls/current_tls_config.h"
#include "http/tls/tls_config.h"
#include "http/tls/tls_reload.h"
#include "logging/logger.h"
#include "unique_fd.h"

namespace quenby {

using boost::system::error_code;
using tcp = asio::ip::tcp;


// What a runtime is made of, behind ConnectionRuntime so that its users need
// no Asio header.
struct ConnectionRuntime::Parts {
  Parts() = default;
  Parts(const Parts&) = delete;
  Parts& operator=(const Parts&) = delete;
  ~Parts() {
    work.clear();
    for (auto& context : contexts) context->stop();
    for (auto& thread : threads) thread.join();
  }

  std::size_t size() const { return contexts.size(); }
  asio::any_io_executor executor(std::size_t index) const { return contexts[index]->get_executor(); }

  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
};

ConnectionRuntime::ConnectionRuntime(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
ConnectionRuntime::ConnectionRuntime(ConnectionRuntime&&) noexcept = default;
ConnectionRuntime::~ConnectionRuntime() = default;

Result<ConnectionRuntime> start_connection_runtime(unsigned threads) {
  auto parts = std::make_unique<ConnectionRuntime::Parts>();
  try {
    for (unsigned i = 0; i < threads; ++i) {
      asio::io_context& context = *parts->contexts.emplace_back(std::make_unique<asio::io_context>(1));
      parts->work.push_back(asio::make_work_guard(context));
      // Opens the context's reactor (epoll, timer and wake-up descriptors)
      // now rather than at its first connection.
      asio::steady_timer(context).cancel();
    }
    for (auto& context : parts->contexts) parts->threads.emplace_back([&context = *context] { context.run(); });
  } catch (const std::system_error& error) {
    return Failure{error.code().message()};
  }
  return ConnectionRuntime(std::move(parts));
}

namespace {

tcp::endpoint endpoint_of(const SocketAddress& address) {
  if (address.is_ipv6()) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address.storage);
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &in6.sin6_addr, bytes.size());
    return {asio::ip::address_v6(bytes), ntohs(in6.sin6_port)};
  }
  const auto& in = reinterpret_cast<const sockaddr_in&>(address.storage);
  return {asio::ip::address_v4(ntohl(in.sin_addr.s_addr)), ntohs(in.sin_port)};
}

// "0.0.0.0:3031", "[::]:3031".
std::string address_text(const tcp::endpoint& address) {
  const std::string ip = address.address().to_string();
  return (address.address().is_v6() ? "[" + ip + "]" : ip) + ":" + std::to_string(address.port());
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
[[noreturn]] void accept_loop(tcp::acceptor& acceptor, SSL_CTX* tls, const Endpoint& endpoint,
                              ConnectionRuntime::Parts& runtime, const Limits& limits,
                              HeapTrimmer& heap_trimmer, ConnectionsPerAddress& per_address, Metrics& metrics,
                              const ClientAddressPolicy& client_address) {
  error_code bound_ec;
  const tcp protocol = acceptor.local_endpoint(bound_ec).protocol();  // as bound: IPv4 or IPv6
  for (std::size_t next = 0;; next = (next + 1) % runtime.size()) {
    sockaddr_storage peer{};
    socklen_t peer_length = sizeof peer;
    UniqueFd accepted(::accept4(acceptor.native_handle(), reinterpret_cast<sockaddr*>(&peer), &peer_length,
                                SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!accepted) {
      const int error = errno;
      if (is_transient(error)) continue;
      std::this_thread::sleep_for(
          back_off_after_accept_error("", error_code(error, boost::system::system_category()), limits.connection));
      continue;
    }
    const SocketAddress peer_address =
        SocketAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&peer), peer_length);
    // Each source address has its limit of open connections; past it a
    // connection is closed before anything is spent on it. A trusted proxy
    // is not held to it: behind a PROXY protocol balancer each client takes
    // its slot once its header names it.
    ConnectionsPerAddress::Slot slot;
    if (!client_address.trusted.contains(peer_address)) {
      slot = per_address.take(peer_address);
      if (!slot) {
        metrics.connections_over_address_limit.add();  // counted before the client can see it
        accepted.reset();
        continue;
      }
    }
    const asio::any_io_executor executor = runtime.executor(next);
    TcpSocket socket(executor);
    error_code ec;
    socket.assign(protocol, accepted.get(), ec);
    if (ec) {
      accepted.reset();
      log_error("error accepting connection: " + ec.message());
      continue;
    }
    static_cast<void>(accepted.release());  // the socket's to close now
    socket.set_option(tcp::no_delay(true), ec);
    socket.local_endpoint(ec);
    if (ec) {
      // Only this connection is lost; the loop goes on.
      log_error("error accepting connection: " + ec.message());
      socket.close(ec);
      continue;
    }
    const ConnectionContext context{endpoint, peer_address, metrics, &client_address, &per_address};
    spawn_connection(executor, std::move(socket), tls, context, limits,
                     ConnectionHolds{heap_trimmer.opened(), std::move(slot)});
  }
}

// SIGHUP reads the certificate and key again; each signal is one reload, on
// the context the handler runs on.
class ReloadOnHangup {
 public:
  ReloadOnHangup(asio::any_io_executor executor, CurrentTlsConfig& tls, TlsFiles files,
                 std::optional<std::string> listen_ip, Metrics& metrics)
      : signals_(executor, SIGHUP), tls_(tls), files_(std::move(files)), listen_ip_(std::move(listen_ip)),
        metrics_(metrics) {
    wait();
  }

 private:
  void wait() {
    signals_.async_wait([this](const error_code& ec, int) {
      if (ec) return;
      reload_tls_config(tls_, files_, listen_ip_, metrics_);
      wait();
    });
  }

  asio::signal_set signals_;
  CurrentTlsConfig& tls_;
  const TlsFiles files_;
  const std::optional<std::string> listen_ip_;
  Metrics& metrics_;
};

// The one address clients reach the service by, when it is bound to one.
std::optional<std::string> single_listen_ip(const SocketAddress& address) {
  std::uint8_t bytes[16] = {};
  const std::size_t length = address.address_bytes(bytes);
  if (std::all_of(bytes, bytes + length, [](std::uint8_t b) { return b == 0; })) return std::nullopt;
  return address.unmapped().ip_text();
}

}  // namespace

ServeFailure serve_tls(ConnectionRuntime& runtime, const Endpoint& endpoint, const SocketAddress& address,
                       const std::string& certificate_path, const std::string& key_path, Metrics& metrics,
                       const std::optional<SocketAddress>& metrics_address,
                       const ClientAddressPolicy& client_address, const Limits& limits) {
  // The listening socket is only ever used with blocking calls; the context
  // it is opened on never runs.
  asio::io_context listener_context(1);
  tcp::acceptor acceptor(listener_context);
  error_code ec = listen_on(acceptor, endpoint_of(address), limits.connection.listen_backlog);
  if (ec) return {{"error creating server listener: " + ec.message()}, ServeFailure::Listener::Main};

  auto config = load_tls_config(certificate_path, key_path);
  if (!config) return {std::move(config).failure(), ServeFailure::Listener::Main};
  CurrentTlsConfig tls(std::make_shared<const TlsConfig>(std::move(config).value()));

  // A separate plain-HTTP port, so that the public one keeps its one route.
  std::optional<MetricsListener> metrics_listener;
  if (metrics_address) {
    auto bound = bind_metrics_listener(runtime.parts().executor(0), endpoint_of(*metrics_address));
    if (!bound) return {std::move(bound).failure(), ServeFailure::Listener::Metrics};
    metrics_listener.emplace(std::move(bound).value());
  }

  // What clients will refuse is said before the service says it listens.
  const TlsFiles files{certificate_path, key_path};
  const std::optional<std::string> listen_ip = single_listen_ip(address);
  report_certificate(*tls.get(), files, listen_ip, std::chrono::system_clock::now(), metrics);
  // From here on SIGHUP reloads, where it used to end the process.
  ReloadOnHangup reload(runtime.parts().executor(0), tls, files, listen_ip, metrics);

  const std::string bound = address_text(acceptor.local_endpoint());
  log_info("serve_tls; addr=" + bound);
  if (metrics_listener) {
    log_info("metrics on http://" + address_text(metrics_listener->acceptor.local_endpoint(ec)) + "/metrics");
    asio::co_spawn(runtime.parts().executor(0), serve_metrics(std::move(*metrics_listener), metrics, limits),
                   [](const std::exception_ptr&) {});
  }
  log_info("listening on https://" + bound);

  // Both outlive every connection: the accept loop never ends.
  HeapTrimmer heap_trimmer;
  ConnectionsPerAddress per_address(limits.connection.per_address);
  accept_loop(acceptor, tls.connection_context(), endpoint, runtime.parts(), limits, heap_trimmer, per_address,
              metrics, client_address);
}

}  // namespace quenby
