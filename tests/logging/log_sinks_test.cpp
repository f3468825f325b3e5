#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "logging/file_sink.h"
#include "logging/logger.h"
#include "logging/terminal_sink.h"
#include "support/test_support.h"

namespace quenby {
namespace {

using namespace std::chrono_literals;

// 2026-12-20 00:00:05.9 UTC
const auto kAt = std::chrono::system_clock::time_point{} + std::chrono::seconds(1797724805) + 900ms;
WallClock fixed_clock() {
  return [] { return kAt; };
}

// One end of a pipe that the sink writes to, read back after the sink is done.
struct Pipe {
  int fds[2];
  Pipe() { EXPECT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0); }
  ~Pipe() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  std::string drain() {
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
    return out;
  }
};

TEST(LogLineFormat, TimeOfDayIsUtcWithoutDateWhateverTheZone) {
  ::setenv("TZ", "Pacific/Kiritimati", 1);  // UTC+14
  ::tzset();
  EXPECT_EQ(std::string(utc_time_of_day(kAt).data(), 8), "00:00:05");
  EXPECT_EQ(std::string(utc_time_of_day(kAt - 6s).data(), 8), "23:59:59");
  ::unsetenv("TZ");
  ::tzset();
}

TEST(TerminalSink, ColoursTheLevelFieldAndSplitsErrorsToTheErrorStream) {
  Pipe out, err;
  TerminalSink sink(fixed_clock(), out.fds[1], err.fds[1]);
  sink.write(LogLevel::Info, "IP Hash: ab");
  sink.write(LogLevel::Warn, "careful");
  sink.write(LogLevel::Error, "first\nsecond \x1b[31mred");
  EXPECT_EQ(out.drain(),
            "00:00:05 \x1b[0m\x1b[34m[INFO] \x1b[0mIP Hash: ab\n"
            "00:00:05 \x1b[0m\x1b[33m[WARN] \x1b[0mcareful\n");
  EXPECT_EQ(err.drain(), "00:00:05 \x1b[0m\x1b[31m[ERROR] \x1b[0mfirst\nsecond \x1b[31mred\n");
}

TEST(FileSink, WritesPlainLinesAndOwnsItsFile) {
  const std::string path = test::make_temp_dir() + "/app.log";
  test::write_file(path, "from an earlier run\n");
  const int fd = open_log_file(path.c_str());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(test::read_file(path), "") << "opening empties the file";
  {
    FileSink sink(fixed_clock(), fd);
    sink.write(LogLevel::Info, "a");
    sink.write(LogLevel::Error, "b\nc");
    // In the file as soon as write returns, before the sink goes.
    EXPECT_EQ(test::read_file(path), "00:00:05 [INFO] a\n00:00:05 [ERROR] b\nc\n");
  }
  EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the sink closed the descriptor it owned";
  EXPECT_EQ(open_log_file("/nonexistent-dir/app.log"), -ENOENT);
}

TEST(Logger, DropsDebugAndTraceAndInstallsOnlyOnce) {
  Pipe file;
  struct Recorder final : LogSink {
    std::vector<std::pair<LogLevel, std::string>>* lines;
    void write(LogLevel level, std::string_view message) override { lines->emplace_back(level, message); }
  };
  std::vector<std::pair<LogLevel, std::string>> first, second;
  auto a = std::make_unique<Recorder>();
  a->lines = &first;
  auto b = std::make_unique<Recorder>();
  b->lines = &second;
  log_info("before install is dropped");
  ASSERT_TRUE(install_logger(std::move(a), std::move(b)));
  EXPECT_FALSE(install_logger(file.fds[1] /* not taken */));
  log_record(LogLevel::Trace, "t");
  log_record(LogLevel::Debug, "d");
  log_warn("w");
  log_record(LogLevel::Info, "i");
  const std::vector<std::pair<LogLevel, std::string>> expected{{LogLevel::Warn, "w"}, {LogLevel::Info, "i"}};
  EXPECT_EQ(first, expected);
  EXPECT_EQ(second, expected);
}

}  // namespace
}  // namespace quenby
