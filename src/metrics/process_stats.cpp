/*
 * Reads the process's CPU time, memory, start time and descriptor counts from /proc and the
 * system's limits. read_process_stats fetches the texts, the parsers pick numbers out of them
 * without touching the system, and ticks and pages are then turned into seconds and bytes. A
 * figure that cannot be had stays empty and does not stop the ones after it.
 */
#include "metrics/process_stats.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <vector>

#include "whole_file.h"

namespace quenby {

namespace {

// The whole text must be digits that fit 64 bits: "12" passes, while "", "-1" and "12x" give
// nothing.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

struct CloseDir {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

std::optional<std::uint64_t> count_open_fds() {
  const std::unique_ptr<DIR, CloseDir> dir(::opendir("/proc/self/fd"));
  if (!dir) return std::nullopt;
  std::uint64_t count = 0;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (entry->d_name[0] != '.') ++count;
  }
  // With 0, 1 and 2 open, opendir's own descriptor makes 4 entries, and the answer is 3.
  return count > 0 ? count - 1 : 0;  // not the one reading the folder
}

}  // namespace

std::optional<ProcStat> parse_proc_stat(std::string_view text) {
  const auto close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  // Fields from the state on (field 3 of proc(5)), split on spaces.
  std::vector<std::string_view> fields;
  std::string_view rest = text.substr(close + 1);
  while (!rest.empty()) {
    const auto start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const auto end = rest.find_first_of(" \n");
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  // proc(5) numbers the fields from 1; fields[0] is field 3.
  auto field = [&](std::size_t number) -> std::optional<std::uint64_t> {
    // field(14) is fields[11]. A number below 3 would wrap around in the unsigned subtraction.
    if (number < 3 || number - 3 >= fields.size()) return std::nullopt;
    return parse_unsigned(fields[number - 3]);
  };
  const auto utime = field(14), stime = field(15), start = field(22), vsize = field(23), rss = field(24);
  if (!utime || !stime || !start || !vsize || !rss) return std::nullopt;
  return ProcStat{*utime, *stime, *start, *vsize, *rss};
}

std::optional<std::uint64_t> parse_boot_time(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    // A last line without a line feed ends at the text's size; at then passes that size and the
    // loop stops.
    const auto end = std::min(text.find('\n', at), text.size());
    std::string_view line = text.substr(at, end - at);
    if (line.starts_with("btime ")) return parse_unsigned(line.substr(6));
    at = end + 1;
  }
  return std::nullopt;
}

ProcessStats read_process_stats() {
  ProcessStats stats;
  const long ticks = ::sysconf(_SC_CLK_TCK);
  const long page = ::sysconf(_SC_PAGESIZE);
  // sysconf answers -1 on failure, which must become neither a divisor nor a page size.
  if (const auto stat = parse_proc_stat(whole_file_or_empty("/proc/self/stat")); stat && ticks > 0 && page > 0) {
    const double per_tick = 1.0 / static_cast<double>(ticks);
    // 250 ticks at 100 a second are 2.5 seconds.
    stats.cpu_seconds = static_cast<double>(stat->utime_ticks + stat->stime_ticks) * per_tick;
    stats.resident_memory_bytes = stat->resident_pages * static_cast<std::uint64_t>(page);
    stats.virtual_memory_bytes = stat->virtual_bytes;
    if (const auto boot = parse_boot_time(whole_file_or_empty("/proc/stat"))) {
      // The start is counted from boot: boot at 1000 and 5000 ticks at 100 a second give 1050.
      stats.start_time_seconds = static_cast<double>(*boot) + static_cast<double>(stat->start_ticks) * per_tick;
    }
  }
  stats.open_fds = count_open_fds();
  rlimit limit{};
  // No limit has no number to show, so max_fds stays empty.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) stats.max_fds = limit.rlim_cur;
  return stats;
}

}  // namespace quenby
