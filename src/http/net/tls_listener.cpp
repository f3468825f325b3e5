#include "http/net/tls_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "http/net/connection.h"
#include "http/net/connections_per_address.h"
#include "http/net/heap_trimmer.h"
#include "http/net/listening_socket.h"
#include "http/net/metrics_listener.h"
#include "http/net/task_failure.h"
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

// What every thread's acceptor shares: the listening socket's settings and
// the tables each connection takes its place in.
struct AcceptShared {
  tcp protocol;  // as bound: IPv4 or IPv6
  const CurrentTlsConfig& tls;
  const Endpoint& endpoint;
  const Limits& limits;
  HeapTrimmer& heap_trimmer;
  ConnectionsPerAddress& per_address;
  Metrics& metrics;
  const ClientAddressPolicy& client_address;
  // Taken around an accept and the slot it takes, so that connections take
  // their places in the order they came, whichever thread takes each.
  std::mutex accepting{};
  // When an accept error was last logged: out of descriptors, every thread
  // meets it, and the log gets one line a pause.
  std::atomic<std::chrono::steady_clock::rep> error_logged{0};
};

// Each I/O thread takes its own connections from the listening socket and
// serves them where it took them: no connection is handed from one thread to
// another, which would wake two threads for each. Every thread waits on its
// own duplicate of the listening descriptor; the first to find a connection
// takes it, and a thread busy with its connections is not waiting, so new
// ones go to the threads that have time for them. Each connection stays on
// one single-threaded context, so its operations need no strand and its
// completions never wake another thread.
class ThreadAcceptor {
 public:
  // One at a time: the thread then runs what it has queued (the handshake
  // just begun, its open connections' reads) before it takes another, so a
  // burst spreads over the threads and no thread's connections wait behind a
  // row of handshakes. Taking 16 a turn made the p99 of a closing request
  // five times nginx's, for no more throughput.
  static constexpr int kPerTurn = 1;

  // thread: the runtime's index of the context it runs on, which is also its
  // library context's.
  ThreadAcceptor(asio::any_io_executor executor, std::size_t thread, AcceptShared& shared)
      : listener_(executor), pause_(executor), tls_(shared.tls.connection_context(thread)), shared_(shared) {}

  // Takes a duplicate of the listening descriptor, or says why it could not.
  error_code open(int listening) {
    UniqueFd fd(::fcntl(listening, F_DUPFD_CLOEXEC, 0));
    if (!fd) return {errno, boost::system::system_category()};
    error_code ec;
    listener_.assign(shared_.protocol, fd.get(), ec);
    if (!ec) static_cast<void>(fd.release());  // the acceptor's to close now
    return ec;
  }

  // Starts waiting, on the acceptor's own thread.
  void start() {
    asio::post(listener_.get_executor(), [this] { wait(); });
  }

 private:
  void wait() {
    listener_.async_wait(tcp::acceptor::wait_read, [this](const error_code& ec) {
      if (!ec) guarded_take();
    });
  }

  // Accepting runs in handlers on an I/O thread: an exception (out of memory,
  // say) must not end the thread. The connection it was taking is lost;
  // accepting goes on after the pause.
  void guarded_take() {
    try {
      take();
    } catch (...) {
      log_error("error accepting connection: " + describe_exception(std::current_exception()));
      pause_.expires_after(shared_.limits.connection.accept_error_pause);
      pause_.async_wait([this](const error_code&) { wait(); });
    }
  }

