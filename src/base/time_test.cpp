/*
 * Tests of base::Time cover the zero time, RFC 3339 texts that survive a round trip, the
 * normalisation the parser applies, the texts it refuses with its error message, and add/sub
 * arithmetic with saturation. Expected instants are fixed second counts, so any change to the
 * calendar arithmetic in time.cpp shows up here as a mismatch.
 */
#include "base/time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace merivane::base {
namespace {

using namespace std::chrono_literals;

TEST(TimeTest, ZeroTime) {
  // A default Time is year 1 (kZeroUnix), not the Unix epoch that fromUnix(0) names.
  Time zero;
  EXPECT_TRUE(zero.isZero());
  EXPECT_EQ(formatRFC3339(zero), "0001-01-01T00:00:00Z");
  auto back = parseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->isZero());
  EXPECT_FALSE(Time::fromUnix(0).isZero());
  EXPECT_EQ(formatRFC3339(Time::fromUnix(0)), "1970-01-01T00:00:00Z");
}

// Texts that parse and are written back unchanged, with the instant they name.
TEST(TimeTest, RoundTrips) {
  // The -05:30 row checks half-hour offsets with a two-digit fraction, the February 29 rows check
  // both leap rules, and the 1969 row checks floor division before the epoch (second -1 with nsec
  // 900000000).
  struct Case {
    std::string text;
    int64_t unix;
    int32_t nsec;
  } cases[] = {
      {"2006-01-02T15:04:05Z", 1136214245, 0},
      {"2006-01-02T15:04:05.5Z", 1136214245, 500000000},
      {"2006-01-02T15:04:05.000000001Z", 1136214245, 1},
      {"2006-01-02T15:04:05.123456789Z", 1136214245, 123456789},
      {"2006-01-02T17:04:05+02:00", 1136214245, 0},
      {"2006-01-02T09:34:05.25-05:30", 1136214245, 250000000},
      {"2024-02-29T23:59:59Z", 1709251199, 0},
      {"2000-02-29T00:00:00Z", 951782400, 0},
      {"1969-12-31T23:59:59.9Z", -1, 900000000},
      {"9999-12-31T23:59:59Z", 253402300799, 0},
  };
  for (const auto& c : cases) {
    auto t = parseRFC3339(c.text);
    ASSERT_TRUE(t.has_value()) << c.text << ": " << t.error().message();
    EXPECT_EQ(t->unix, c.unix) << c.text;
    EXPECT_EQ(t->nsec, c.nsec) << c.text;
    EXPECT_EQ(formatRFC3339(*t), c.text);
  }
}

// Lower-case t and z are accepted, a zero offset is written as Z, zero fractions disappear, and a
// tenth fraction digit is cut, not rounded.
TEST(TimeTest, ParseNormalises) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"2006-01-02T15:04:05.500000000Z", "2006-01-02T15:04:05.5Z"},  // trailing zeros trimmed
      {"2006-01-02T15:04:05.0Z", "2006-01-02T15:04:05Z"},
      {"2006-01-02t15:04:05z", "2006-01-02T15:04:05Z"},
      {"2006-01-02T15:04:05+00:00", "2006-01-02T15:04:05Z"},
      {"2006-01-02T15:04:05.1234567891Z", "2006-01-02T15:04:05.123456789Z"},
  };
  for (const auto& c : cases) {
    auto t = parseRFC3339(c.in);
    ASSERT_TRUE(t.has_value()) << c.in;
    EXPECT_EQ(formatRFC3339(*t), c.out);
  }
  // The offset is kept for writing but does not change the instant.
  auto a = parseRFC3339("2006-01-02T17:04:05+02:00");
  auto b = parseRFC3339("2006-01-02T15:04:05Z");
  ASSERT_TRUE(a && b);
  // Equality ignores the offset and compares only unix and nsec.
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(formatRFC3339(a->utc()), "2006-01-02T15:04:05Z");
}

// Each text breaks one rule of the fixed layout, the calendar ranges or the zone form; trailing
// text after a valid zone is refused too.
TEST(TimeTest, RejectsInvalidTexts) {
  for (const char* s : {
           "",
           "2006-01-02",
           "2006-01-02T15:04:05",      // no zone
           "2006-01-02 15:04:05Z",     // space instead of T
           "2006-13-02T15:04:05Z",     // month 13
           "2006-00-02T15:04:05Z",
           "2006-01-32T15:04:05Z",
           "2006-04-31T15:04:05Z",
           "2023-02-29T00:00:00Z",     // not a leap year
           "1900-02-29T00:00:00Z",     // century, not a leap year
           "2006-01-02T24:00:00Z",
           "2006-01-02T15:60:05Z",
           "2006-01-02T15:04:60Z",
           "2006-01-02T15:04:05.Z",
           "2006-01-02T15:04:05+2:00",
           "2006-01-02T15:04:05+02",
           "2006-01-02T15:04:05+0200",
           "2006-01-02T15:04:05+24:00",
           "2006-01-02T15:04:05ZZ",
           "2006-01-02T15:04:05Z ",
           "20O6-01-02T15:04:05Z",
       }) {
    auto t = parseRFC3339(s);
    EXPECT_FALSE(t.has_value()) << s;
  }
  auto t = parseRFC3339("2006-13-02T15:04:05Z");
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().message(), "parsing time \"2006-13-02T15:04:05Z\": not RFC 3339");
}

TEST(TimeTest, Arithmetic) {
  Time t = Time::fromUnix(100, 900000000);
  // 100.9s + 1.5s = 102.4s and 100.9s − 1.95s = 98.95s, so the two differ by 3.45s in either
  // direction.
  Time later = t.add(1500ms);
  EXPECT_EQ(later.unix, 102);
  EXPECT_EQ(later.nsec, 400000000);
  Time earlier = t.add(-1950ms);
  EXPECT_EQ(earlier.unix, 98);
  EXPECT_EQ(earlier.nsec, 950000000);
  EXPECT_EQ(later.sub(earlier), 3450ms);
  EXPECT_EQ(earlier.sub(later), -3450ms);
  // The zero time (year 1) is further from now than a duration holds.
  auto zero = parseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(zero.has_value());
  // The distance is about 63835596800 seconds, roughly 6.4e19 ns, far past the 9.2e18 an int64
  // nanosecond count holds, so sub saturates.
  EXPECT_EQ(Time::fromUnix(1700000000).sub(*zero), std::chrono::nanoseconds::max());
  EXPECT_EQ(zero->sub(Time::fromUnix(1700000000)), std::chrono::nanoseconds::min());
  EXPECT_LT(earlier, later);
  // Through system_clock and back, before and after 1970.
  for (Time x : {Time::fromUnix(1700000000, 123456789), Time::fromUnix(-5, 1)}) {
    EXPECT_EQ(Time::fromSys(x.toSys()), x);
  }
}

}  // namespace
}  // namespace merivane::base
