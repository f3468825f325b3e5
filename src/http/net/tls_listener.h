#pragma once

#include <memory>
#include <optional>
#include <string>

#include "http/endpoint.h"
#include "http/net/limits.h"
#include "metrics/metrics.h"
#include "policy/client_address.h"
#include "policy/socket_address.h"
#include "result.h"

namespace quenby {

// The threads that run the connections: one I/O thread per context, so that
// threads share no scheduler lock. Sends wait for the wallet in the
// endpoint's queue, never on an I/O thread. Started first of all, before the
// log file is opened; it runs until the process ends.
class ConnectionRuntime {
 public:
  struct Parts;
  explicit ConnectionRuntime(std::unique_ptr<Parts> parts);
  ConnectionRuntime(ConnectionRuntime&&) noexcept;
  ConnectionRuntime& operator=(ConnectionRuntime&&) = delete;
  ~ConnectionRuntime();
  Parts& parts() { return *parts_; }

 private:
  std::unique_ptr<Parts> parts_;
};

// As many I/O threads as threads says; the system's description of the
// failure if a thread could not be started.
Result<ConnectionRuntime> start_connection_runtime(unsigned threads);

// Why serving could not begin: a failure whose text follows "error binding
// to ADDRESS: ", and the listener it names, so that the report can name its
// setting.
struct ServeFailure : Failure {
  enum class Listener { Main, Metrics };
  Listener listener = Listener::Main;
};

// Binds address, loads the TLS configuration from the two files, then binds
// the metrics address when there is one, logs the startup lines, and serves
// for the life of the process: each I/O thread of the runtime accepts
// connections and serves those it accepted; the calling thread only waits.
// The metrics listener runs on the runtime's first context. client_address
// says whose word on a requester's address is taken; it outlives the
// runtime's threads too. Every connection is held to limits. Accepting
// absorbs every error, so this returns only if serving could not begin.
// metrics outlives the runtime's threads.
ServeFailure serve_tls(ConnectionRuntime& runtime, const Endpoint& endpoint, const SocketAddress& address,
                       const std::string& certificate_path, const std::string& key_path, Metrics& metrics,
                       const std::optional<SocketAddress>& metrics_address,
                       const ClientAddressPolicy& client_address, const Limits& limits);

}  // namespace quenby
