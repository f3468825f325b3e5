#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "logging/log_level.h"

namespace quenby::test {

struct CapturedLine {
  LogLevel level;
  std::string message;
  bool operator==(const CapturedLine&) const = default;
};

// Installs, once per test program, a process-wide logger that records every
// line in memory; take() returns and forgets what was logged so far.
class LogCapture {
 public:
  static LogCapture& instance();
  std::vector<CapturedLine> take();
  void add(LogLevel level, std::string message);

 private:
  std::mutex mutex_;
  std::vector<CapturedLine> lines_;
};

}  // namespace quenby::test
