#pragma once

#include <string>
#include <string_view>

#include "metrics/metrics.h"
#include "metrics/process_stats.h"

namespace quenby {

// "a\"b" for a"b: backslash, double quote and line feed escaped.
std::string escape_label_value(std::string_view value);

// The Prometheus text exposition format, version 0.0.4.
inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";
std::string metrics_text(const Metrics& metrics, const ProcessStats& process);

}  // namespace quenby
