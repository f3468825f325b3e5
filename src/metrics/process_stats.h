#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quenby {

// What the process's own entries under /proc say, read at each scrape.
struct ProcessStats {
  std::optional<double> start_time_seconds;  // since the epoch
  std::optional<double> cpu_seconds;         // user and system
  std::optional<std::uint64_t> resident_memory_bytes;
  std::optional<std::uint64_t> virtual_memory_bytes;
  std::optional<std::uint64_t> open_fds;
  std::optional<std::uint64_t> max_fds;
};

// The fields of /proc/self/stat that matter here, in clock ticks and pages.
struct ProcStat {
  std::uint64_t utime_ticks = 0;
  std::uint64_t stime_ticks = 0;
  std::uint64_t start_ticks = 0;  // after boot
  std::uint64_t virtual_bytes = 0;
  std::uint64_t resident_pages = 0;
};
// Nothing when the text is not a stat line. The command name may hold
// spaces and parentheses: the fields start after its last ")".
std::optional<ProcStat> parse_proc_stat(std::string_view text);
// The "btime" line of /proc/stat: the boot time, seconds since the epoch.
std::optional<std::uint64_t> parse_boot_time(std::string_view proc_stat_text);

ProcessStats read_process_stats();

}  // namespace quenby
