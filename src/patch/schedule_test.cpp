/*
 * Tests the schedule functions with a UTC zone and a hand-written zone that follows one year's New
 * York daylight-saving rules, so local-time cases don't depend on the machine. The window tests
 * cover late-night windows that cross midnight, half-open ends and the spring gap. Due,
 * DecideRestart, Presence and Defer are checked case by case, with instants built from RFC 3339
 * text. The formatting of short times and date-minutes is checked last.
 */
#include <gtest/gtest.h>

#include "patch/patch.h"

namespace merivane::patch {
namespace {

using namespace std::chrono_literals;

// A string that fails to parse fails the test and yields the zero time; the result is returned in
// UTC form.
base::Time at(const char* rfc3339) {
  auto t = base::parseRFC3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t.value_or(base::Time{}).utc();
}

// New York's rules of 2026: daylight time from 8 March 07:00 UTC to
// 1 November 06:00 UTC.
int32_t newYork(int64_t u) {
  // The two bounds are parsed once, on the first call; the offset is -4h between them and -5h
  // outside them.
  static const int64_t a = at("2026-03-08T07:00:00Z").unix, b = at("2026-11-01T06:00:00Z").unix;
  return u >= a && u < b ? -4 * 3600 : -5 * 3600;
}

// Builds an enabled security-scope policy with apps, automatic restart and the given window.
PatchPolicy policy(std::vector<int> days, std::string start, int hours) {
  PatchPolicy p;
  p.enabled = true;
  p.scope = "security";
  p.apps = true;
  p.window = PatchWindow{std::move(days), std::move(start), hours};
  p.restart = "auto";
  return p;
}

TEST(Window, Calendar) {
  EXPECT_EQ(weekday(Date{2026, 12, 15}), 2);  // a Tuesday
  EXPECT_EQ(weekday(Date{1970, 1, 1}), 4);
  EXPECT_EQ(addDays(Date{2026, 12, 31}, 1), (Date{2027, 1, 1}));
  // A leap year: the day before March 1 is February 29.
  EXPECT_EQ(addDays(Date{2024, 3, 1}, -1), (Date{2024, 2, 29}));
  // 03:00 UTC is 22:00 the evening before at -5h, so the local date is one day earlier.
  EXPECT_EQ(dateOf(at("2026-12-15T03:00:00Z"), Zone(newYork)), (Date{2026, 12, 14}));
}

TEST(Window, Current) {
  Zone utc = utcZone(), ny = newYork;
  // Row notes: a weekday-1 window at 23:00 for 3h still holds at 01:30 the next day, but not at
  // its 02:00 end. A weekday-6 window at 22:00 crosses into weekday 0. In the spring gap, a 02:30
  // start opens at 03:30 local (07:30 UTC), so 07:29 UTC is outside.
  struct {
    const char* name;
    PatchWindow w;
    const char* now;
    Zone zone;
    bool inside;
    const char* start;
  } cases[] = {
      {"yesterday's window past midnight", {{1}, "23:00", 3}, "2026-12-15T01:30:00Z", utc, true, "2026-12-14T23:00:00Z"},
      {"its end is outside", {{1}, "23:00", 3}, "2026-12-15T02:00:00Z", utc, false, nullptr},
      {"the start is inside", {{2}, "02:00", 3}, "2026-12-15T02:00:00Z", utc, true, "2026-12-15T02:00:00Z"},
      {"another day", {{3}, "02:00", 3}, "2026-12-15T03:00:00Z", utc, false, nullptr},
      {"across the week's end", {{6}, "22:00", 4}, "2026-12-20T01:00:00Z", utc, true, "2026-12-19T22:00:00Z"},
      {"local time", {{1}, "22:00", 2}, "2026-12-15T03:30:00Z", ny, true, "2026-12-15T03:00:00Z"},
      {"start in the spring gap", {{0}, "02:30", 2}, "2026-03-08T07:30:00Z", ny, true, "2026-03-08T07:30:00Z"},
      {"before the moved start", {{0}, "02:30", 2}, "2026-03-08T07:29:00Z", ny, false, nullptr},
      {"summer time", {{2}, "02:00", 1}, "2026-07-14T06:10:00Z", ny, true, "2026-07-14T06:00:00Z"},
  };
  for (const auto& c : cases) {
    Window w = CurrentWindow(c.w, at(c.now), c.zone);
    EXPECT_EQ(w.inside, c.inside) << c.name;
    // Start and end are checked only for rows expected to be inside; the end is the start plus the
    // window's hours in absolute time.
    if (c.start && w.inside) {
      EXPECT_EQ(w.start, at(c.start)) << c.name;
      EXPECT_EQ(w.end, at(c.start).add(std::chrono::hours(c.w.hours))) << c.name;
    }
  }
  // 02:30 on the night clocks jump from 02:00 to 03:00 reads 03:30.
  base::Time s = windowStart(PatchWindow{{0}, "02:30", 2}, Date{2026, 3, 8}, ny);
  // shortTime in the same zone shows the moved start.
  EXPECT_EQ(shortTime(s, ny), "Sun 3:30 AM");
}

TEST(Schedule, Due) {
  Zone utc = utcZone();
  // The window runs Monday 23:00 to 02:00 in UTC. tue0130 falls inside it; wed12 falls outside any
  // window, so only the overdue rule can fire there.
  PatchPolicy p = policy({1}, "23:00", 3);
  base::Time tue0130 = at("2026-12-15T01:30:00Z"), wed12 = at("2026-12-16T12:00:00Z");
  struct {
    const char* name;
    PatchPolicy p;
    base::Time now;
    History h;
    std::optional<std::string> want;
  } cases[] = {
      {"inside, never run", p, tue0130, {}, "window"},
      {"window just ended", p, at("2026-12-15T02:00:00Z"), {}, std::nullopt},
      {"ran in this window", p, tue0130, {.LastRun = at("2026-12-14T23:05:00Z")}, std::nullopt},
      {"ran in last week's window", p, tue0130, {.LastRun = at("2026-12-07T23:05:00Z")}, "window"},
      {"clock set back before the last run", p, tue0130, {.LastRun = at("2026-12-20T00:00:00Z")}, std::nullopt},
      {"enabled 8 days ago, never successful", p, wed12, {.Since = at("2026-12-08T11:00:00Z")}, "overdue"},
      {"enabled 6 days ago", p, wed12, {.Since = at("2026-12-10T11:00:00Z")}, std::nullopt},
      {"overdue run 2 hours ago",
       p,
       wed12,
       {.Since = at("2026-12-08T11:00:00Z"), .LastRun = at("2026-12-16T10:00:00Z"),
        .LastOverdue = at("2026-12-16T10:00:00Z")},
       std::nullopt},
      {"overdue run 25 hours ago",
       p,
       wed12,
       {.Since = at("2026-12-08T11:00:00Z"), .LastRun = at("2026-12-15T11:00:00Z"),
        .LastOverdue = at("2026-12-15T11:00:00Z")},
       "overdue"},
      {"recent success", p, wed12, {.Since = at("2026-12-01T00:00:00Z"), .LastSuccess = at("2026-12-14T00:00:00Z")},
       std::nullopt},
      {"disabled", [&] { auto q = p; q.enabled = false; return q; }(), tue0130, {}, std::nullopt},
      {"no days", policy({}, "23:00", 3), tue0130, {}, std::nullopt},
      {"25 hours", policy({1}, "23:00", 25), tue0130, {}, std::nullopt},
      {"empty start", policy({1}, "", 3), tue0130, {}, std::nullopt},
  };
  // In "ran in last week's window", LastRun only needs to be before this window's start. "Overdue
  // run 25 hours ago" fires because both one-day gaps are exceeded. The last four rows all give
  // nothing.
  for (const auto& c : cases) EXPECT_EQ(Due(c.now, c.p, c.h, utc), c.want) << c.name;
}

TEST(Schedule, DecideRestart) {
  Zone utc = utcZone();
  // Every day from 02:00 for three hours; in is 03:00, inside today's window, and out is 10:00,
  // outside it.
  PatchPolicy p = policy({0, 1, 2, 3, 4, 5, 6}, "02:00", 3);
  base::Time in = at("2026-12-15T03:00:00Z"), out = at("2026-12-15T10:00:00Z");
  // idle was seen 10s ago but has been idle for 20 minutes, so it is not active. busy was seen 10s
  // ago and idle for 1 minute, so it is active. gone was last seen 5 minutes ago, so it is not
  // active.
  Presence idle{in.add(-10s), 20min}, busy{in.add(-10s), 1min}, gone{in.add(-5min), 0min};
  RestartState pending{.Pending = true, .Since = at("2026-12-15T02:40:00Z")};
  // Copies the pending state and applies one change to it.
  auto with = [&](auto f) {
    RestartState r = pending;
    f(r);
    return r;
  };
  PatchPolicy never = p;
  never.restart = "never";
  struct {
    const char* name;
    bool noAuto;
    Presence pr;
    base::Time now;
    PatchPolicy p;
    RestartState rs;
    std::string action;
    std::chrono::seconds delay;
  } cases[] = {
      {"idle user inside the window", false, idle, in, p, pending, "restart", 5min},
      {"nobody seen lately", false, gone, in, p, pending, "restart", 5min},
      {"active user", false, busy, in, p, pending, "ask", 0s},
      {"asked 25 hours ago", false, busy, in, p, with([&](RestartState& r) { r.FirstAsked = in.add(-25h); }), "restart",
       10min},
      {"asked 23 hours ago", false, busy, in, p, with([&](RestartState& r) { r.FirstAsked = in.add(-23h); }), "ask", 0s},
      {"outside any window", false, idle, out, p, pending, "none", 0s},
      {"postponed, not yet", false, idle, out, p, with([&](RestartState& r) { r.DeferredUntil = out.add(1h); }), "none",
       0s},
      {"postponed, time reached", false, busy, out, p, with([&](RestartState& r) { r.DeferredUntil = out; }),
       "restart", 10min},
      {"already restarted in this window", false, idle, in, p,
       with([&](RestartState& r) { r.LastAutoRestart = at("2026-12-15T02:30:00Z"); }), "none", 0s},
      {"restarted in yesterday's window", false, idle, in, p,
       with([&](RestartState& r) { r.LastAutoRestart = at("2026-12-14T02:30:00Z"); }), "restart", 5min},
      {"never restarts by itself", true, idle, in, p, pending, "none", 0s},
      {"policy says never", false, idle, in, never, pending, "none", 0s},
      {"nothing pending", false, idle, in, p, RestartState{}, "none", 0s},
  };
  // The 23- and 25-hour ask rows bracket kAskLimit. The postponed rows sit outside any window,
  // showing that a postponement acts outside windows. A restart in yesterday's window doesn't
  // block today's.
  for (const auto& c : cases) {
    RestartDecision d = DecideRestart(c.noAuto, c.pr, c.now, c.p, c.rs, utc);
    EXPECT_EQ(d.action, c.action) << c.name;
    EXPECT_EQ(d.delay, c.delay) << c.name;
    // Only restarts carry the restart message.
    if (d.action == "restart") {
      EXPECT_EQ(d.message, kRestartMessage) << c.name;
    }
  }
}

TEST(Schedule, Presence) {
  base::Time now = at("2026-12-15T03:00:00Z");
  // Seen exactly two minutes ago still counts; 121s ago does not, nor does idle of exactly 15
  // minutes or a zero Seen.
  EXPECT_TRUE((Presence{now.add(-2min), 14min}).active(now));
  EXPECT_FALSE((Presence{now.add(-121s), 0min}).active(now));
  EXPECT_FALSE((Presence{now, 15min}).active(now));
  EXPECT_FALSE(Presence{}.active(now));
}

TEST(Schedule, Defer) {
  Zone utc = utcZone();
  // First asked at 14:30; now is 16:00 the same day, so the limit is 14:30 the next day.
  base::Time asked = at("2026-12-15T14:30:00Z"), now = at("2026-12-15T16:00:00Z");
  RestartState rs{.Pending = true, .FirstAsked = asked};

  // 23 hours after the first ask is within the limit, and FirstAsked is left unchanged.
  auto ok = Defer(asked.add(23h), now, rs, utc);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->DeferredUntil, asked.add(23h));
  EXPECT_EQ(ok->FirstAsked, asked);
  // Again, still inside the same 24 hours.
  EXPECT_TRUE(Defer(asked.add(24h), now, *ok, utc).has_value());

