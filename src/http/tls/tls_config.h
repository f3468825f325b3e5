#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "http/tls/certificate_checks.h"

namespace quenby {

struct SslCtxFree {
  void operator()(SSL_CTX* context) const;
};

// The immutable server configuration shared by every connection.
struct TlsConfig {
  std::unique_ptr<SSL_CTX, SslCtxFree> context;
  CertificateFacts certificate;  // of the chain's first certificate and the key
};

// A failed load: the file at fault (empty when neither is) and the text.
struct TlsLoadFailure {
  std::string path;
  std::string text;
};

// Reads the chain and the key (in that order, each once) and builds the
// configuration, or says which file failed and why.
std::variant<TlsConfig, TlsLoadFailure> read_tls_config(const std::string& certificate_path,
                                                        const std::string& key_path);

// The same, with the failure's text alone, for the startup report.
std::variant<TlsConfig, std::string> load_tls_config(const std::string& certificate_path,
                                                     const std::string& key_path);

// Whether a client's server name indication reads as a DNS host name: labels
// of letters, digits and inner hyphens, 1 to 63 long, 253 in all, one trailing
// dot allowed; an all-digit last label (an IPv4 literal among others) is not.
bool is_valid_sni_hostname(std::string_view name);

}  // namespace quenby
