/*
 * Checks may_serve at the edges of its one-day window, and that records made under a RateLimiter
 * guard replace one another per requester.
 */
#include "policy/rate_limiter.h"

#include <gtest/gtest.h>

namespace quenby {
namespace {

using namespace std::chrono_literals;

const WallTime T = WallTime{} + std::chrono::hours(24 * 365 * 50);

TEST(RateLimiter, WindowIsExactlyOneDayToTheNanosecond) {
  EXPECT_TRUE(may_serve(std::nullopt, T));
  EXPECT_FALSE(may_serve(T, T));
  EXPECT_FALSE(may_serve(T, T + 86400s - 1ns));
  EXPECT_TRUE(may_serve(T, T + 86400s));
  EXPECT_TRUE(may_serve(T, T + 86400s + 1ns));
  EXPECT_FALSE(may_serve(T, T - 1h)) << "a clock set back refuses";
}

TEST(RateLimiter, RecordsReplaceAndRequestersAreIndependent) {
  RateLimiter table;
  const std::string a(64, 'a');
  std::string b = a;
  // Differs from a in the last character alone, so comparing a prefix would mix the two up.
  b[63] = 'b';
  {
    auto guard = table.lock();
    EXPECT_EQ(guard.look_up(a), std::nullopt);
    EXPECT_TRUE(guard.record(a, T).ok());
    EXPECT_TRUE(guard.record(a, T + 1h).ok());
  }
  // The first guard ended with its block.
  auto guard = table.lock();
  EXPECT_EQ(guard.look_up(a), T + 1h);
  EXPECT_EQ(guard.look_up(b), std::nullopt);
}

}  // namespace
}  // namespace quenby
