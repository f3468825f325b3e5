#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "http/tls/certificate_checks.h"
#include "http/tls/current_tls_config.h"
#include "metrics/metrics.h"

namespace quenby {

// Logs one Warn line for each thing in the certificate that clients will
// refuse (startup and reload alike), and sets the expiry gauge.
void report_certificate(const TlsConfig& config, const TlsFiles& files, const std::optional<std::string>& listen_ip,
                        std::chrono::system_clock::time_point now, Metrics& metrics);

// Reads both files again with the rules of startup. A configuration that
// loads, with a certificate whose key it holds, replaces the current one and
// is logged at Info with its serial and expiry date, then reported as above.
// Anything else leaves the current one in place and logs one Error line
// naming the file and the reason. True when the new one was taken.
bool reload_tls_config(CurrentTlsConfig& current, const TlsFiles& files, const std::optional<std::string>& listen_ip,
                       Metrics& metrics);

}  // namespace quenby
