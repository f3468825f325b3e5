#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "http/tls/tls_config.h"

namespace quenby {

// The TLS configuration that new connections take. Every connection's TLS
// state is made from the startup context, whose session cache therefore
// serves for the life of the process; while it reads the client's hello, a
// connection moves to the configuration in force then (certificate, key and
// chain), and holds a reference to it. A reload replaces that configuration
// whole; connections already open keep the one they moved to, and sessions
// made before a reload are resumed after it.
class CurrentTlsConfig {
 public:
  explicit CurrentTlsConfig(std::shared_ptr<const TlsConfig> startup);
  CurrentTlsConfig(const CurrentTlsConfig&) = delete;
  CurrentTlsConfig& operator=(const CurrentTlsConfig&) = delete;

  // What each new connection's TLS state is made from.
  SSL_CTX* connection_context() const { return startup_->context.get(); }

  std::shared_ptr<const TlsConfig> get() const;
  void set(std::shared_ptr<const TlsConfig> config);

  // For the hello callback: moves ssl to the configuration in force.
  void apply(SSL* ssl) const;

 private:
  const std::shared_ptr<const TlsConfig> startup_;
  std::atomic<bool> reloaded_{false};  // until the first reload, nothing to move to
  mutable std::mutex mutex_;
  std::shared_ptr<const TlsConfig> config_;
};

}  // namespace quenby
