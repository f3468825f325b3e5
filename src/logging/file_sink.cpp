/*
 * Formats each record into a reused buffer under one lock, so lines from different threads cannot
 * mix.
 */
#include "logging/file_sink.h"

namespace quenby {

FileSink::FileSink(WallClock clock, int fd) : clock_(std::move(clock)), fd_(fd) {}

void FileSink::write(LogLevel level, std::string_view message) {
  std::lock_guard lock(mutex_);
  buffer_.clear();
  append_log_line(buffer_, clock_(), level, message, /*colour=*/false);
  write_all(fd_.get(), buffer_);
  // One huge line must not hold its memory for good.
  if (buffer_.capacity() > 65536) buffer_ = std::string();
}

}  // namespace quenby
