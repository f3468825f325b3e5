#include "metrics/metrics_text.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <optional>
#include <sstream>
#include <type_traits>
#include <vector>

#include "whole_file.h"

namespace quenby {

namespace {

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> count_open_fds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  std::uint64_t count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count > 0 ? count - 1 : 0;  // not the one reading the folder
}

// Shortest text that reads back as the same double; Go's spelling of the infinities.
std::string number(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // Whole seconds and counts as integers, not 1.7e+09.
  if (value == std::trunc(value) && std::fabs(value) < 9007199254740992.0) {
    return std::to_string(static_cast<std::int64_t>(value));
  }
  char buffer[32];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return ec == std::errc{} ? std::string(buffer, end) : "NaN";
}

std::string escape_help(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

class Writer {
 public:
  void family(std::string_view name, std::string_view type, std::string_view help) {
    out_ << "# HELP " << name << ' ' << escape_help(help) << '\n' << "# TYPE " << name << ' ' << type << '\n';
  }
  // labels: name="value" pairs already escaped, comma-separated, or empty.
  void sample(std::string_view name, std::string_view labels, std::string_view value) {
    out_ << name;
    if (!labels.empty()) out_ << '{' << labels << '}';
    out_ << ' ' << value << '\n';
  }
  void sample(std::string_view name, std::string_view labels, std::uint64_t value) {
    sample(name, labels, std::to_string(value));
  }
  void sample(std::string_view name, std::string_view labels, std::int64_t value) {
    sample(name, labels, std::to_string(value));
  }
  // A family of one unlabelled sample, written only when its value is known.
  template <typename Value>
  void optional_single(std::string_view name, std::string_view type, std::string_view help,
                       const std::optional<Value>& value) {
    if (!value) return;
    family(name, type, help);
    if constexpr (std::is_floating_point_v<Value>) {
      sample(name, "", number(*value));
    } else {
      sample(name, "", *value);
    }
  }
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
};

std::string label(std::string_view name, std::string_view value) {
  return std::string(name) + "=\"" + escape_label_value(value) + "\"";
}

}  // namespace

std::optional<ProcStat> parse_proc_stat(std::string_view text) {
  const auto close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  // Fields from the state on (field 3 of proc(5)), split on spaces.
  std::vector<std::string_view> fields;
  std::string_view rest = text.substr(close + 1);
  while (!rest.empty()) {
    const auto start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const auto end = rest.find_first_of(" \n");
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  // proc(5) numbers the fields from 1; fields[0] is field 3.
  auto field = [&](std::size_t number) -> std::optional<std::uint64_t> {
    if (number < 3 || number - 3 >= fields.size()) return std::nullopt;
    return parse_unsigned(fields[number - 3]);
  };
  const auto utime = field(14), stime = field(15), start = field(22), vsize = field(23), rss = field(24);
  if (!utime || !stime || !start || !vsize || !rss) return std::nullopt;
  return ProcStat{*utime, *stime, *start, *vsize, *rss};
}

std::optional<std::uint64_t> parse_boot_time(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const auto end = std::min(text.find('\n', at), text.size());
    std::string_view line = text.substr(at, end - at);
    if (line.starts_with("btime ")) return parse_unsigned(line.substr(6));
    at = end + 1;
  }
  return std::nullopt;
}

ProcessStats read_process_stats() {
  ProcessStats stats;
  const long ticks = ::sysconf(_SC_CLK_TCK);
  const long page = ::sysconf(_SC_PAGESIZE);
  if (const auto stat = parse_proc_stat(whole_file_or_empty("/proc/self/stat")); stat && ticks > 0 && page > 0) {
    const double per_tick = 1.0 / static_cast<double>(ticks);
    stats.cpu_seconds = static_cast<double>(stat->utime_ticks + stat->stime_ticks) * per_tick;
    stats.resident_memory_bytes = stat->resident_pages * static_cast<std::uint64_t>(page);
    stats.virtual_memory_bytes = stat->virtual_bytes;
    if (const auto boot = parse_boot_time(whole_file_or_empty("/proc/stat"))) {
      stats.start_time_seconds = static_cast<double>(*boot) + static_cast<double>(stat->start_ticks) * per_tick;
    }
  }
  stats.open_fds = count_open_fds();
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) stats.max_fds = limit.rlim_cur;
  return stats;
}

std::string escape_label_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