  // The wait sees a new connection only once: until the backlog is empty the
  // thread keeps taking, a turn at a time.
  void take() {
    for (int taken = 0; taken < kPerTurn; ++taken) {
      sockaddr_storage peer{};
      socklen_t peer_length = sizeof peer;
      std::unique_lock lock(shared_.accepting);
      UniqueFd accepted(::accept4(listener_.native_handle(), reinterpret_cast<sockaddr*>(&peer), &peer_length,
                                  SOCK_CLOEXEC | SOCK_NONBLOCK));
      const int error = errno;
      if (accepted) {
        const SocketAddress peer_address =
            SocketAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&peer), peer_length);
        ConnectionsPerAddress::Slot slot;
        const bool admitted = admit(peer_address, slot);
        lock.unlock();
        if (admitted) serve(std::move(accepted), peer_address, std::move(slot));
        continue;
      }
      lock.unlock();
      if (error == EAGAIN || error == EWOULDBLOCK) return wait();  // another thread took the rest
      if (is_transient(error)) continue;
      pause_.expires_after(back_off(error));
      pause_.async_wait([this](const error_code&) { wait(); });
      return;
    }
    asio::post(listener_.get_executor(), [this] { guarded_take(); });
  }

  LimitDuration back_off(int error) {
    const auto now = std::chrono::steady_clock::now();
    auto last = shared_.error_logged.load(std::memory_order_relaxed);
    const LimitDuration pause = shared_.limits.connection.accept_error_pause;
    const bool logged_lately = last != 0 && now.time_since_epoch().count() - last < pause.count();
    if (logged_lately ||
        !shared_.error_logged.compare_exchange_strong(last, now.time_since_epoch().count(),
                                                      std::memory_order_relaxed)) {
      return pause;
    }
    return back_off_after_accept_error("", error_code(error, boost::system::system_category()),
                                       shared_.limits.connection);
  }

  // Each source address has its limit of open connections; past it a
  // connection is closed before anything is spent on it. A trusted proxy is
  // not held to it: behind a PROXY protocol balancer each client takes its
  // slot once its header names it.
  bool admit(const SocketAddress& peer_address, ConnectionsPerAddress::Slot& slot) {
    if (shared_.client_address.trusted.contains(peer_address)) return true;
    slot = shared_.per_address.take(peer_address);
    if (slot) return true;
    shared_.metrics.connections_over_address_limit.add();  // counted before the client can see it
    return false;
  }

  void serve(UniqueFd accepted, const SocketAddress& peer_address, ConnectionsPerAddress::Slot slot) {
    const asio::any_io_executor executor = listener_.get_executor();
    TcpSocket socket(executor);
    error_code ec;
    socket.assign(shared_.protocol, accepted.get(), ec);
    if (ec) {
      log_error("error accepting connection: " + ec.message());
      return;
    }
    static_cast<void>(accepted.release());  // the socket's to close now
    socket.set_option(tcp::no_delay(true), ec);
    if (ec) {
      // Only this connection is lost; accepting goes on.
      log_error("error accepting connection: " + ec.message());
      socket.close(ec);
      return;
    }
    const ConnectionContext context{shared_.endpoint, peer_address, shared_.metrics, &shared_.client_address,
                                    &shared_.per_address};
    spawn_connection(executor, std::move(socket), tls_, context, shared_.limits,
                     ConnectionHolds{shared_.heap_trimmer.opened(), std::move(slot)});
  }

  tcp::acceptor listener_;
  asio::steady_timer pause_;
  SSL_CTX* const tls_;  // this thread's, in its own library context
  AcceptShared& shared_;
};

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
  // The listening socket is bound here; the I/O threads take connections from
  // duplicates of it, each on its own context. The context it is opened on
  // never runs.
  asio::io_context listener_context(1);
  tcp::acceptor acceptor(listener_context);
  error_code ec = listen_on(acceptor, endpoint_of(address), limits.connection.listen_backlog);
  if (ec) return {{"error creating server listener: " + ec.message()}, ServeFailure::Listener::Main};

  // One library context for each I/O thread, all made before any is used.
  auto made = make_library_contexts(runtime.parts().size());
  if (!made) return {std::move(made).failure(), ServeFailure::Listener::Main};
  const std::vector<LibraryContext> owned_libraries = std::move(made).value();
  std::vector<OSSL_LIB_CTX*> libraries;
  for (const LibraryContext& library : owned_libraries) libraries.push_back(library.get());
  auto config = load_tls_config(certificate_path, key_path, libraries);
  if (!config) return {std::move(config).failure(), ServeFailure::Listener::Main};
  CurrentTlsConfig tls(libraries, std::make_shared<const TlsConfig>(std::move(config).value()));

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

  // All of it outlives every connection: serving never ends.
  HeapTrimmer heap_trimmer;
  ConnectionsPerAddress per_address(limits.connection.per_address);
  AcceptShared shared{endpoint_of(address).protocol(), tls, endpoint, limits, heap_trimmer,
                      per_address, metrics, client_address};
  // The threads take connections without waiting for them: the listening
  // socket never blocks.
  acceptor.native_non_blocking(true, ec);
  std::vector<std::unique_ptr<ThreadAcceptor>> acceptors;
  for (std::size_t i = 0; !ec && i < runtime.parts().size(); ++i) {
    ec = acceptors.emplace_back(std::make_unique<ThreadAcceptor>(runtime.parts().executor(i), i, shared))
             ->open(acceptor.native_handle());
  }
  if (ec) return {{"error creating server listener: " + ec.message()}, ServeFailure::Listener::Main};
  for (auto& thread_acceptor : acceptors) thread_acceptor->start();

  const std::string bound = address_text(acceptor.local_endpoint());
  log_info("serve_tls; addr=" + bound);
  if (metrics_listener) {
    log_info("metrics on http://" + address_text(metrics_listener->acceptor.local_endpoint(ec)) + "/metrics");
    asio::co_spawn(runtime.parts().executor(0), serve_metrics(std::move(*metrics_listener), metrics, limits),
                   [](const std::exception_ptr&) {});
  }
  log_info("listening on https://" + bound);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace quenby
