/*
 * Checks the parsers of /proc text on made-up input, then reads the stats of the test process
 * itself and holds them to loose bounds.
 */
#include "metrics/process_stats.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace quenby {
namespace {

TEST(ProcStat, TakesTheFieldsAfterTheCommandName) {
  // Fields 3 to 24 of proc(5): state ... utime(14) stime(15) ... starttime(22) vsize(23) rss(24).
  const std::string tail = " S 1 2 3 4 5 6 7 8 9 10 140 150 16 17 18 19 20 0 2200 23000 240 25 26\n";
  // The command name may hold spaces and brackets, so the fields are counted from the last closing
  // bracket; without brackets, or with a needed field missing or not a number, there is no result.
  // In tail the state S is field 3, which makes 140 field 14 and 2200 field 22.
  const struct {
    std::string text;
    std::optional<ProcStat> expected;
  } cases[] = {
      {"1234 (quenby)" + tail, ProcStat{140, 150, 2200, 23000, 240}},
      {"1234 (a) (b c))" + tail, ProcStat{140, 150, 2200, 23000, 240}},
      {"1234 ( )" + tail, ProcStat{140, 150, 2200, 23000, 240}},
      {"1234 quenby" + tail, std::nullopt},
      {"1234 (quenby) S 1 2 3", std::nullopt},
      {"1234 (quenby) S 1 2 3 4 5 6 7 8 9 10 x 150 16 17 18 19 20 0 2200 23000 240", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_proc_stat(c.text);
    // ASSERT stops here on a mismatch, because the lines below dereference both optionals.
    ASSERT_EQ(parsed.has_value(), c.expected.has_value()) << c.text;
    if (!parsed) continue;
    EXPECT_EQ(parsed->utime_ticks, c.expected->utime_ticks);
    EXPECT_EQ(parsed->stime_ticks, c.expected->stime_ticks);
    EXPECT_EQ(parsed->start_ticks, c.expected->start_ticks);
    EXPECT_EQ(parsed->virtual_bytes, c.expected->virtual_bytes);
    EXPECT_EQ(parsed->resident_pages, c.expected->resident_pages);
  }
  EXPECT_EQ(parse_boot_time("cpu  1 2 3\nbtime 1700000000\nprocesses 5\n"), 1700000000u);
  EXPECT_EQ(parse_boot_time("cpu  1 2 3\n"), std::nullopt);
}

TEST(ProcStat, ReadsThisProcess) {
  const ProcessStats p = read_process_stats();
  ASSERT_TRUE(p.start_time_seconds && p.cpu_seconds && p.resident_memory_bytes && p.open_fds);
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(*p.start_time_seconds, now + 1);
  EXPECT_GT(*p.start_time_seconds, now - 86400);  // a test program lives less than a day
  // At least 1 MiB, which a resident size left in pages would hardly reach.
  EXPECT_GT(*p.resident_memory_bytes, 1u << 20);
  EXPECT_GE(*p.open_fds, 3u);  // standard input, output and error
}

}  // namespace
}  // namespace quenby
