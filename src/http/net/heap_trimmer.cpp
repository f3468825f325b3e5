#include "http/net/heap_trimmer.h"

#include <malloc.h>

namespace quenby {

HeapTrimmer::HeapTrimmer() : trimmer_([this](std::stop_token stop) { trim_loop(stop); }) {}

HeapTrimmer::Connection HeapTrimmer::opened() {
  std::lock_guard lock(mutex_);
  if (++open_ > peak_) peak_ = open_;
  return Connection(*this);
}

void HeapTrimmer::closed() {
  std::lock_guard lock(mutex_);
  --open_;
  // A quarter of the peak is left: most of what the burst used is free.
  if (trim_wanted_ || peak_ < kBurst || open_ * 4 > peak_) return;
  trim_wanted_ = true;
  wake_.notify_one();
}

void HeapTrimmer::trim_loop(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  auto last_trim = std::chrono::steady_clock::now() - kTrimSpacing;
  while (wake_.wait(lock, stop, [this] { return trim_wanted_; })) {
    // Never more often than the spacing; a wish made meanwhile waits for it.
    wake_.wait_until(lock, stop, last_trim + kTrimSpacing, [] { return false; });
    if (stop.stop_requested()) break;
    trim_wanted_ = false;
    peak_ = open_;
    lock.unlock();
    ::malloc_trim(0);
    last_trim = std::chrono::steady_clock::now();
    lock.lock();
  }
}

}  // namespace quenby