  // 25 hours after the ask is past the limit; the message shows the limit, first ask plus 24
  // hours, in shortTime form.
  auto late = Defer(asked.add(25h), now, rs, utc);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().message(), "the restart can be postponed for at most 24 hours (until Wed 2:30 PM)");

  // Nobody asked yet: the limit counts from now, which becomes the first ask.
  auto first = Defer(now.add(2h), now, RestartState{.Pending = true}, utc);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->FirstAsked, now);

  // Pending is checked before the time, and a time equal to now is refused.
  EXPECT_EQ(Defer(now.add(1h), now, RestartState{}, utc).error().message(), "no restart is needed");
  EXPECT_EQ(Defer(now, now, rs, utc).error().message(), "choose a time in the future");
}

TEST(Schedule, ShortForms) {
  Zone utc = utcZone();
  // 00:05 reads 12:05 AM and noon reads 12:00 PM.
  EXPECT_EQ(shortTime(at("2026-12-15T00:05:00Z"), utc), "Tue 12:05 AM");
  EXPECT_EQ(shortTime(at("2026-12-15T12:00:00Z"), utc), "Tue 12:00 PM");
  // 03:04 UTC in winter is 22:04 the previous day at -5h.
  EXPECT_EQ(dateMinute(at("2026-12-15T03:04:00Z"), Zone(newYork)), "2026-12-14 22:04");
}

}  // namespace
}  // namespace merivane::patch
