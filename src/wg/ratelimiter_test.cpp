/*
 * Drives the limiter with chosen instants: one source through burst, refusal, refill and cap, then
 * a hundred sources of which all but the recently heard are swept away.
 */
#include "wg/ratelimiter.h"

#include <gtest/gtest.h>

namespace merivane::wg {
namespace {

using namespace std::chrono_literals;

// Counts the initiations allowed out of `tries` at one instant.
int allowedAt(RateLimiter& rl, std::string_view src, Mono t, int tries) {
  int n = 0;
  // Every try uses the same instant, so no credit is added between tries after the first.
  for (int i = 0; i < tries; ++i) n += rl.allow(src, t);
  return n;
}

TEST(RateLimiter, BurstThenSteadyRatePerSource) {
  RateLimiter rl;
  Mono t0 = std::chrono::steady_clock::now();
  struct Case {
    const char* name;
    std::chrono::nanoseconds after;  // since the previous step
    int tries, allowed;
  } cases[] = {
      {"burst from a new source", 0ns, 10, int(kRateBurst)},
      {"nothing left at once", 1ms, 3, 0},
      {"one more per 50 ms", 50ms, 3, 1},
      {"two after 100 ms", 100ms, 3, 2},
      {"credit is capped at the burst", 900ms, 20, int(kRateBurst)},
  };
  // Times add up step by step. For example, 50 ms after the 1 ms step the bucket holds 51M ns: one
  // try passes and 1M is left for the next step.
  Mono t = t0;
  for (auto& c : cases) {
    // The last step comes 1051 ms after t0, so a sweep runs. The bucket's last use was 900 ms
    // earlier, under the forget time, so it survives, and the cap limits it to 5.
    t += c.after;
    EXPECT_EQ(allowedAt(rl, "192.0.2.1", t, c.tries), c.allowed) << c.name;
  }
  // Another source has its own bucket.
  EXPECT_EQ(allowedAt(rl, "192.0.2.2", t, 10), int(kRateBurst));
  EXPECT_EQ(allowedAt(rl, "2001:db8::1", t, 10), int(kRateBurst));
}

TEST(RateLimiter, IdleSourcesAreForgotten) {
  RateLimiter rl;
  Mono t = std::chrono::steady_clock::now();
  // The first call sweeps an empty map and sets the sweep time to t; all 100 buckets then share
  // the last-use time t.
  for (int i = 0; i < 100; ++i) rl.allow("10.0.0." + std::to_string(i), t);
  EXPECT_EQ(rl.sources(), 100u);
  // At 900 ms no sweep runs yet. This call only moves the last-use time of this one source to t +
  // 900 ms.
  rl.allow("10.0.0.1", t + 900ms);
  rl.allow("10.1.0.0", t + 1500ms);
  EXPECT_EQ(rl.sources(), 2u) << "only the sources heard from within the last second remain";
}

}  // namespace
}  // namespace merivane::wg
