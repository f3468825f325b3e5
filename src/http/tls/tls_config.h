#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "http/tls/certificate_checks.h"
#include "result.h"

namespace quenby {

struct SslCtxFree {
  void operator()(SSL_CTX* context) const;
};

// The immutable server configuration shared by every connection.
struct TlsConfig {
  std::unique_ptr<SSL_CTX, SslCtxFree> context;
  CertificateFacts certificate;  // of the chain's first certificate and the key
};

// Reads the chain and the key (in that order, each once) and builds the
// configuration, or says why not: the failure's text begins with the file at
// fault, quoted, then ": " (unless neither file is, when OpenSSL itself fails).
Result<TlsConfig> read_tls_config(const std::string& certificate_path, const std::string& key_path);

// The same, with the failure's text alone, for the startup report.
Result<TlsConfig> load_tls_config(const std::string& certificate_path, const std::string& key_path);

// Whether a client's server name indication reads as a DNS host name: labels
// of letters, digits and inner hyphens, 1 to 63 long, 253 in all, one trailing
// dot allowed; an all-digit last label (an IPv4 literal among others) is not.
bool is_valid_sni_hostname(std::string_view name);

}  // namespace quenby
