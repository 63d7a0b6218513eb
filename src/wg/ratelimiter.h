// A token bucket per source address for handshake initiations, consulted
// while the device is under load: each source may send a burst of
// kRateBurst initiations and then one per 1/kRatePerSecond second. Sources
// not heard from for a second are forgotten.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "wg/clock.h"

namespace merivane::wg {

inline constexpr int64_t kRatePerSecond = 20;
inline constexpr int64_t kRateBurst = 5;

class RateLimiter {
 public:
  // Whether one more initiation from the source may be handled at `now`.
  bool allow(std::string_view source, Mono now);
  size_t sources() const;

 private:
  struct Bucket {
    int64_t tokens;  // nanoseconds of credit
    Mono last;
  };
  void sweepLocked(Mono now);

  mutable std::mutex mu_;
  std::unordered_map<std::string, Bucket> buckets_;
  Mono lastSweep_{};
};

}  // namespace merivane::wg
