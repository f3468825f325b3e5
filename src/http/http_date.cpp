/*
 * Formats the current time in UTC into a buffer each thread owns, and reuses that text until
 * time() returns a different second.
 */
#include "http/http_date.h"

#include <ctime>

namespace quenby {

std::string_view current_http_date() {
  thread_local std::time_t cached_second = -1;
  thread_local char text[32];
  thread_local size_t length = 0;
  const std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    length = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached_second = now;
  }
  return {text, length};
}

}  // namespace quenby
