// The queue controller fed one packet per millisecond with chosen waits.
#include "wg/queue.h"

#include <gtest/gtest.h>

#include <vector>

namespace merivane::wg {
namespace {

using namespace std::chrono_literals;

// Feeds a packet every millisecond for `ms` milliseconds, waiting `wait`,
// from `at` on; returns the offsets (ms from the start) of the drops.
std::vector<int> feed(QueueControl& q, Mono& at, int ms, std::chrono::nanoseconds wait, bool backlog = true) {
  std::vector<int> drops;
  for (int i = 0; i < ms; ++i, at += 1ms)
    if (q.drop(wait, backlog, at)) drops.push_back(i);
  return drops;
}

TEST(QueueControl, DropsOnlyAfterAStandingWaitAndEasesOff) {
  Mono at{};
  at += 1000s;
  QueueControl q(5ms, 100ms);

  // Short waits, or long ones with nothing behind them, never drop.
  EXPECT_TRUE(feed(q, at, 1000, 4ms).empty());
  EXPECT_TRUE(feed(q, at, 1000, 50ms, false).empty());
  // A burst above target that lasts less than an interval drops nothing.
  EXPECT_TRUE(feed(q, at, 99, 20ms).empty());
  EXPECT_TRUE(feed(q, at, 10, 1ms).empty());

  // A standing wait: the first drop an interval after it began, then at
  // interval / sqrt(n) spacing: +100, +71, +58 ms.
  auto drops = feed(q, at, 400, 20ms);
  ASSERT_GE(drops.size(), 4u);
  EXPECT_EQ(drops[0], 100);
  EXPECT_EQ(drops[1] - drops[0], 100);
  EXPECT_NEAR(drops[2] - drops[1], 71, 1);
  EXPECT_NEAR(drops[3] - drops[2], 58, 1);
  EXPECT_TRUE(q.dropping());

  // The wait falls below target: dropping stops at once.
  EXPECT_TRUE(feed(q, at, 500, 2ms).empty());
  EXPECT_FALSE(q.dropping());

  // Soon after, a new standing wait resumes near the rate that ended the
  // last spell instead of starting over.
  drops = feed(q, at, 300, 20ms);
  ASSERT_GE(drops.size(), 3u);
  EXPECT_EQ(drops[0], 100);
  EXPECT_LT(drops[1] - drops[0], 60);
}

}  // namespace
}  // namespace merivane::wg
