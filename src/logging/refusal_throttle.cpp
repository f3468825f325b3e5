/*
 * Decides whether the lines of a refused request are written. A requester is first held to one
 * pair per window; what passes must then win a token from a bucket shared by all. Drops of either
 * sort are counted and reported with a later pair, and one mutex covers the whole decision.
 */
#include "logging/refusal_throttle.h"

#include <string_view>

namespace quenby {
namespace {

// Admission goes by pairs but drops are reported in lines: three dropped refusals read as
// "suppressed 6".
constexpr std::uint64_t kLinesPerRefusal = 2;

std::string suppressed_text(std::uint64_t count, std::string_view what) {
  return "suppressed " + std::to_string(count) + " similar lines: " + std::string(what);
}

}  // namespace

RefusalThrottle::RefusalThrottle(Limits limits) : limits_(limits), total_(limits.total) {}

RefusalThrottle::Lines RefusalThrottle::admit(const std::string& fingerprint, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto seen = seen_.find(fingerprint);
  // This test comes before the shared bucket so that a requester repeating itself uses up no token
  // that others need.
  if (seen != seen_.end() && now - seen->second.written < limits_.window) {
    seen->second.dropped += kLinesPerRefusal;
    return {};
  }
  if (!total_.admit(now).write) {
    others_dropped_ += kLinesPerRefusal;
    return {};
  }
  Lines lines{true, {}};
  std::uint64_t own_dropped = 0;
  if (seen != seen_.end()) {
    // Saved before the entry is overwritten, which starts a new window with a count of zero.
    own_dropped = seen->second.dropped;
    seen->second = Seen{now, 0};
  } else {
    if (seen_.size() >= limits_.requesters) {
      // Forgotten all at once: rare, and each may then have one pair more.
      for (const auto& [key, forgotten] : seen_) others_dropped_ += forgotten.dropped;
      seen_.clear();
    }
    seen_.emplace(fingerprint, Seen{now, 0});
  }
  if (others_dropped_ > 0) {
    lines.suppressed.push_back(suppressed_text(others_dropped_, "refused requests of any requester"));
    others_dropped_ = 0;
  }
  if (own_dropped > 0) {
    lines.suppressed.push_back(suppressed_text(own_dropped, "Criminal " + fingerprint + " requested funds too often."));
  }
  return lines;
}

}  // namespace quenby
