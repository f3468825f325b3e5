/*
 * Keeps in memory what a test program logs: the first call of instance() installs a sink that
 * passes each line to add(), and take() swaps the collected lines out under the same mutex.
 */
#include "support/log_capture.h"

#include <memory>
#include <utility>

#include "logging/logger.h"

namespace quenby::test {

namespace {

class CaptureSink final : public LogSink {
 public:
  void write(LogLevel level, std::string_view message) override {
    LogCapture::instance().add(level, std::string(message));
  }
};

class NullSink final : public LogSink {
 public:
  void write(LogLevel, std::string_view) override {}
};

}  // namespace

LogCapture& LogCapture::instance() {
  // Never deleted, so a line logged while the program exits still finds a live object.
  static LogCapture* capture = [] {
    auto* created = new LogCapture;
    install_logger(std::make_unique<CaptureSink>(), std::make_unique<NullSink>());
    return created;
  }();
  return *capture;
}

std::vector<CapturedLine> LogCapture::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(lines_, {});
}

void LogCapture::add(LogLevel level, std::string message) {
  std::lock_guard lock(mutex_);
  lines_.push_back({level, std::move(message)});
}

}  // namespace quenby::test
