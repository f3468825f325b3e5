#pragma once

#include <mutex>
#include <string>

#include "logging/line_format.h"
#include "logging/log_sink.h"

namespace quenby {

// Error lines to the error stream, the rest to the output stream, always with
// colour around the level field (also on a pipe or file). One lock for both.
class TerminalSink final : public LogSink {
 public:
  explicit TerminalSink(WallClock clock, int out_fd = 1, int err_fd = 2);
  void write(LogLevel level, std::string_view message) override;

 private:
  WallClock clock_;
  int out_fd_;
  int err_fd_;
  std::mutex mutex_;
  std::string buffer_;  // reused per line, written once at the line end
};

}  // namespace quenby
