/*
 * Builds the text of a log line: the UTC time of day by plain arithmetic, then level and message,
 * appended to a buffer the caller provides and clears.
 */
#include "logging/line_format.h"

#include <ctime>

namespace quenby {

std::array<char, 8> utc_time_of_day(std::chrono::system_clock::time_point when) {
  const auto since_epoch = std::chrono::floor<std::chrono::seconds>(when.time_since_epoch()).count();
  // The second modulo serves times before 1970, where % gives a negative result: -1 becomes -1 +
  // 86400 = 86399, which is 23:59:59.
  const long long day_seconds = ((since_epoch % 86400) + 86400) % 86400;
  const int hour = static_cast<int>(day_seconds / 3600);
  const int minute = static_cast<int>(day_seconds / 60 % 60);
  const int second = static_cast<int>(day_seconds % 60);
  return {static_cast<char>('0' + hour / 10),   static_cast<char>('0' + hour % 10),   ':',
          static_cast<char>('0' + minute / 10), static_cast<char>('0' + minute % 10), ':',
          static_cast<char>('0' + second / 10), static_cast<char>('0' + second % 10)};
}

namespace {

constexpr std::string_view kReset = "\x1b[0m";

constexpr std::string_view colour_of(LogLevel level) {
  switch (level) {
    case LogLevel::Error: return "\x1b[31m";
    case LogLevel::Warn: return "\x1b[33m";
    case LogLevel::Info: return "\x1b[34m";
    // Without a colour of its own, a level is still wrapped in the two resets.
    default: return "";
  }
}

}  // namespace

void append_log_line(std::string& out, std::chrono::system_clock::time_point when, LogLevel level,
                     std::string_view message, bool colour) {
  const auto time = utc_time_of_day(when);
  out.append(time.data(), time.size());
  out += ' ';
  if (colour) {
    // The reset comes first so that attributes left on by earlier output do not blend with the
    // level's colour.
    out += kReset;
    out += colour_of(level);
  }
  out += '[';
  out += level_text(level);
  out += "] ";
  if (colour) out += kReset;
  out += message;
  out += '\n';
}

}  // namespace quenby
