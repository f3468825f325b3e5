#include "logging/terminal_sink.h"

#include <unistd.h>

#include <cerrno>

namespace quenby {

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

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
