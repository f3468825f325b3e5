#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "logging/warn_throttle.h"

namespace quenby {

// The lines of refused sends ("IP Hash: ..." and "Criminal ... requested
// funds too often."), which one requester can provoke at will. Each
// requester (fingerprint) has one pair of lines per window, and all of them
// together no more pairs than a token bucket lets through; what is dropped
// is counted and reported before the next pair that is written. It
// remembers a bounded number of requesters, so its memory has a bound too.
class RefusalThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    Clock::duration window = std::chrono::seconds(60);
    WarnThrottle::Limit total{5, std::chrono::milliseconds(200)};  // pairs: 5 at once, then 5 a second
    std::size_t requesters = 1024;
  };

  struct Lines {
    bool write = false;
    // Written first: "suppressed N similar lines: ..." for what was dropped.
    std::vector<std::string> suppressed;
  };

  RefusalThrottle() : RefusalThrottle(Limits{}) {}
  explicit RefusalThrottle(Limits limits);

  Lines admit(const std::string& fingerprint, Clock::time_point now);

 private:
  struct Seen {
    Clock::time_point written;  // when its last pair was written
    std::uint64_t dropped = 0;  // lines since then
  };

  const Limits limits_;
  std::mutex mutex_;
  WarnThrottle total_;
  std::unordered_map<std::string, Seen> seen_;
  std::uint64_t others_dropped_ = 0;  // lines dropped by the total bound, or of requesters forgotten
};

}  // namespace quenby
