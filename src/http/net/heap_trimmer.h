#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <stop_token>
#include <mutex>
#include <thread>
#include <utility>

namespace quenby {

// Hands the heap a burst of connections freed back to the system once most
// of them have closed: glibc keeps freed memory in its per-thread arenas, so
// without this the resident size stays at the burst's peak for good. It
// follows how many connections are open to tell when; the trim runs on a
// thread of its own, at most once a second, so closing a connection only
// ever notifies it.
class HeapTrimmer {
 public:
  // Held for as long as one connection is open.
  class Connection {
   public:
    Connection() = default;
    explicit Connection(HeapTrimmer& trimmer) : trimmer_(&trimmer) {}
    Connection(Connection&& other) noexcept : trimmer_(std::exchange(other.trimmer_, nullptr)) {}
    Connection& operator=(Connection&&) = delete;
    ~Connection() {
      if (trimmer_ != nullptr) trimmer_->closed();
    }

   private:
    HeapTrimmer* trimmer_ = nullptr;
  };

  // Fewer than this many at once is no burst: glibc's own trimming suffices.
  static constexpr std::size_t kBurst = 8;
  static constexpr std::chrono::seconds kTrimSpacing{1};

  HeapTrimmer();
  HeapTrimmer(const HeapTrimmer&) = delete;
  HeapTrimmer& operator=(const HeapTrimmer&) = delete;

  Connection opened();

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
