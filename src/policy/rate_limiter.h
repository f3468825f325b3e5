#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "result.h"

namespace quenby {

using WallTime = std::chrono::system_clock::time_point;

inline constexpr std::chrono::seconds kRequestWindow{86400};

// Served at last_served, may the requester be served at now? A clock that went
// back (now before last_served) refuses.
bool may_serve(std::optional<WallTime> last_served, WallTime now);

class RateLimitStore;
class SharedRateLimitStore;
enum class Admission;

// The process-wide table from requester fingerprint to the wall-clock time it
// was last served, behind one lock. Look-up and record only through a Guard.
// With a store, every change is mirrored in its file, and the table is the
// file's content at startup; the table alone decides. With a shared store
// the database decides instead: the limit test and the mark are its one
// statement, by its clock, and the table only counts this process's runs.
class RateLimiter {
 public:
  class Guard {
   public:
    std::optional<WallTime> look_up(const std::string& fingerprint) const;
    // The limit test at now, then, if it serves, mark_run: one step of the
    // shared store's, which ignores now for the database's clock. The
    // error of the mark, if any: the run must not start then.
    Result<Admission> admit(const std::string& fingerprint, WallTime now);
    // Before a wallet run: the file marks the requester as served at when,
    // with the run under way, so that no crash can forget it. The table
    // itself changes only once the run is recorded. The error of the file,
    // if any: the run must not start then.
    Result<void> mark_run(const std::string& fingerprint, WallTime when);
    // After a run that started: the requester was served at when.
    Result<void> record(const std::string& fingerprint, WallTime when);
    // The wallet could not be started: the file goes back to what the table holds.
    Result<void> unmark_run(const std::string& fingerprint);
    std::size_t size() const { return table_.last_served_.size(); }

   private:
    friend class RateLimiter;
    explicit Guard(RateLimiter& table) : table_(table), lock_(table.mutex_) {}
    RateLimiter& table_;
    std::unique_lock<std::mutex> lock_;
  };

  RateLimiter();
  // served: the rows the store's file held at startup.
  RateLimiter(std::unique_ptr<RateLimitStore> store, std::vector<std::pair<std::string, WallTime>> served);
  explicit RateLimiter(std::unique_ptr<SharedRateLimitStore> shared);
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;
  ~RateLimiter();

  // Waits as long as it takes.
  Guard lock() { return Guard(*this); }
  // The shared store, if the table lives in one: for its reachable(), from any thread.
  const SharedRateLimitStore* shared_store() const { return shared_.get(); }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, WallTime> last_served_;
  std::unique_ptr<RateLimitStore> store_;  // none: the table lives in memory only
  std::unique_ptr<SharedRateLimitStore> shared_;  // set: the database decides
};

using RateLimiterHandle = std::shared_ptr<RateLimiter>;

}  // namespace quenby
