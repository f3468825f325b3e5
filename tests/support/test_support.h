#pragma once

#include <optional>
#include <string>

#include "result.h"

namespace quenby::test {

// A fresh, empty directory for one test; removed by nobody (it lives under the build tree).
std::string make_temp_dir();

// Whole file as bytes; empty if missing.
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content, int mode = 0644);

// A result's failure text, or nothing when it succeeded: what a test compares
// and prints.
template <class T>
std::optional<std::string> failure_text(const Result<T>& result) {
  if (result.ok()) return std::nullopt;
  return result.failure().text;
}

// Whether this build, and the service it tests, runs under a sanitizer.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

// Whether memory freed is given back as the service would give it back: the
// sanitizers' allocators hold freed memory in quarantine on purpose.
inline constexpr bool kPlainAllocator = !kSanitized;

}  // namespace quenby::test
