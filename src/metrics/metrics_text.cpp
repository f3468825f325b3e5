/*
 * Turns the counters and the process's figures into one page of Prometheus text. metrics_text
 * makes a Writer, passes it through the write_ functions in turn and returns what its stream has
 * gathered. A family opens with its HELP and TYPE lines, and its samples follow, their numbers
 * spelled by value_text and their label values escaped before they reach the Writer. Values are
 * read one after another while requests may still be counted, so a page is not the picture of a
 * single moment.
 */
#include "metrics/metrics_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <sstream>

namespace quenby {

namespace {

// Shortest text that reads back as the same double; Go's spelling of the infinities.
std::string number(double value) {
  // to_chars would spell these "nan" and "inf", so they are answered before it is reached.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // Whole seconds and counts as integers, not 1.7e+09.
  if (value == std::trunc(value) && std::fabs(value) < 9007199254740992.0) {
    // Below 2^53 a double holds whole numbers exactly and the cast loses nothing: 1700000000.0
    // becomes "1700000000". A fraction such as 0.25, or a larger value, goes to to_chars instead.
    return std::to_string(static_cast<std::int64_t>(value));
  }
  // The shortest form of a double takes at most 24 characters, so 32 are enough. to_chars writes
  // no terminating zero, hence the string is built from both ends.
  char buffer[32];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return ec == std::errc{} ? std::string(buffer, end) : "NaN";
}

// Help text runs unquoted to the end of its line, so a double quote may stay as it is, but a raw
// line feed would cut the comment short.
std::string escape_help(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

// A sample's value as the format spells it.
std::string value_text(std::uint64_t value) { return std::to_string(value); }
// The overloads match what the metrics return, unsigned for Counter, signed for Gauge and double
// for Timestamp, so the templates below can call one name for them all.
std::string value_text(std::int64_t value) { return std::to_string(value); }
std::string value_text(double value) { return number(value); }

// Callers pass the raw value, as it is escaped here. Two results joined by a comma are what sample
// takes as its labels.
std::string label(std::string_view name, std::string_view value) {
  return std::string(name) + "=\"" + escape_label_value(value) + "\"";
}

// A family of one unlabelled sample, its value spelled already.
struct Single {
  std::string_view name;
  std::string_view type;
  std::string_view help;
  // Owned, unlike the views above: it is made on the spot, while the names and help texts are
  // string literals.
  std::string value;
};

// Appends to one stream in the order of the calls and checks nothing. The caller must write a
// family's header once, before its samples, and finish them before the next family.
class Writer {
 public:
  void family(std::string_view name, std::string_view type, std::string_view help) {
    out_ << "# HELP " << name << ' ' << escape_help(help) << '\n' << "# TYPE " << name << ' ' << type << '\n';
  }
  // labels: name="value" pairs already escaped, comma-separated, or empty.
  void sample(std::string_view name, std::string_view labels, std::string_view value) {
    out_ << name;
    // Without labels the braces go too: "name 3", but "name{status="404"} 3".
    if (!labels.empty()) out_ << '{' << labels << '}';
    out_ << ' ' << value << '\n';
  }
  void single(const Single& single) {
    family(single.name, single.type, single.help);
    sample(single.name, "", single.value);
  }
  // Written only when its value is known.
  template <typename Value>
  void single_if_known(std::string_view name, std::string_view type, std::string_view help,
                       const std::optional<Value>& value) {
    // Without a value the header is left out as well, so an unknown figure is absent rather than
    // shown as 0.
    if (value) single({name, type, help, value_text(*value)});
  }
  // One sample for each of series, told apart by the label label_of(i).
  template <typename Series, typename LabelOf>
  void by_label(std::string_view name, std::string_view type, std::string_view help, std::string_view label_name,
                const Series& series, LabelOf label_of) {
    family(name, type, help);
    for (std::size_t i = 0; i < series.size(); ++i) {
      // value() returns the type that picks the overload, so series may hold Counters or Gauges.
      // label_of may return a string or a view, since its temporary lives until sample has
      // returned.
      sample(name, label(label_name, label_of(i)), value_text(series[i].value()));
    }
  }
  // Needs one more entry in cumulative than in upper_bounds. With bounds 1 and 5 and 2, 3 and 1
  // observations in the buckets, cumulative is 2, 5, 6, which gives le="1" 2, le="5" 5 and
  // le="+Inf" 6.
  void histogram(std::string_view name, std::string_view help, const Histogram::Snapshot& snapshot) {
    const std::string base(name);
    family(name, "histogram", help);
    for (std::size_t i = 0; i < snapshot.upper_bounds.size(); ++i) {
      sample(base + "_bucket", label("le", number(snapshot.upper_bounds[i])), value_text(snapshot.cumulative[i]));
    }
    sample(base + "_bucket", label("le", "+Inf"), value_text(snapshot.cumulative.back()));
    sample(base + "_sum", "", number(snapshot.sum));
    // Taken from the same entry as the +Inf bucket, so the two agree, as the format demands, even
    // when observations arrive meanwhile.
    sample(base + "_count", "", value_text(snapshot.cumulative.back()));
  }
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
};

// What requests came to before and at the send handler.
void write_requests(Writer& w, const Metrics& m) {
  // The slot number is cast back to the enumerator, the reverse of Metrics::send, so the enum and
  // the array's length must change together.
  w.by_label("quenby_send_requests_total", "counter", "Answers of the send handler, by outcome.", "outcome",
             m.send_requests, [](std::size_t i) { return outcome_label(static_cast<SendAnswer>(i)); });
  // The labels rest on slot i counting kRefusalStatuses[i]: slot 1 is status="403".
  w.by_label("quenby_http_refusals_total", "counter", "Requests refused before the send handler, by status.",
             "status", m.http_refusals, [](std::size_t i) { return std::to_string(kRefusalStatuses[i]); });
  w.single({"quenby_cors_preflights_total", "counter", "Cross-origin preflight requests answered.",
            value_text(m.cors_preflights.value())});
}

// The wallet's runs, the sends waiting for one, and the 24-hour table they fill.
void write_wallet(Writer& w, const Metrics& m) {
  w.histogram("quenby_wallet_run_duration_seconds", "Time from starting a wallet run to its end.",
              m.wallet_run_duration.snapshot());
  const Single after_runs[] = {
      {"quenby_wallet_queue_depth", "gauge",
       "Sends waiting for their turn at the wallet, not counting the one running.",
       value_text(m.wallet_queue_depth.value())},
      {"quenby_wallet_last_success_timestamp_seconds", "gauge",
       "When a wallet run last succeeded, seconds since the epoch; 0 if none has.",
       value_text(m.wallet_last_success.seconds())},
      {"quenby_rate_limit_entries", "gauge", "Requesters in the rate limit table.",
       value_text(m.rate_limit_entries.value())},
  };
  for (const Single& single : after_runs) w.single(single);
}

// The client connections and their TLS handshakes.
void write_connections(Writer& w, const Metrics& m) {
  w.by_label("quenby_connections_open", "gauge", "Open client connections, by protocol.", "protocol",
             m.connections_open, [](std::size_t i) { return protocol_label(static_cast<HttpProtocol>(i)); });
  w.family("quenby_tls_handshakes_total", "counter", "Completed TLS handshakes, by version and resumption.");
  // by_label knows a single label, so this family with two is written by hand. The loops visit the
  // slots in handshake_index's order: Tls12 gives 0 and 1, Tls13 gives 2 and 3, the resumed one
  // second.
  for (TlsVersion v : {TlsVersion::Tls12, TlsVersion::Tls13}) {
    for (bool resumed : {false, true}) {
      w.sample("quenby_tls_handshakes_total",
               label("version", tls_version_label(v)) + "," + label("resumed", resumed ? "true" : "false"),
               value_text(m.tls_handshake(v, resumed).value()));
    }
  }
  const Single ended[] = {
      {"quenby_tls_handshake_failures_total", "counter", "TLS handshakes that failed or timed out.",
       value_text(m.tls_handshake_failures.value())},
      {"quenby_connections_over_address_limit_total", "counter",
       "Connections closed at once because their source address had its limit of connections open.",
       value_text(m.connections_over_address_limit.value())},
      {"quenby_connection_task_failures_total", "counter",
       "Connections ended by an exception that escaped their task, a fault of the service.",
       value_text(m.connection_task_failures.value())},
  };
  for (const Single& single : ended) w.single(single);
}

// What the service keeps up besides requests: its log, its table's store,
// its certificate; then the build it is.
void write_upkeep(Writer& w, const Metrics& m) {
  const Single upkeep[] = {
      {"quenby_log_lines_dropped_total", "counter",
       "Log lines dropped because the terminal (standard output or error) did not take them.",
       value_text(m.log_lines_dropped.value())},
      {"quenby_state_store_failures_total", "counter",
       "Failed writes of the rate limit table's state file or state database.",
       value_text(m.state_store_failures.value())},
      {"quenby_tls_certificate_expiry_timestamp_seconds", "gauge",
       "When the certificate that new connections get expires, seconds since the epoch; 0 if none.",
       value_text(m.tls_certificate_expiry.seconds())},
  };
  for (const Single& single : upkeep) w.single(single);
  // A sample's value can only be a number, so the version travels in the label.
  w.family("quenby_build_info", "gauge", "Always 1; the version this binary was built as.");
  w.sample("quenby_build_info", label("version", m.version), "1");
}

// The process collector's usual names, each only when /proc told it.
void write_process(Writer& w, const ProcessStats& process) {
  // These figures can be missing one by one: without a boot time, for example, only the start time
  // is dropped.
  w.single_if_known("process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.",
                    process.start_time_seconds);
  w.single_if_known("process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.",
                    process.cpu_seconds);
  w.single_if_known("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
                    process.resident_memory_bytes);
  w.single_if_known("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.",
                    process.virtual_memory_bytes);
  w.single_if_known("process_open_fds", "gauge", "Number of open file descriptors.", process.open_fds);
  w.single_if_known("process_max_fds", "gauge", "Maximum number of open file descriptors.", process.max_fds);
}

}  // namespace

// Goes over the input once, so a backslash put in before a quote is not escaped again. Left raw, a
// quote would end the label value early.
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

// The calls below set the order on the page. The Writer lives for one call, so concurrent calls
// share no output.
std::string metrics_text(const Metrics& metrics, const ProcessStats& process) {
  Writer w;
  write_requests(w, metrics);
  write_wallet(w, metrics);
  write_connections(w, metrics);
  write_upkeep(w, metrics);
  write_process(w, process);
  return w.text();
}

}  // namespace quenby
