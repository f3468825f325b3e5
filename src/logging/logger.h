#pragma once

#include <memory>
#include <string_view>
#include <type_traits>

#include "logging/log_level.h"
#include "logging/log_sink.h"
#include "logging/warn_throttle.h"
#include "result.h"

namespace quenby {

// Opens "app.log"-style files the way startup needs: write only, created with
// 0666 before the umask, truncated, close-on-exec, not appending. The new
// descriptor, for install_logger, or the system's description of the failure.
Result<int> open_log_file(const char* path);

// Installs the terminal sink and a file sink owning log_fd as the process-wide
// logger. Fails (returns false, and closes nothing) if one is installed already.
bool install_logger(int log_fd);

// Installs arbitrary sinks; for tests. Same once-only rule.
bool install_logger(std::unique_ptr<LogSink> first, std::unique_ptr<LogSink> second);

// Lines the installed sinks drop because their destination would not take
// them (a terminal nobody reads) are counted in `dropped` from now on, with
// those dropped before. Nothing without a logger. The counter must live as
// long as the process.
void count_dropped_log_lines_in(Counter& dropped);

void log_record_slow(LogLevel level, std::string_view message);

// Callable from any thread; records before install_logger are dropped. Below
// the threshold it costs one comparison.
inline void log_record(LogLevel level, std::string_view message) {
  if (level > kLogThreshold) return;
  log_record_slow(level, message);
}

inline void log_info(std::string_view message) { log_record(LogLevel::Info, message); }
inline void log_warn(std::string_view message) { log_record(LogLevel::Warn, message); }
inline void log_error(std::string_view message) { log_record(LogLevel::Error, message); }
// For warnings a peer can provoke: the same line as log_warn, but only as
// many of each kind as its throttle lets through, and before the first line
// let through after a gap, a line that says how many were dropped.
void log_warn_throttled(WarnKind kind, std::string_view message);
// The same, at level Error, for failures that every request meets alike
// while they last (a state store that cannot be written).
void log_error_throttled(WarnKind kind, std::string_view message);
// A debug line is made only where debug lines are kept: the caller hands over
// what makes it (a lambda returning the text), which below the threshold is
// never called, so a dropped line costs no string.
template <class MakeLine>
  requires std::is_invocable_v<MakeLine&>
void log_debug([[maybe_unused]] MakeLine&& make_line) {
  if constexpr (LogLevel::Debug <= kLogThreshold) log_record_slow(LogLevel::Debug, make_line());
}

}  // namespace quenby
