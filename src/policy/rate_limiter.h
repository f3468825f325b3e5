#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quenby {

using WallTime = std::chrono::system_clock::time_point;

inline constexpr std::chrono::seconds kRequestWindow{86400};

// Served at last_served, may the requester be served at now? A clock that went
// back (now before last_served) refuses.
bool may_serve(std::optional<WallTime> last_served, WallTime now);

// The process-wide table from requester fingerprint to the wall-clock time it
// was last served, behind one lock. Look-up and record only through a Guard.
class RateLimiter {
 public:
  class Guard {
   public:
    std::optional<WallTime> look_up(const std::string& fingerprint) const;
    void record(const std::string& fingerprint, WallTime when);

   private:
    friend class RateLimiter;
    explicit Guard(RateLimiter& table) : table_(table), lock_(table.mutex_) {}
    RateLimiter& table_;
    std::unique_lock<std::mutex> lock_;
  };

  // Waits as long as it takes.
  Guard lock() { return Guard(*this); }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, WallTime> last_served_;
};

using RateLimiterHandle = std::shared_ptr<RateLimiter>;

}  // namespace quenby
