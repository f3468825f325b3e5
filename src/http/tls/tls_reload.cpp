/*
 * Replaces the TLS configuration of a running service with what the files now hold. A reload must
 * get past two checks, loading and usability, before the new configuration is published, so a
 * failure at either leaves the current one untouched. The report on the certificate comes last and
 * describes the configuration just published.
 */
#include "http/tls/tls_reload.h"

#include <memory>
#include <utility>
#include <variant>

#include "logging/logger.h"

namespace quenby {

namespace {

constexpr std::string_view kReloadFailed = "TLS reload failed, the certificate in use stays: ";

}  // namespace

void report_certificate(const TlsConfig& config, const TlsFiles& files, const std::optional<std::string>& listen_ip,
                        std::chrono::system_clock::time_point now, Metrics& metrics) {
  for (const std::string& warning : certificate_warnings(config.certificate, files, now, listen_ip)) log_warn(warning);
  // Without a certificate there is no expiry to show, so the gauge keeps the value it had.
  if (config.certificate.has_certificate) metrics.tls_certificate_expiry.set(config.certificate.not_after);
}

bool reload_tls_config(CurrentTlsConfig& current, const TlsFiles& files, const std::optional<std::string>& listen_ip,
                       Metrics& metrics) {
  auto loaded = read_tls_config(files.certificate_path, files.key_path, current.libraries());
  if (!loaded) {
    log_error(std::string(kReloadFailed) + loaded.failure().text);
    return false;
  }
  auto config = std::make_shared<const TlsConfig>(std::move(loaded).value());
  // Files that start a service in vain are let through at startup with a
  // warning; a running service keeps what works instead.
  if (auto unusable = unusable_reason(config->certificate, files)) {
    log_error(std::string(kReloadFailed) + *unusable);
    return false;
  }
  // Both checks must stand before this line. The local pointer still shares ownership afterwards,
  // so the log line and the report stay valid even if another reload replaces this configuration
  // meanwhile.
  current.set(config);
  log_info("reloaded the TLS certificate from \"" + files.certificate_path + "\": serial " + config->certificate.serial +
           ", expires " + utc_date_text(config->certificate.not_after));
  report_certificate(*config, files, listen_ip, std::chrono::system_clock::now(), metrics);
  return true;
}

}  // namespace quenby
