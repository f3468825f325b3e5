#include "logging/terminal_sink.h"

namespace quenby {

TerminalSink::TerminalSink(WallClock clock, int out_fd, int err_fd)
    : clock_(std::move(clock)), out_fd_(out_fd), err_fd_(err_fd) {
  buffer_.reserve(8192);
}

void TerminalSink::write(LogLevel level, std::string_view message) {
  std::lock_guard lock(mutex_);
  buffer_.clear();
  append_log_line(buffer_, clock_(), level, message, /*colour=*/true);
  write_all(level == LogLevel::Error ? err_fd_ : out_fd_, buffer_);
  if (buffer_.capacity() > 65536) {  // a huge Slatepack must not pin its buffer
    buffer_ = std::string();
    buffer_.reserve(8192);
  }
}

}  // namespace quenby
