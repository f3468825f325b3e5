/*
 * Drives the two throttles with hand-made instants, so refill and dropping are checked exactly and
 * no test sleeps. The first test replays a table of scenarios, each on a fresh WarnThrottle, and
 * every step builds on the state the earlier steps left, so their order matters. The second test
 * sends two kinds of warning through one WarnThrottles and checks that they share neither
 * allowance nor count.
 */
#include "logging/warn_throttle.h"

#include <gtest/gtest.h>

#include <vector>

namespace quenby {
namespace {

using namespace std::chrono_literals;
using Clock = WarnThrottle::Clock;

const Clock::time_point kStart = Clock::time_point{} + 1000s;

struct Step {
  Clock::duration at;  // after kStart
  int calls;           // at that instant
  int written;         // how many of them get through
  std::uint64_t suppressed_before;  // reported by the first one written, 0 if none
};

// Steps share one throttle. In the second scenario 7 calls at 0 ms drop 2 and 3 calls at 199 ms
// drop 3 more, so the line written at 200 ms reports 5; the call dropped right after it is the 1
// reported at 400 ms.
struct Scenario {
  const char* name;
  std::vector<Step> steps;
};

// The default limit: a burst of 5, then one line per 200 ms.
const Scenario kScenarios[] = {
    {"a burst of five, then nothing in the same instant", {{0ms, 8, 5, 0}}},
    {"one line per interval after the burst, with the count of the dropped",
     {{0ms, 7, 5, 0}, {199ms, 3, 0, 0}, {200ms, 2, 1, 5}, {400ms, 1, 1, 1}}},
    {"parts of an interval add up across calls",
     {{0ms, 5, 5, 0}, {150ms, 1, 0, 0}, {250ms, 1, 1, 1}, {350ms, 1, 0, 0}, {450ms, 1, 1, 1}}},
    {"a long quiet time refills no more than the burst",
     {{0ms, 5, 5, 0}, {3600s, 9, 5, 0}, {3600s + 200ms, 1, 1, 4}}},
    {"steady lines below the rate are all written", {{0ms, 1, 1, 0}, {100ms, 1, 1, 0}, {200ms, 1, 1, 0},
                                                      {300ms, 1, 1, 0}, {400ms, 1, 1, 0}, {500ms, 1, 1, 0},
                                                      {600ms, 1, 1, 0}, {700ms, 1, 1, 0}}},
};

TEST(WarnThrottle, LetsABurstThroughThenAFewLinesASecondAndCountsTheRest) {
  for (const Scenario& scenario : kScenarios) {
    SCOPED_TRACE(scenario.name);
    WarnThrottle throttle;
    for (const Step& step : scenario.steps) {
      int written = 0;
      std::uint64_t reported = 0;
      for (int i = 0; i < step.calls; ++i) {
        const auto decision = throttle.admit(kStart + step.at);
        if (!decision.write) {
          // A count on a refused call would be lost, since no line goes out to carry it.
          EXPECT_EQ(decision.suppressed_before, 0u);
          continue;
        }
        if (written++ == 0) {
          reported = decision.suppressed_before;
        } else {
          EXPECT_EQ(decision.suppressed_before, 0u) << "a count is reported once";
        }
      }
      EXPECT_EQ(written, step.written) << "at " << (step.at / 1ms) << " ms";
      EXPECT_EQ(reported, step.suppressed_before) << "at " << (step.at / 1ms) << " ms";
    }
  }
}

TEST(WarnThrottles, EachKindHasItsOwnAllowanceAndItsOwnCount) {
  WarnThrottles throttles;
  for (int i = 0; i < 100; ++i) throttles.admit(WarnKind::TlsIllegalSni, kStart);
  const auto other = throttles.admit(WarnKind::HttpContentLength, kStart);
  EXPECT_TRUE(other.write) << "a flood of one kind hides no line of another";
  EXPECT_FALSE(other.suppressed);

  // Of the 100 calls 5 were written, so 95 wait to be reported; the call after this one finds the
  // count cleared.
  const auto next = throttles.admit(WarnKind::TlsIllegalSni, kStart + 1s);
  EXPECT_TRUE(next.write);
  EXPECT_EQ(next.suppressed, "suppressed 95 similar lines: Illegal SNI hostname received");
  EXPECT_FALSE(throttles.admit(WarnKind::TlsIllegalSni, kStart + 1s).suppressed);
}

}  // namespace
}  // namespace quenby
