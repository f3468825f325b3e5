/*
 * Turns the facts read from a certificate chain and key into texts for the operator. One function
 * gives the single reason that makes the files unusable, the other collects warnings, which also
 * cover expiry and names. Both share the wording for a missing certificate and a wrong key, and
 * work only from their arguments, with the current time passed in.
 */
#include "http/tls/certificate_checks.h"

#include <algorithm>
#include <ctime>

namespace quenby {

namespace {

std::string quoted(const std::string& path) { return "\"" + path + "\""; }

std::string no_certificate_text(const TlsFiles& files) {
  return "setting QUENBY_TLS_CERT: " + quoted(files.certificate_path) +
         " holds no CERTIFICATE section, so every TLS handshake fails; point it at the certificate chain "
         "(certbot's fullchain.pem), not at the key";
}

std::string key_mismatch_text(const TlsFiles& files) {
  return "setting QUENBY_TLS_KEY: the key in " + quoted(files.key_path) + " is not the key of the first certificate in " +
         quoted(files.certificate_path) +
         ", so every TLS handshake fails; compare `openssl x509 -noout -pubkey` with `openssl pkey -pubout`";
}

}  // namespace

std::string utc_date_text(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  // The text takes 23 characters for a four-digit year. If it did not fit, strftime would return 0
  // and the result would be empty.
  char text[32];
  const size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
  return std::string(text, length);
}

std::optional<std::string> unusable_reason(const CertificateFacts& facts, const TlsFiles& files) {
  // Tested first because key_matches is false by default, and a missing certificate would
  // otherwise be reported as a wrong key.
  if (!facts.has_certificate) return no_certificate_text(files);
  if (!facts.key_matches) return key_mismatch_text(files);
  return std::nullopt;
}

std::vector<std::string> certificate_warnings(const CertificateFacts& facts, const TlsFiles& files,
                                              std::chrono::system_clock::time_point now,
                                              const std::optional<std::string>& listen_ip) {
  std::vector<std::string> warnings;
  if (!facts.has_certificate) {
    warnings.push_back(no_certificate_text(files));
    return warnings;  // nothing else can be said of a certificate that is not there
  }
  // No return here: the dates and names are still examined, so one call can report several
  // problems.
  if (!facts.key_matches) warnings.push_back(key_mismatch_text(files));

  const std::string certificate = "certificate " + quoted(files.certificate_path);
  // A certificate whose end equals now already counts as expired, so the subtraction below is
  // always positive.
  if (facts.not_after <= now) {
    warnings.push_back(certificate + " expired on " + utc_date_text(facts.not_after) +
                       ", so clients refuse it; renew it, then reload quenby");
  } else if (facts.not_after - now < kExpiryWarning) {
    // Rounds down to whole days: 47 hours left reads "in 1 day", and 23 hours reads "in 0 days".
    const auto days = std::chrono::floor<std::chrono::days>(facts.not_after - now).count();
    warnings.push_back(certificate + " expires on " + utc_date_text(facts.not_after) + ", in " +
                       std::to_string(days) + (days == 1 ? " day" : " days") + "; renew it, then reload quenby");
  }

  // The address is compared only when alternative names exist but no host is among them. The match
  // is on exact text, so listen_ip must be spelled as the entries of ip_addresses are.
  if (!facts.has_subject_alt_name) {
    warnings.push_back(certificate +
                       " has no subjectAltName, and clients ignore the common name, so none accepts it; "
                       "issue it for the host name the faucet page calls");
  } else if (listen_ip && facts.dns_names.empty() &&
             std::find(facts.ip_addresses.begin(), facts.ip_addresses.end(), *listen_ip) == facts.ip_addresses.end()) {
    warnings.push_back(certificate + " names neither a host nor the listening address " + *listen_ip +
                       ", so no client can verify it; issue it for the host name the faucet page calls");
  }
  return warnings;
}

}  // namespace quenby
