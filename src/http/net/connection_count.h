#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <stop_token>
#include <mutex>
#include <thread>
#include <utility>

namespace quenby {

// Counts the open connections, and once most of a burst of them has closed
// hands the heap they freed back to the system: glibc keeps freed memory in
// its per-thread arenas, so without this the resident size stays at the
// burst's peak for good. The trim runs on a thread of its own, at most once
// a second, so closing a connection only ever notifies it.
class ConnectionCount {
 public:
  // Held for as long as one connection is open.
  class Open {
   public:
    Open() = default;
    explicit Open(ConnectionCount& count) : count_(&count) {}
    Open(Open&& other) noexcept : count_(std::exchange(other.count_, nullptr)) {}
    Open& operator=(Open&&) = delete;
    ~Open() {
      if (count_ != nullptr) count_->closed();
    }

   private:
    ConnectionCount* count_ = nullptr;
  };

  // Fewer than this many at once is no burst: glibc's own trimming suffices.
  static constexpr std::size_t kBurst = 8;
  static constexpr std::chrono::seconds kTrimSpacing{1};

  ConnectionCount();
  ConnectionCount(const ConnectionCount&) = delete;
  ConnectionCount& operator=(const ConnectionCount&) = delete;

  Open open();

 private:
  void closed();
  void trim_loop(std::stop_token stop);

  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::size_t open_ = 0;
  std::size_t peak_ = 0;  // since the last trim
  bool trim_wanted_ = false;
  std::jthread trimmer_;  // last: starts once the rest is set up, stops first
};

}  // namespace quenby
