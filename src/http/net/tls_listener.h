#pragma once

#include <string>

#include "http/endpoint.h"
#include "policy/socket_address.h"

namespace quenby {

// Why serving could not begin; the caller turns it into the startup report.
struct ServeFailure {
  enum class Step {
    Runtime,   // a thread could not be started: text is the system's description
    Listener,  // binding or loading the certificate and key: text follows "error binding to ADDRESS: "
  };
  Step step;
  std::string text;
};

// Starts the connection runtime (as many I/O threads as threads says, each
// with a context of its own, and one thread for the handler calls that may
// block), binds address, loads the TLS configuration, logs the two startup
// lines and then accepts on the calling thread, blocking, for the life of the
// process. The accept loop absorbs every error, so this returns only if
// serving could not begin.
ServeFailure serve_tls(const Endpoint& endpoint, const SocketAddress& address, const std::string& certificate_path,
                       const std::string& key_path, unsigned threads);

}  // namespace quenby
