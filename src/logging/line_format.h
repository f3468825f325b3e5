#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "logging/log_level.h"

namespace quenby {

using WallClock = std::function<std::chrono::system_clock::time_point()>;

// "%H:%M:%S" of the UTC time of day: no date, no fraction, no zone.
std::array<char, 8> utc_time_of_day(std::chrono::system_clock::time_point when);

// Appends one whole line: time, space, level field, message, line feed. With
// colour the level field (its trailing space included) is wrapped in the
// reset/colour sequences the terminal sink uses.
void append_log_line(std::string& out, std::chrono::system_clock::time_point when, LogLevel level,
                     std::string_view message, bool colour);

}  // namespace quenby
