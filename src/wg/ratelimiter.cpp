/*
 * Hands out handshake initiations per source from a token bucket counted in nanoseconds of credit,
 * where one initiation costs kCost and a full bucket holds kRateBurst of them. Each call first
 * sweeps out sources idle for a second, if a second has passed since the last sweep, and then
 * refills the caller's bucket by the time since its last call.
 */
#include "wg/ratelimiter.h"

#include <algorithm>
#include <chrono>

namespace merivane::wg {
namespace {

// With 20 per second this is 50,000,000 ns, so a full bucket of 5 holds 250,000,000 ns.
constexpr int64_t kCost = 1'000'000'000 / kRatePerSecond;  // one initiation, in ns
constexpr int64_t kMaxTokens = kCost * kRateBurst;
constexpr auto kForgetAfter = std::chrono::seconds(1);

}  // namespace

bool RateLimiter::allow(std::string_view source, Mono now) {
  std::lock_guard l(mu_);
  if (now - lastSweep_ >= kForgetAfter) sweepLocked(now);
  auto it = buckets_.find(std::string(source));
  if (it == buckets_.end()) {
    // A new source starts full and is charged at once for this initiation. A burst of 5 at one
    // instant leaves 200M, 150M, 100M, 50M and then 0 ns.
    buckets_.emplace(std::string(source), Bucket{kMaxTokens - kCost, now});
    return true;
  }
  Bucket& b = it->second;
  int64_t elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - b.last).count();
  b.last = now;
  // Credit grows by elapsed nanoseconds up to the cap; a negative elapsed adds nothing. After the
  // burst, 1 ms gives 1M (refused), 50 ms more gives 51M (one allowed, 1M left).
  b.tokens = std::min(kMaxTokens, b.tokens + std::max<int64_t>(0, elapsed));
  if (b.tokens < kCost) return false;
  b.tokens -= kCost;
  return true;
}

size_t RateLimiter::sources() const {
  std::lock_guard l(mu_);
  return buckets_.size();
}

void RateLimiter::sweepLocked(Mono now) {
  lastSweep_ = now;
  std::erase_if(buckets_, [&](const auto& kv) { return now - kv.second.last >= kForgetAfter; });
}

}  // namespace merivane::wg
