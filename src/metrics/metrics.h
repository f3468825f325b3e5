#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenby {

// The service's counters, made once at startup and shared by reference with
// every layer. Each is a relaxed atomic on a cache line of its own: counting
// takes no lock, allocates nothing and never makes two threads that count
// different things share a line.

class alignas(64) Counter {
 public:
  void add(std::uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

class alignas(64) Gauge {
 public:
  void add(std::int64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  void sub(std::int64_t n = 1) { value_.fetch_sub(n, std::memory_order_relaxed); }
  void set(std::int64_t v) { value_.store(v, std::memory_order_relaxed); }
  std::int64_t value() const { return value_.load(std::memory_order_relaxed); }

  // Adds one for as long as it lives: an open connection, a waiting request.
  class Hold {
   public:
    explicit Hold(Gauge& gauge) : gauge_(&gauge) { gauge_->add(); }
    Hold(Hold&& other) noexcept : gauge_(other.gauge_) { other.gauge_ = nullptr; }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    Hold& operator=(Hold&&) = delete;
    ~Hold() {
      if (gauge_ != nullptr) gauge_->sub();
    }

   private:
    Gauge* gauge_;
  };

 private:
  std::atomic<std::int64_t> value_{0};
};

// A wall-clock time in seconds since the epoch, 0 until first set.
class alignas(64) Timestamp {
 public:
  void set(std::chrono::system_clock::time_point when) {
    seconds_.store(std::chrono::duration<double>(when.time_since_epoch()).count(), std::memory_order_relaxed);
  }
  double seconds() const { return seconds_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> seconds_{0};
};

// Fixed upper bounds, chosen at construction; one count per bound and one
// for everything above the last.
class Histogram {
 public:
  explicit Histogram(std::vector<double> upper_bounds);

  void observe(double value);

  struct Snapshot {
    std::vector<double> upper_bounds;
    std::vector<std::uint64_t> cumulative;  // one per bound, then +Inf (the count)
    double sum = 0;
  };
  Snapshot snapshot() const;

 private:
  std::vector<double> upper_bounds_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> counts_;  // upper_bounds_.size() + 1
  alignas(64) std::atomic<double> sum_{0};
};

// The wallet run's buckets: the usual ones below the time limit, the limit
// itself, then one second above it, where a run killed at the limit lands.
std::vector<double> wallet_run_buckets(std::chrono::seconds time_limit);

// Every answer of the send handler, one each.
enum class SendAnswer : std::uint8_t {
  Sent,
  Slatepack,
  InvalidAddress,
  NoPeerAddress,
  RateLimited,
  WalletError,
  WalletTimeout,
  WalletStartFailure,
  QueueFull,
};
inline constexpr std::size_t kSendAnswers = 9;
std::string_view outcome_label(SendAnswer outcome);

// The refusals answered before the handler.
inline constexpr std::array<int, 8> kRefusalStatuses = {400, 403, 404, 405, 413, 414, 415, 431};

enum class HttpProtocol : std::uint8_t { Http1, Http2 };
std::string_view protocol_label(HttpProtocol protocol);

enum class TlsVersion : std::uint8_t { Tls12, Tls13 };
std::string_view tls_version_label(TlsVersion version);

// The version this binary was built as (the CMake project's).
std::string_view build_version();

struct Metrics {
  explicit Metrics(std::chrono::seconds wallet_time_limit, std::string version = std::string(build_version()));
  // With the buckets of the wallet's default two-minute time limit.
  Metrics() : Metrics(std::chrono::seconds(120)) {}
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  Counter& send(SendAnswer outcome) { return send_requests[static_cast<std::size_t>(outcome)]; }
  // Nothing for a status that is not one of kRefusalStatuses.
  Counter* refusal(int status);
  Counter& tls_handshake(TlsVersion version, bool resumed) { return tls_handshakes[handshake_index(version, resumed)]; }
  const Counter& tls_handshake(TlsVersion version, bool resumed) const {
    return tls_handshakes[handshake_index(version, resumed)];
  }
  Gauge& connections(HttpProtocol protocol) { return connections_open[static_cast<std::size_t>(protocol)]; }

  std::array<Counter, kSendAnswers> send_requests;
  std::array<Counter, kRefusalStatuses.size()> http_refusals;
  Counter cors_preflights;
  Histogram wallet_run_duration;
  Gauge wallet_queue_depth;  // sends waiting for their turn, not the one running
  Timestamp wallet_last_success;
  Gauge rate_limit_entries;
  std::array<Gauge, 2> connections_open;
  std::array<Counter, 4> tls_handshakes;  // by version, then resumed
  // Where one version and resumption counts in tls_handshakes.
  static constexpr std::size_t handshake_index(TlsVersion version, bool resumed) {
    return static_cast<std::size_t>(version) * 2 + (resumed ? 1 : 0);
  }
  Counter tls_handshake_failures;
  Counter connections_over_address_limit;  // closed at once: their address had its limit open
  Counter connection_task_failures;  // connections ended by an exception that escaped their task
  Counter log_lines_dropped;  // lines the terminal did not take
  // Writes of the 24-hour table's store that failed: the state file's, or the
  // state database's statements and the calls made while it was unreachable.
  Counter state_store_failures;
  // Set once before serving when the table lives in a database: whether it
  // can be reached now. /healthz is not ready while it cannot.
  std::function<bool()> state_store_reachable;
  Timestamp tls_certificate_expiry;  // of the certificate new connections get
  const std::string version;
};

// A refusal answered before the handler, by its status.
inline void count_refusal(Metrics& metrics, unsigned status) {
  if (Counter* refusals = metrics.refusal(static_cast<int>(status))) refusals->add();
}

}  // namespace quenby
