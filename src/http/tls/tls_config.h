#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/tls/certificate_checks.h"
#include "result.h"

namespace quenby {

struct SslCtxFree {
  void operator()(SSL_CTX* context) const;
};

// Sessions the server keeps for resumption, at most.
inline constexpr std::size_t kSessionCacheSize = 256;

struct LibraryContextFree {
  void operator()(OSSL_LIB_CTX* library) const;
};
using LibraryContext = std::unique_ptr<OSSL_LIB_CTX, LibraryContextFree>;

// A library context of its own for each I/O thread, so that the threads'
// handshakes share no algorithm store, random generator or lock.
Result<std::vector<LibraryContext>> make_library_contexts(std::size_t count);

// The immutable server configuration shared by every connection: the same
// settings, certificate and key in each library context it was built for.
struct TlsConfig {
  // One for each library context, in their order; each holds the chain and
  // key decoded in its own.
  std::vector<std::unique_ptr<SSL_CTX, SslCtxFree>> contexts;
  CertificateFacts certificate;  // of the chain's first certificate and the key

  SSL_CTX* context(std::size_t library = 0) const { return contexts[library].get(); }
};

// Reads the chain and the key (in that order, each once) and builds the
// configuration in each of libraries (none: in OpenSSL's default one), or
// says why not: the failure's text begins with the file at fault, quoted,
// then ": " (unless neither file is, when OpenSSL itself fails).
Result<TlsConfig> read_tls_config(const std::string& certificate_path, const std::string& key_path,
                                  std::span<OSSL_LIB_CTX* const> libraries = {});

// The same, with the failure's text alone, for the startup report.
Result<TlsConfig> load_tls_config(const std::string& certificate_path, const std::string& key_path,
                                  std::span<OSSL_LIB_CTX* const> libraries = {});

// Whether a client's server name indication reads as a DNS host name: labels
// of letters, digits and inner hyphens, 1 to 63 long, 253 in all, one trailing
// dot allowed; an all-digit last label (an IPv4 literal among others) is not.
bool is_valid_sni_hostname(std::string_view name);

}  // namespace quenby
