#include "http/tls/certificate_checks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace quenby {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

const Clock::time_point kNow = Clock::from_time_t(1'800'000'000);  // 2027-01-15 08:00:00 UTC
const TlsFiles kFiles{"/etc/ssl/cert.pem", "/etc/ssl/cert.key"};

CertificateFacts good() {
  CertificateFacts facts;
  facts.has_certificate = true;
  facts.key_matches = true;
  facts.not_after = kNow + 60 * 24h;
  facts.has_subject_alt_name = true;
  facts.dns_names = {"faucet.example"};
  return facts;
}

template <class Change>
CertificateFacts good_but(Change change) {
  CertificateFacts facts = good();
  change(facts);
  return facts;
}

TEST(CertificateChecksTest, WarnsAboutWhatClientsRefuse) {
  const struct {
    const char* name;
    CertificateFacts facts;
    std::optional<std::string> listen_ip;
    std::vector<std::string> starts;  // of each warning, in order
  } cases[] = {
      {"Good", good(), std::nullopt, {}},
      {"GoodOnOneAddress", good(), "192.0.2.7", {}},  // the host name may resolve to it
      {"NoCertificate", CertificateFacts{}, "192.0.2.7",
       {"setting QUENBY_TLS_CERT: \"/etc/ssl/cert.pem\" holds no CERTIFICATE section, so every TLS handshake fails"}},
      {"KeyOfAnother", good_but([](auto& f) { f.key_matches = false; }), std::nullopt,
       {"setting QUENBY_TLS_KEY: the key in \"/etc/ssl/cert.key\" is not the key of the first certificate in "
        "\"/etc/ssl/cert.pem\""}},
      {"Expired", good_but([](auto& f) { f.not_after = kNow - 1s; }), std::nullopt,
       {"certificate \"/etc/ssl/cert.pem\" expired on 2027-01-15 07:59:59 UTC, so clients refuse it"}},
      {"ExpiresNow", good_but([](auto& f) { f.not_after = kNow; }), std::nullopt,
       {"certificate \"/etc/ssl/cert.pem\" expired on 2027-01-15 08:00:00 UTC"}},
      {"ExpiresInADay", good_but([](auto& f) { f.not_after = kNow + 36h; }), std::nullopt,
       {"certificate \"/etc/ssl/cert.pem\" expires on 2027-01-16 20:00:00 UTC, in 1 day; renew it"}},
      {"ExpiresJustInside14Days", good_but([](auto& f) { f.not_after = kNow + 14 * 24h - 1s; }), std::nullopt,
       {"certificate \"/etc/ssl/cert.pem\" expires on 2027-01-29 07:59:59 UTC, in 13 days"}},
      {"Expires14DaysOn", good_but([](auto& f) { f.not_after = kNow + 14 * 24h; }), std::nullopt, {}},
      {"NoAltNames", good_but([](auto& f) {
         f.has_subject_alt_name = false;
         f.dns_names.clear();
       }),
       std::nullopt, {"certificate \"/etc/ssl/cert.pem\" has no subjectAltName"}},
      {"AddressesOnlyNotOurs", good_but([](auto& f) {
         f.dns_names.clear();
         f.ip_addresses = {"192.0.2.8", "2001:db8::7"};
       }),
       "192.0.2.7", {"certificate \"/etc/ssl/cert.pem\" names neither a host nor the listening address 192.0.2.7"}},
      {"AddressesOnlyOurs", good_but([](auto& f) {
         f.dns_names.clear();
         f.ip_addresses = {"192.0.2.8", "2001:db8::7"};
       }),
       "2001:db8::7", {}},
      {"AddressesOnlyOnAWildcard", good_but([](auto& f) {
         f.dns_names.clear();
         f.ip_addresses = {"192.0.2.8"};
       }),
       std::nullopt, {}},
      {"EverythingWrongButTheCertificate", good_but([](auto& f) {
         f.key_matches = false;
         f.not_after = kNow - 24h;
         f.has_subject_alt_name = false;
         f.dns_names.clear();
       }),
       "192.0.2.7",
       {"setting QUENBY_TLS_KEY:", "certificate \"/etc/ssl/cert.pem\" expired",
        "certificate \"/etc/ssl/cert.pem\" has no subjectAltName"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> warnings = certificate_warnings(c.facts, kFiles, kNow, c.listen_ip);
    ASSERT_EQ(warnings.size(), c.starts.size()) << (warnings.empty() ? "" : warnings.front());
    for (size_t i = 0; i < warnings.size(); ++i) EXPECT_TRUE(warnings[i].starts_with(c.starts[i])) << warnings[i];
  }
}

TEST(CertificateChecksTest, OnlyAMissingCertificateOrAForeignKeyIsUnusable) {
  EXPECT_EQ(unusable_reason(good(), kFiles), std::nullopt);
  EXPECT_EQ(unusable_reason(good_but([](auto& f) { f.not_after = kNow - 24h; }), kFiles), std::nullopt);
  EXPECT_NE(unusable_reason(CertificateFacts{}, kFiles), std::nullopt);
  EXPECT_NE(unusable_reason(good_but([](auto& f) { f.key_matches = false; }), kFiles), std::nullopt);
}

}  // namespace
}  // namespace quenby
