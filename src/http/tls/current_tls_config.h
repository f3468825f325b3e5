#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "http/tls/session_store.h"
#include "http/tls/tls_config.h"

namespace quenby {

// The TLS configuration that new connections take. Each I/O thread has its
// own OpenSSL library context and its own startup context in it, so that the
// threads' handshakes share no OpenSSL lock; a connection's TLS state is made
// from its thread's startup context, whose session cache (one store shared
// by every thread's context) therefore serves for the life of the process.
// While it reads the client's hello, a connection moves to its thread's
// context of the configuration in force then (certificate, key and chain),
// and holds a reference to it. A reload replaces that configuration whole;
// connections already open keep the one they moved to, and sessions made
// before a reload are resumed after it, on any thread.
class CurrentTlsConfig {
 public:
  // startup holds one context for each of libraries, in their order; the
  // libraries outlive this.
  CurrentTlsConfig(std::span<OSSL_LIB_CTX* const> libraries, std::shared_ptr<const TlsConfig> startup);
  CurrentTlsConfig(const CurrentTlsConfig&) = delete;
  CurrentTlsConfig& operator=(const CurrentTlsConfig&) = delete;

  // The library contexts a new configuration is to be built in.
  std::span<OSSL_LIB_CTX* const> libraries() const { return libraries_; }
  // What each new connection of the thread with that library's TLS state is made from.
  SSL_CTX* connection_context(std::size_t library) const { return startup_->context(library); }

  std::shared_ptr<const TlsConfig> get() const;
  // config holds a context for each of libraries().
  void set(std::shared_ptr<const TlsConfig> config);

  // For the hello callback: moves ssl, of that library, to the configuration in force.
  void apply(SSL* ssl, std::size_t library) const;

 private:
  // The hello callback's argument for one library's startup context.
  struct Library {
    const CurrentTlsConfig* current;
    std::size_t index;
  };
  static int on_client_hello(SSL* ssl, int* alert, void* library);

  const std::vector<OSSL_LIB_CTX*> libraries_;
  std::vector<Library> hello_arguments_;  // never grows once made: each callback holds one's address
  SessionStore sessions_;
  const std::shared_ptr<const TlsConfig> startup_;
  std::atomic<bool> reloaded_{false};  // until the first reload, nothing to move to
  mutable std::mutex mutex_;
  std::shared_ptr<const TlsConfig> config_;
};

}  // namespace quenby
