// Wall-clock times as records carry them: any instant from year 1 on, with
// the zone offset it was written with, and RFC 3339 text forms.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace merivane::base {

struct Time {
  // Seconds since 1970-01-01T00:00:00Z of 0001-01-01T00:00:00Z, the zero time.
  static constexpr int64_t kZeroUnix = -62135596800;

  int64_t unix = kZeroUnix;  // seconds since the Unix epoch (UTC)
  int32_t nsec = 0;          // 0..999999999
  int32_t offset = 0;        // zone offset in seconds east of UTC, for text

  static Time now();      // local zone offset
  static Time nowUTC();
  static Time fromUnix(int64_t sec, int32_t nsec = 0) { return Time{sec, nsec, 0}; }
  static Time fromSys(std::chrono::system_clock::time_point tp);
  std::chrono::system_clock::time_point toSys() const;

  bool isZero() const { return unix == kZeroUnix && nsec == 0; }
  Time add(std::chrono::nanoseconds d) const;
  // this - other.
  std::chrono::nanoseconds sub(const Time& other) const;
  Time utc() const { return Time{unix, nsec, 0}; }

  friend bool operator==(const Time& a, const Time& b) {
    return a.unix == b.unix && a.nsec == b.nsec;
  }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.unix <=> b.unix; c != 0) return c;
    return a.nsec <=> b.nsec;
  }
};

// RFC 3339 with fractional seconds as needed and the zone offset ("Z" for
// zero): 2006-01-02T15:04:05.5+02:00.
std::string formatRFC3339(const Time& t);
Result<Time> parseRFC3339(std::string_view s);

}  // namespace merivane::base
