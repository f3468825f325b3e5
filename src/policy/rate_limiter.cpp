/*
 * Applies the request limit to a table in memory, which a file store may mirror or a shared store
 * may overrule. A run passes admit first, then record if it started or unmark_run if it did not.
 * The store is marked before the run, but after construction the table changes only in record, so
 * unmark_run can still read the earlier time from it.
 */
#include "policy/rate_limiter.h"

#include "policy/rate_limit_store.h"
#include "policy/shared_rate_limit_store.h"

namespace quenby {

bool may_serve(std::optional<WallTime> last_served, WallTime now) {
  if (!last_served) return true;
  // The bound is inclusive: 86400 seconds after the last serve passes, 86399 does not.
  return now - *last_served >= kRequestWindow;  // signed: a negative difference refuses
}

RateLimiter::RateLimiter() = default;

RateLimiter::RateLimiter(std::unique_ptr<RateLimitStore> store, std::vector<std::pair<std::string, WallTime>> served)
    : store_(std::move(store)) {
  for (auto& [fingerprint, when] : served) last_served_.insert_or_assign(std::move(fingerprint), when);
}

RateLimiter::RateLimiter(std::unique_ptr<SharedRateLimitStore> shared) : shared_(std::move(shared)) {}

RateLimiter::~RateLimiter() = default;

std::optional<WallTime> RateLimiter::Guard::look_up(const std::string& fingerprint) const {
  const auto it = table_.last_served_.find(fingerprint);
  if (it == table_.last_served_.end()) return {};
  return it->second;
}

Result<Admission> RateLimiter::Guard::admit(const std::string& fingerprint, WallTime now) {
  if (table_.shared_) return table_.shared_->claim(fingerprint);
  if (!may_serve(look_up(fingerprint), now)) return Admission::TooOften;
  if (auto marked = mark_run(fingerprint, now); !marked) return std::move(marked).failure();
  return Admission::Serve;
}

Result<void> RateLimiter::Guard::mark_run(const std::string& fingerprint, WallTime when) {
  if (!table_.store_) return {};
  return table_.store_->mark_run(fingerprint, when);
}

Result<void> RateLimiter::Guard::record(const std::string& fingerprint, WallTime when) {
  // Set before the file is written, so a failed write still leaves the requester limited in this
  // process.
  table_.last_served_.insert_or_assign(fingerprint, when);
  if (table_.shared_) return table_.shared_->finish_run(fingerprint);
  if (!table_.store_) return {};
  return table_.store_->finish_run(fingerprint, when);
}

Result<void> RateLimiter::Guard::unmark_run(const std::string& fingerprint) {
  if (table_.shared_) return table_.shared_->unmark_run(fingerprint);
  if (!table_.store_) return {};
  return table_.store_->unmark_run(fingerprint, look_up(fingerprint));
}

}  // namespace quenby
