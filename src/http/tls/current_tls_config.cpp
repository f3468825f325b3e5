#include "http/tls/current_tls_config.h"

#include <openssl/ssl.h>

#include <utility>

namespace quenby {

// Runs before the session is looked up and before the certificate is chosen.
int CurrentTlsConfig::on_client_hello(SSL* ssl, int* /*alert*/, void* library) {
  const auto& [current, index] = *static_cast<const Library*>(library);
  current->apply(ssl, index);
  return SSL_CLIENT_HELLO_SUCCESS;
}

CurrentTlsConfig::CurrentTlsConfig(std::span<OSSL_LIB_CTX* const> libraries, std::shared_ptr<const TlsConfig> startup)
    : libraries_(libraries.begin(), libraries.end()),
      sessions_(kSessionCacheSize),
      startup_(std::move(startup)),
      config_(startup_) {
  hello_arguments_.reserve(libraries_.size());
  for (std::size_t i = 0; i < libraries_.size(); ++i) {
    hello_arguments_.push_back({this, i});
    sessions_.serve(startup_->context(i));
    SSL_CTX_set_client_hello_cb(startup_->context(i), on_client_hello, &hello_arguments_.back());
  }
}

std::shared_ptr<const TlsConfig> CurrentTlsConfig::get() const {
  std::lock_guard lock(mutex_);
  return config_;
}

void CurrentTlsConfig::set(std::shared_ptr<const TlsConfig> config) {
  // Connections that move to it find the session store through it.
  for (const auto& context : config->contexts) sessions_.attach(context.get());
  {
    std::lock_guard lock(mutex_);
    config_.swap(config);
  }
  reloaded_.store(true, std::memory_order_release);
  // The old one goes here, or with the last connection that uses it.
}

void CurrentTlsConfig::apply(SSL* ssl, std::size_t library) const {
  if (!reloaded_.load(std::memory_order_acquire)) return;
  const std::shared_ptr<const TlsConfig> config = get();
  // The connection takes its own reference; the session cache stays the
  // startup context's, which OpenSSL keeps apart from the context in use.
  SSL_CTX* in_force = config->context(library);
  if (SSL_get_SSL_CTX(ssl) != in_force) SSL_set_SSL_CTX(ssl, in_force);
}

}  // namespace quenby