std::string metrics_text(const Metrics& m, const ProcessStats& process) {
  Writer w;

  w.family("quenby_send_requests_total", "counter", "Answers of the send handler, by outcome.");
  for (std::size_t i = 0; i < kSendAnswers; ++i) {
    w.sample("quenby_send_requests_total", label("outcome", outcome_label(static_cast<SendAnswer>(i))),
             m.send_requests[i].value());
  }

  w.family("quenby_http_refusals_total", "counter", "Requests refused before the send handler, by status.");
  for (std::size_t i = 0; i < kRefusalStatuses.size(); ++i) {
    w.sample("quenby_http_refusals_total", label("status", std::to_string(kRefusalStatuses[i])),
             m.http_refusals[i].value());
  }

  w.family("quenby_cors_preflights_total", "counter", "Cross-origin preflight requests answered.");
  w.sample("quenby_cors_preflights_total", "", m.cors_preflights.value());

  w.family("quenby_wallet_run_duration_seconds", "histogram", "Time from starting a wallet run to its end.");
  const Histogram::Snapshot runs = m.wallet_run_duration.snapshot();
  for (std::size_t i = 0; i < runs.upper_bounds.size(); ++i) {
    w.sample("quenby_wallet_run_duration_seconds_bucket", label("le", number(runs.upper_bounds[i])),
             runs.cumulative[i]);
  }
  w.sample("quenby_wallet_run_duration_seconds_bucket", label("le", "+Inf"), runs.cumulative.back());
  w.sample("quenby_wallet_run_duration_seconds_sum", "", number(runs.sum));
  w.sample("quenby_wallet_run_duration_seconds_count", "", runs.cumulative.back());

  w.family("quenby_wallet_queue_depth", "gauge", "Sends waiting for their turn at the wallet, not counting the one running.");
  w.sample("quenby_wallet_queue_depth", "", m.wallet_queue_depth.value());

  w.family("quenby_wallet_last_success_timestamp_seconds", "gauge",
           "When a wallet run last succeeded, seconds since the epoch; 0 if none has.");
  w.sample("quenby_wallet_last_success_timestamp_seconds", "", number(m.wallet_last_success.seconds()));

  w.family("quenby_rate_limit_entries", "gauge", "Requesters in the rate limit table.");
  w.sample("quenby_rate_limit_entries", "", m.rate_limit_entries.value());

  w.family("quenby_connections_open", "gauge", "Open client connections, by protocol.");
  for (HttpProtocol p : {HttpProtocol::Http1, HttpProtocol::Http2}) {
    w.sample("quenby_connections_open", label("protocol", protocol_label(p)),
             m.connections_open[static_cast<std::size_t>(p)].value());
  }

  w.family("quenby_tls_handshakes_total", "counter", "Completed TLS handshakes, by version and resumption.");
  for (TlsVersion v : {TlsVersion::Tls12, TlsVersion::Tls13}) {
    for (bool resumed : {false, true}) {
      const std::size_t i = static_cast<std::size_t>(v) * 2 + (resumed ? 1 : 0);
      w.sample("quenby_tls_handshakes_total",
               label("version", tls_version_label(v)) + "," + label("resumed", resumed ? "true" : "false"),
               m.tls_handshakes[i].value());
    }
  }

  w.family("quenby_tls_handshake_failures_total", "counter", "TLS handshakes that failed or timed out.");
  w.sample("quenby_tls_handshake_failures_total", "", m.tls_handshake_failures.value());

  w.family("quenby_connections_over_address_limit_total", "counter",
           "Connections closed at once because their source address had its limit of connections open.");
  w.sample("quenby_connections_over_address_limit_total", "", m.connections_over_address_limit.value());

  w.family("quenby_log_lines_dropped_total", "counter",
           "Log lines dropped because the terminal (standard output or error) did not take them.");
  w.sample("quenby_log_lines_dropped_total", "", m.log_lines_dropped.value());

  w.family("quenby_state_store_failures_total", "counter",
           "Failed writes of the rate limit table's state file or state database.");
  w.sample("quenby_state_store_failures_total", "", m.state_store_failures.value());

  w.family("quenby_tls_certificate_expiry_timestamp_seconds", "gauge",
           "When the certificate that new connections get expires, seconds since the epoch; 0 if none.");
  w.sample("quenby_tls_certificate_expiry_timestamp_seconds", "", number(m.tls_certificate_expiry.seconds()));

  w.family("quenby_build_info", "gauge", "Always 1; the version this binary was built as.");
  w.sample("quenby_build_info", label("version", m.version), std::uint64_t{1});

  w.optional_single("process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.",
                    process.start_time_seconds);
  w.optional_single("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.",
                    process.cpu_seconds);
  w.optional_single("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
                    process.resident_memory_bytes);
  w.optional_single("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.",
                    process.virtual_memory_bytes);
  w.optional_single("process_open_fds", "gauge", "Number of open file descriptors.", process.open_fds);
  w.optional_single("process_max_fds", "gauge", "Maximum number of open file descriptors.", process.max_fds);
  return w.text();
}

}  // namespace quenby
