#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace quenby {

// What the loaded chain and key say about whether clients can ever accept
// them; read once per load, from the first certificate of the chain.
struct CertificateFacts {
  bool has_certificate = false;  // the chain file held at least one CERTIFICATE
  bool key_matches = false;      // the key is the first certificate's
  std::chrono::system_clock::time_point not_after{};
  std::string serial;            // hexadecimal, for the reload line
  bool has_subject_alt_name = false;
  std::vector<std::string> dns_names;
  std::vector<std::string> ip_addresses;  // as SocketAddress::ip_text writes them
};

// Where the two files came from, for the texts.
struct TlsFiles {
  std::string certificate_path;
  std::string key_path;
};

// A renewal this close to the end is overdue.
inline constexpr std::chrono::hours kExpiryWarning{14 * 24};

// One text per thing that makes clients refuse the certificate, each saying
// what to do. listen_ip is the address the service is bound to when it is a
// single one (not 0.0.0.0 or ::): clients that reach it by address need an
// IP name for it, unless the certificate names a host, which may resolve to it.
std::vector<std::string> certificate_warnings(const CertificateFacts& facts, const TlsFiles& files,
                                              std::chrono::system_clock::time_point now,
                                              const std::optional<std::string>& listen_ip);

// Why no handshake could ever succeed with these files (no certificate, or a
// key that is not the certificate's); nothing when one can. A reload keeps
// the configuration in use rather than take such files.
std::optional<std::string> unusable_reason(const CertificateFacts& facts, const TlsFiles& files);

// "2027-03-21 10:04:05 UTC".
std::string utc_date_text(std::chrono::system_clock::time_point when);

}  // namespace quenby
