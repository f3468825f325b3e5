/*
 * Holds the process-wide logger and passes each record to its two sinks, terminal first, then
 * file. The pointer is published once by compare-and-exchange and read with acquire, so a thread
 * that sees it also sees the finished sinks behind it. Throttled records first ask the allowance
 * of their kind, and may put a suppression line ahead of their own.
 */
#include "logging/logger.h"

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <system_error>

#include "logging/file_sink.h"
#include "logging/terminal_sink.h"

namespace quenby {

namespace {

struct Logger {
  std::unique_ptr<LogSink> terminal;
  std::unique_ptr<LogSink> file;
  WarnThrottles throttles{};
};

// The one mutable global: set once, never replaced, never freed.
std::atomic<Logger*> installed{nullptr};

std::chrono::system_clock::time_point system_now() { return std::chrono::system_clock::now(); }

}  // namespace

Result<int> open_log_file(const char* path) {
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Failure{std::system_category().message(errno)};
  return fd;
}

bool install_logger(std::unique_ptr<LogSink> first, std::unique_ptr<LogSink> second) {
  auto* logger = new Logger{std::move(first), std::move(second)};
  Logger* expected = nullptr;
  // Of several callers at once, one finds null and wins; another deletes the logger it built,
  // along with its sinks.
  if (!installed.compare_exchange_strong(expected, logger, std::memory_order_acq_rel)) {
    delete logger;
    return false;
  }
  return true;
}

bool install_logger(int log_fd) {
  // Tested before a FileSink takes ownership of log_fd, so a call made after installation leaves
  // the descriptor open for its caller.
  if (installed.load(std::memory_order_acquire) != nullptr) return false;
  return install_logger(TerminalSink::on_standard_streams(system_now),
                        std::make_unique<FileSink>(system_now, log_fd));
}

void count_dropped_log_lines_in(Counter& dropped) {
  Logger* logger = installed.load(std::memory_order_acquire);
  if (logger == nullptr) return;
  logger->terminal->count_drops_in(dropped);
  logger->file->count_drops_in(dropped);
}

// The threshold is not tested here: log_record does that inline before it calls.
void log_record_slow(LogLevel level, std::string_view message) {
  Logger* logger = installed.load(std::memory_order_acquire);
  if (logger == nullptr) return;
  logger->terminal->write(level, message);
  logger->file->write(level, message);
}

namespace {

// Goes to the sinks without a threshold test, which holds because its two callers pass Warn and
// Error, both above the Info threshold.
void log_throttled(LogLevel level, WarnKind kind, std::string_view message) {
  Logger* logger = installed.load(std::memory_order_acquire);
  if (logger == nullptr) return;
  const auto lines = logger->throttles.admit(kind, WarnThrottle::Clock::now());
  if (!lines.write) return;
  if (lines.suppressed) {
    logger->terminal->write(level, *lines.suppressed);
    logger->file->write(level, *lines.suppressed);
  }
  logger->terminal->write(level, message);
  logger->file->write(level, message);
}

}  // namespace

void log_warn_throttled(WarnKind kind, std::string_view message) { log_throttled(LogLevel::Warn, kind, message); }

void log_error_throttled(WarnKind kind, std::string_view message) { log_throttled(LogLevel::Error, kind, message); }

}  // namespace quenby
