/*
 * Writes coloured log lines to two streams without letting a slow reader hold up the service.
 * write() picks the stream by level, reports earlier drops if there are any, then offers the line
 * through put(), which must first send the rest of a line taken in part. What a stream refuses
 * goes to drop(), which counts it for the next report and for the metric. One mutex guards both
 * streams, the shared buffer and the counters.
 */
#include "logging/terminal_sink.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "metrics/metrics.h"

namespace quenby {

namespace {

bool set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  // F_SETFL replaces the status flags as a whole, so the present ones are read first and kept.
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Some bytes of data, as many as the stream takes at once; -1 with errno
// (EAGAIN: none fit).
ssize_t write_some(const TerminalStream& stream, std::string_view data) {
  for (;;) {
    // MSG_NOSIGNAL makes a socket whose peer has gone fail with EPIPE instead of raising SIGPIPE.
    const ssize_t n = stream.socket ? ::send(stream.fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL)
                                    : ::write(stream.fd, data.data(), data.size());
    if (n >= 0 || errno != EINTR) return n;
  }
}

// How much of data went, writing until it is all out or the stream takes no more.
std::size_t write_what_fits(const TerminalStream& stream, std::string_view data) {
  std::size_t written = 0;
  while (written < data.size()) {
    const ssize_t n = write_some(stream, data.substr(written));
    // Zero ends the loop as well; otherwise a stream that takes nothing and reports no error would
    // keep it spinning with the lock held.
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  return written;
}

}  // namespace

TerminalStream open_terminal_stream(int fd, std::string_view name) {
  TerminalStream stream{fd, {}, false, name};
  struct stat status {};
  if (::fstat(fd, &status) != 0) return stream;  // closed: every write fails, as it would anyway
  if (S_ISSOCK(status.st_mode)) {
    stream.socket = true;
    return stream;
  }
  if (!S_ISFIFO(status.st_mode) && !::isatty(fd)) return stream;
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  // O_NOCTTY keeps this open from making the terminal the controlling terminal of the process.
  const int own = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (own >= 0) {
    stream.fd = own;
    stream.owned = UniqueFd(own);
    return stream;
  }
  // No /proc, a pipe whose reader has gone (ENXIO), a terminal in exclusive use.
  set_nonblocking(fd);
  return stream;
}

TerminalSink::TerminalSink(WallClock clock, int out_fd, int err_fd)
    : TerminalSink(std::move(clock), TerminalStream{out_fd, {}, false, "standard output"},
                   TerminalStream{err_fd, {}, false, "standard error"}) {}

TerminalSink::TerminalSink(WallClock clock, TerminalStream out, TerminalStream err)
    : clock_(std::move(clock)), out_{std::move(out), LogLevel::Warn, {}, 0}, err_{std::move(err), LogLevel::Error, {}, 0} {
  buffer_.reserve(8192);
}

std::unique_ptr<TerminalSink> TerminalSink::on_standard_streams(WallClock clock) {
  return std::make_unique<TerminalSink>(std::move(clock), open_terminal_stream(1, "standard output"),
                                        open_terminal_stream(2, "standard error"));
}

bool TerminalSink::flush_unsent(Stream& stream) {
  const std::size_t written = write_what_fits(stream.target, stream.unsent);
  stream.unsent.erase(0, written);
  return stream.unsent.empty();
}

bool TerminalSink::put(Stream& stream, std::string_view line) {
  // While the rest of an older line is stuck, the new one is refused whole, since its bytes would
  // land in the middle of the other.
  if (!stream.unsent.empty() && !flush_unsent(stream)) return false;
  const std::size_t written = write_what_fits(stream.target, line);
  if (written == 0) return false;
  // Finished before anything else goes to this stream.
  if (written < line.size()) stream.unsent.assign(line.substr(written));
  return true;
}

// Keeps two tallies: the stream's own, cleared once reported, and a running total that goes either
// to the counter or, until one is given, to dropped_uncounted_.
void TerminalSink::drop(Stream& stream) {
  ++stream.dropped;
  if (dropped_counter_ != nullptr) {
    dropped_counter_->add();
  } else {
    ++dropped_uncounted_;
  }
}

void TerminalSink::write(LogLevel level, std::string_view message) {
  std::lock_guard lock(mutex_);
  Stream& stream = level == LogLevel::Error ? err_ : out_;
  const auto now = clock_();
  if (stream.dropped > 0) {
    buffer_.clear();
    const std::string report = "dropped " + std::to_string(stream.dropped) +
                               (stream.dropped == 1 ? " line that " : " lines that ") +
                               std::string(stream.target.name) + " did not take";
    append_log_line(buffer_, now, stream.report_level, report, /*colour=*/true);
    // If the report does not fit, the current line is lost too and joins the count: after 3 drops
    // the next report says 4.
    if (!put(stream, buffer_)) {
      drop(stream);
      return;
    }
    // The report has at least begun and its rest is kept in unsent, so the count can restart. If
    // that rest blocks the line below, the line becomes the first of the new count.
    stream.dropped = 0;
  }
  buffer_.clear();
  append_log_line(buffer_, now, level, message, /*colour=*/true);
  if (!put(stream, buffer_)) drop(stream);
  if (buffer_.capacity() > 65536) {  // a huge Slatepack must not pin its buffer
    buffer_ = std::string();
    buffer_.reserve(8192);
  }
}

void TerminalSink::count_drops_in(Counter& dropped) {
  // The lock makes the handover exact: a drop in another thread falls either into the sum passed
  // on here or into the new counter, not both.
  std::lock_guard lock(mutex_);
  dropped.add(dropped_uncounted_);
  dropped_uncounted_ = 0;
  dropped_counter_ = &dropped;
}

}  // namespace quenby
