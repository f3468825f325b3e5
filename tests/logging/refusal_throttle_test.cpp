#include "logging/refusal_throttle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quenby {
namespace {

using namespace std::chrono_literals;
using Clock = RefusalThrottle::Clock;

const Clock::time_point T0 = Clock::time_point{} + 1000h;
const std::string kA(64, 'a');
const std::string kB(64, 'b');

// One pair per requester per window; the next pair after it says how many
// lines were dropped, and for whom.
TEST(RefusalThrottle, OnePairPerRequesterPerWindowThenHowManyWereDropped) {
  RefusalThrottle throttle;
  EXPECT_TRUE(throttle.admit(kA, T0).write);
  for (int i = 0; i < 1000; ++i) EXPECT_FALSE(throttle.admit(kA, T0 + 59s).write);
  const auto b = throttle.admit(kB, T0 + 59s);
  EXPECT_TRUE(b.write) << "another requester has its own window";
  EXPECT_TRUE(b.suppressed.empty());

  const auto again = throttle.admit(kA, T0 + 60s);
  EXPECT_TRUE(again.write);
  EXPECT_EQ(again.suppressed,
            std::vector<std::string>{"suppressed 2000 similar lines: Criminal " + kA + " requested funds too often."});
  EXPECT_FALSE(throttle.admit(kA, T0 + 61s).write) << "a new window";
}

// Many requesters at once are held to the total: five pairs at once, then
// five a second; the next pair written counts the rest.
TEST(RefusalThrottle, AllRequestersTogetherHaveABound) {
  RefusalThrottle throttle;
  int written = 0;
  for (char c = 'a'; c <= 'z'; ++c) written += throttle.admit(std::string(64, c), T0).write ? 1 : 0;
  EXPECT_EQ(written, 5);
  const auto next = throttle.admit(std::string(64, '0'), T0 + 200ms);
  EXPECT_TRUE(next.write);
  EXPECT_EQ(next.suppressed, std::vector<std::string>{"suppressed 42 similar lines: refused requests of any requester"});
}

// It remembers a bounded number of requesters: past it, it forgets them all,
// and what they had dropped is counted with the rest.
TEST(RefusalThrottle, RemembersABoundedNumberOfRequesters) {
  RefusalThrottle throttle({.window = 60s, .total = {1000, 1ms}, .requesters = 3});
  for (char c = 'a'; c <= 'c'; ++c) EXPECT_TRUE(throttle.admit(std::string(64, c), T0).write);
  EXPECT_FALSE(throttle.admit(kA, T0 + 1s).write);
  const auto fourth = throttle.admit(std::string(64, 'd'), T0 + 2s);
  EXPECT_TRUE(fourth.write);
  EXPECT_EQ(fourth.suppressed, std::vector<std::string>{"suppressed 2 similar lines: refused requests of any requester"});
  EXPECT_TRUE(throttle.admit(kA, T0 + 3s).write) << "forgotten, so a pair again";
}

}  // namespace
}  // namespace quenby
