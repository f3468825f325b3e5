/*
 * Hammers one registry from eight threads and checks that no count, gauge change or histogram
 * observation is lost.
 */
#include "metrics/metrics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace quenby {
namespace {

using namespace std::chrono_literals;

TEST(Metrics, CountsFromManyThreadsAddUp) {
  Metrics m(120s, "0.1.0");
  constexpr int kThreads = 8, kEach = 20000;
  {
    // The block ends by joining the threads, so the reads below see finished work.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) {
          m.send(SendAnswer::Sent).add();
          Gauge::Hold open(m.connections(HttpProtocol::Http2));
          m.wallet_run_duration.observe(1.5);
        }
      });
    }
  }
  EXPECT_EQ(m.send(SendAnswer::Sent).value(), std::uint64_t{kThreads} * kEach);
  EXPECT_EQ(m.connections(HttpProtocol::Http2).value(), 0);
  const auto runs = m.wallet_run_duration.snapshot();
  EXPECT_EQ(runs.cumulative.back(), std::uint64_t{kThreads} * kEach);
  // 1.5 is exact in binary, so adding it 160000 times gives exactly 240000 in whatever order
  // threads add.
  EXPECT_DOUBLE_EQ(runs.sum, 1.5 * kThreads * kEach);
  EXPECT_EQ(m.refusal(402), nullptr);
  EXPECT_EQ(m.refusal(200), nullptr);
}

}  // namespace
}  // namespace quenby
