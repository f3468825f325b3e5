#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <system_error>
#include <thread>

#include "logging/file_sink.h"
#include "logging/logger.h"
#include "logging/terminal_sink.h"
#include "metrics/metrics.h"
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

std::string info_line(const std::string& message) { return "00:00:05 \x1b[0m\x1b[34m[INFO] \x1b[0m" + message + "\n"; }

// Whole lines only: a stream that is full drops a line it cannot start, the
// rest of one it took in part goes first, and the next line taken comes after
// the count of those dropped.
TEST(TerminalSink, AFullStreamDropsWholeLinesAndSaysHowManyOnceItTakesLinesAgain) {
  Pipe out, err;
  ASSERT_EQ(::fcntl(out.fds[1], F_SETPIPE_SZ, 4096), 4096);
  TerminalSink sink(fixed_clock(), out.fds[1], err.fds[1]);
  Counter dropped;
  // A line of 10,000 bytes: the pipe takes 4096 of it, the sink holds the rest.
  const std::string long_message(10'000 - info_line("").size(), 'l');
  sink.write(LogLevel::Info, long_message);
  sink.write(LogLevel::Info, "dropped before the counter");
  sink.count_drops_in(dropped);
  EXPECT_EQ(dropped.value(), 1u);
  for (int i = 0; i < 5; ++i) sink.write(LogLevel::Info, "dropped " + std::to_string(i));
  EXPECT_EQ(dropped.value(), 6u);
  sink.write(LogLevel::Error, "the error stream is not full");
  EXPECT_EQ(err.drain(), "00:00:05 \x1b[0m\x1b[31m[ERROR] \x1b[0mthe error stream is not full\n");

  // Drained bit by bit, each write finishes a part of the long line, and is
  // dropped until it is all out; the one that finishes it goes out after the count.
  std::string seen = out.drain();
  while (seen.size() < info_line(long_message).size()) {
    sink.write(LogLevel::Info, "while the long line goes");
    seen += out.drain();
  }
  const auto report = [](std::uint64_t n) {
    return "00:00:05 \x1b[0m\x1b[33m[WARN] \x1b[0mdropped " + std::to_string(n) +
           " lines that standard output did not take\n";
  };
  EXPECT_EQ(seen, info_line(long_message) + report(dropped.value()) + info_line("while the long line goes"));

  // The count starts again from there.
  const std::uint64_t reported = dropped.value();
  for (int i = 0; i < 100; ++i) sink.write(LogLevel::Info, std::string(100, 'f'));
  const std::string taken = out.drain();
  sink.write(LogLevel::Info, "after");
  const std::uint64_t lines_taken = taken.size() / info_line(std::string(100, 'f')).size();
  EXPECT_EQ(dropped.value() - reported, 100 - lines_taken);
  EXPECT_EQ(out.drain(), report(100 - lines_taken) + info_line("after"));
}

TEST(TerminalSink, OneDroppedLineIsNamedAsOne) {
  Pipe out, err;
  ASSERT_EQ(::fcntl(err.fds[1], F_SETPIPE_SZ, 4096), 4096);
  TerminalSink sink(fixed_clock(), out.fds[1], err.fds[1]);
  sink.write(LogLevel::Error, std::string(4096 - info_line("").size() - 1, 'e'));  // the error field is one wider
  sink.write(LogLevel::Error, "dropped");
  err.drain();
  sink.write(LogLevel::Error, "after");
  EXPECT_EQ(err.drain(),
            "00:00:05 \x1b[0m\x1b[31m[ERROR] \x1b[0mdropped 1 line that standard error did not take\n"
            "00:00:05 \x1b[0m\x1b[31m[ERROR] \x1b[0mafter\n");
}

// Descriptors as the service is started with them: blocking, and perhaps
// shared with other processes. A stream opened on one never waits, and
// leaves the shared description as it was where it can.
TEST(TerminalStream, WritesToAStreamNobodyReadsNeverWait) {
  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  int socket_ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, socket_ends), 0);
  const std::string file = test::make_temp_dir() + "/terminal";
  const int file_fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(file_fd, 0);
  const struct {
    const char* name;
    int fd;
  } cases[] = {{"pipe", pipe_ends[1]}, {"socket", socket_ends[1]}, {"file", file_fd}};
  for (const auto& c : cases) {
    std::uint64_t dropped_lines = 0;
    {
      TerminalSink sink(fixed_clock(), open_terminal_stream(c.fd, "standard output"),
                        open_terminal_stream(c.fd, "standard error"));
      Counter dropped;
      sink.count_drops_in(dropped);
      // Far more than any pipe or socket buffer: a blocking write would hang here.
      for (int i = 0; i < 20'000; ++i) sink.write(i % 2 ? LogLevel::Info : LogLevel::Error, std::string(100, 'x'));
      dropped_lines = dropped.value();
    }
    EXPECT_EQ(::fcntl(c.fd, F_GETFL) & O_NONBLOCK, 0) << c.name << ": the shared description was changed";
    if (std::string_view(c.name) == "file") {
      EXPECT_EQ(dropped_lines, 0u) << c.name;
      EXPECT_EQ(test::read_file(file).size(), 20'000 * info_line(std::string(100, 'x')).size() + 10'000);
    } else {
      EXPECT_GT(dropped_lines, 10'000u) << c.name;
    }
  }
  for (int fd : {pipe_ends[0], pipe_ends[1], socket_ends[0], socket_ends[1], file_fd}) ::close(fd);
}

TEST(FileSink, WritesPlainLinesAndOwnsItsFile) {
  const std::string path = test::make_temp_dir() + "/app.log";
  test::write_file(path, "from an earlier run\n");
  const auto opened = open_log_file(path.c_str());
  ASSERT_TRUE(opened.ok()) << opened.failure().text;
  const int fd = opened.value();
  EXPECT_EQ(test::read_file(path), "") << "opening empties the file";
  {
    FileSink sink(fixed_clock(), fd);
    sink.write(LogLevel::Info, "a");
    sink.write(LogLevel::Error, "b\nc");
    // In the file as soon as write returns, before the sink goes.
    EXPECT_EQ(test::read_file(path), "00:00:05 [INFO] a\n00:00:05 [ERROR] b\nc\n");
  }
  EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the sink closed the descriptor it owned";
  EXPECT_EQ(test::failure_text(open_log_file("/nonexistent-dir/app.log")), std::system_category().message(ENOENT));
}

TEST(Logger, DropsDebugUnmadeAndInstallsOnlyOnce) {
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
  log_record(LogLevel::Debug, "d");
  bool made = false;
  log_debug([&] {
    made = true;
    return std::string("made");
  });
  EXPECT_FALSE(made) << "a debug line below the threshold is never made";
  log_warn("w");
  log_record(LogLevel::Info, "i");
  const std::vector<std::pair<LogLevel, std::string>> expected{{LogLevel::Warn, "w"}, {LogLevel::Info, "i"}};
  EXPECT_EQ(first, expected);
  EXPECT_EQ(second, expected);
}

}  // namespace
}  // namespace quenby
