#pragma once

#include <mutex>
#include <string>

#include "logging/line_format.h"
#include "logging/log_sink.h"
#include "unique_fd.h"

namespace quenby {

// Owns an open descriptor and writes each line without colour in one write(),
// so a finished line is in the file when the call returns.
class FileSink final : public LogSink {
 public:
  FileSink(WallClock clock, int fd);
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  void write(LogLevel level, std::string_view message) override;

 private:
  WallClock clock_;
  UniqueFd fd_;
  std::mutex mutex_;
  std::string buffer_;
};

}  // namespace quenby
