#pragma once

#include <chrono>
#include <cstddef>

#include "http/request_refusal.h"

namespace quenby {

// What one HTTP/1.1 request may take, in bytes and in time.
struct Http1Limits {
  std::size_t max_head_bytes = 16 * 1024;
  std::size_t max_target_bytes = 8 * 1024;
  std::size_t max_body_bytes = kMaxRequestBodyBytes;
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(60);
  std::chrono::steady_clock::duration body_timeout = std::chrono::seconds(60);
};

}  // namespace quenby
