#pragma once

#include <string_view>

namespace quenby {

// Most severe first, so "passes the threshold" is one comparison.
enum class LogLevel { Error = 1, Warn = 2, Info = 3, Debug = 4 };

inline constexpr LogLevel kLogThreshold = LogLevel::Info;

constexpr std::string_view level_text(LogLevel level) {
  switch (level) {
    case LogLevel::Error: return "ERROR";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Info: return "INFO";
    case LogLevel::Debug: return "DEBUG";
  }
  return "DEBUG";
}

}  // namespace quenby
