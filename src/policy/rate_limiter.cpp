#include "policy/rate_limiter.h"

namespace quenby {

bool may_serve(std::optional<WallTime> last_served, WallTime now) {
  if (!last_served) return true;
  return now - *last_served >= kRequestWindow;  // signed: a negative difference refuses
}

std::optional<WallTime> RateLimiter::Guard::look_up(const std::string& fingerprint) const {
  const auto it = table_.last_served_.find(fingerprint);
  if (it == table_.last_served_.end()) return std::nullopt;
  return it->second;
}

void RateLimiter::Guard::record(const std::string& fingerprint, WallTime when) {
  table_.last_served_.insert_or_assign(fingerprint, when);
}

}  // namespace quenby
