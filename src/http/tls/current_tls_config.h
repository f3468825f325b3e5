#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include "http/tls/tls_config.h"

namespace quenby {

// The TLS configuration that new connections take. A reload replaces it
// whole; a connection keeps the one it took at accept (its TLS state holds a
// reference to the context), so nothing already open changes under it.
class CurrentTlsConfig {
 public:
  explicit CurrentTlsConfig(std::shared_ptr<const TlsConfig> config) : config_(std::move(config)) {}
  CurrentTlsConfig(const CurrentTlsConfig&) = delete;
  CurrentTlsConfig& operator=(const CurrentTlsConfig&) = delete;

  std::shared_ptr<const TlsConfig> get() const {
    std::lock_guard lock(mutex_);
    return config_;
  }
  void set(std::shared_ptr<const TlsConfig> config) {
    std::lock_guard lock(mutex_);
    config_.swap(config);
    // The old one is let go of outside the lock, after its last connection.
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const TlsConfig> config_;
};

}  // namespace quenby
