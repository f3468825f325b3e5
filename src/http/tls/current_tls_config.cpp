#include "http/tls/current_tls_config.h"

#include <openssl/ssl.h>

#include <utility>

namespace quenby {

namespace {

// Runs before the session is looked up and before the certificate is chosen.
int on_client_hello(SSL* ssl, int* /*alert*/, void* current) {
  static_cast<const CurrentTlsConfig*>(current)->apply(ssl);
  return SSL_CLIENT_HELLO_SUCCESS;
}

}  // namespace

CurrentTlsConfig::CurrentTlsConfig(std::shared_ptr<const TlsConfig> startup)
    : startup_(std::move(startup)), config_(startup_) {
  SSL_CTX_set_client_hello_cb(startup_->context.get(), on_client_hello, this);
}

std::shared_ptr<const TlsConfig> CurrentTlsConfig::get() const {
  std::lock_guard lock(mutex_);
  return config_;
}

void CurrentTlsConfig::set(std::shared_ptr<const TlsConfig> config) {
  {
    std::lock_guard lock(mutex_);
    config_.swap(config);
  }
  reloaded_.store(true, std::memory_order_release);
  // The old one goes here, or with the last connection that uses it.
}

void CurrentTlsConfig::apply(SSL* ssl) const {
  if (!reloaded_.load(std::memory_order_acquire)) return;
  const std::shared_ptr<const TlsConfig> config = get();
  // The connection takes its own reference; the session cache stays the
  // startup context's, which OpenSSL keeps apart from the context in use.
  if (SSL_get_SSL_CTX(ssl) != config->context.get()) SSL_set_SSL_CTX(ssl, config->context.get());
}

}  // namespace quenby
