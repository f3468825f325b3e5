/*
 * Collects the service's measurements and supplies the label texts for them. Histograms are
 * updated with relaxed atomics and no lock: observe() adds to a single bucket, and snapshot() does
 * the summing when the values are read. Bucket bounds are settled in the constructor and only read
 * after that, which is what lets threads search them freely.
 */
#include "metrics/metrics.h"

#include <algorithm>

#ifndef QUENBY_VERSION
#define QUENBY_VERSION "unknown"
#endif

namespace quenby {

Histogram::Histogram(std::vector<double> upper_bounds)
    : upper_bounds_(std::move(upper_bounds)),
      counts_(std::make_unique<std::atomic<std::uint64_t>[]>(upper_bounds_.size() + 1)) {
  // Sorted order is what both std::unique and the binary search in observe() depend on.
  std::sort(upper_bounds_.begin(), upper_bounds_.end());
  upper_bounds_.erase(std::unique(upper_bounds_.begin(), upper_bounds_.end()), upper_bounds_.end());
}

void Histogram::observe(double value) {
  // A value on a bound belongs to it: buckets are "less than or equal".
  const auto bucket = std::lower_bound(upper_bounds_.begin(), upper_bounds_.end(), value) - upper_bounds_.begin();
  counts_[static_cast<std::size_t>(bucket)].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(value, std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::snapshot() const {
  Snapshot s;
  s.upper_bounds = upper_bounds_;
  s.cumulative.reserve(upper_bounds_.size() + 1);
  std::uint64_t running = 0;
  for (std::size_t i = 0; i <= upper_bounds_.size(); ++i) {
    // Each entry includes all lower buckets: counts of 2, 0 and 1 come out as 2, 2 and 3.
    // Observations may arrive during the loop, so the sum need not match the counts exactly.
    running += counts_[i].load(std::memory_order_relaxed);
    s.cumulative.push_back(running);
  }
  s.sum = sum_.load(std::memory_order_relaxed);
  return s;
}

std::vector<double> wallet_run_buckets(std::chrono::seconds time_limit) {
  static constexpr double kUsual[] = {0.5, 1, 2, 5, 10, 20, 30, 60, 120};
  const double limit = static_cast<double>(time_limit.count());
  std::vector<double> bounds;
  for (double b : kUsual) {
    // Strictly less, so that a limit equal to a usual bound is not listed twice: 60 seconds gives
    // 0.5 to 30, then 60 and 61. A limit of zero gives no bounds at all, leaving one bucket for
    // everything.
    if (b < limit) bounds.push_back(b);
  }
  if (limit > 0) {
    bounds.push_back(limit);
    // A run killed at the limit ends a little after it, once the kill and the
    // reap are done: it lands here, and only a kill that took over a second
    // (a wallet stuck in the kernel) goes to +Inf.
    bounds.push_back(limit + 1);
  }
  return bounds;
}

std::string_view outcome_label(SendAnswer outcome) {
  switch (outcome) {
    case SendAnswer::Sent: return "sent";
    case SendAnswer::Slatepack: return "slatepack";
    case SendAnswer::InvalidAddress: return "invalid_address";
    case SendAnswer::NoPeerAddress: return "no_peer_address";
    case SendAnswer::RateLimited: return "rate_limited";
    case SendAnswer::WalletError: return "wallet_error";
    case SendAnswer::WalletTimeout: return "wallet_timeout";
    case SendAnswer::WalletStartFailure: return "wallet_start_failure";
    case SendAnswer::QueueFull: return "queue_full";
  }
  return "unknown";
}

std::string_view protocol_label(HttpProtocol protocol) {
  return protocol == HttpProtocol::Http1 ? "http1" : "http2";
}

std::string_view tls_version_label(TlsVersion version) {
  return version == TlsVersion::Tls12 ? "TLSv1.2" : "TLSv1.3";
}

std::string_view build_version() { return QUENBY_VERSION; }

Metrics::Metrics(std::chrono::seconds wallet_time_limit, std::string version)
    : wallet_run_duration(wallet_run_buckets(wallet_time_limit)), version(std::move(version)) {}

Counter* Metrics::refusal(int status) {
  const auto it = std::find(kRefusalStatuses.begin(), kRefusalStatuses.end(), status);
  // Null means that this status has no counter, so callers must test the result. Otherwise it
  // points into this object and is valid only as long as it lives.
  if (it == kRefusalStatuses.end()) return nullptr;
  return &http_refusals[static_cast<std::size_t>(it - kRefusalStatuses.begin())];
}

}  // namespace quenby
