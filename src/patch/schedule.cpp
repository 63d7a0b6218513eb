// Maintenance windows in the device's local time, the overdue rule, the
// restart decision and postponements.
#include <fmt/format.h>

#include <algorithm>

#include "patch/patch.h"
#include "platform/hostinfo.h"

namespace merivane::patch {
namespace {

using namespace std::chrono_literals;

// Days since 1970-01-01 of a civil date, and back.
int64_t daysFromCivil(int y, int m, int d) {
  // Counts January and February as the end of the previous year, so a leap day falls last in the
  // year and month lengths from March follow a fixed pattern.
  y -= m <= 2;
  // Splits years into 400-year eras of 146097 days; subtracting 399 before dividing rounds
  // negative years down rather than toward zero.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year. For March 1 the formula gives 0; for January 1, treated as month
  // 10, (153*10+2)/5 gives 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // The final constant shifts the count so that the result is measured from the Unix epoch.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Reverses daysFromCivil with the same epoch shift and era split, then reads back year,
// March-based month and day; months 1 and 2 belong to the next civil year.
Date civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return Date{static_cast<int>(y + (m <= 2)), static_cast<int>(m), static_cast<int>(d)};
}

// Rounds toward negative infinity, unlike /. For example, floorDiv(-1, 86400) is -1, so an instant
// one second before the epoch lands on the previous day.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Seconds of the local wall clock (as if it were UTC) at t.
int64_t wall(int64_t unix, const Zone& zone) { return unix + zone(unix); }

}  // namespace

// An offset function that always returns zero.
Zone utcZone() {
  return [](int64_t) { return 0; };
}

// Asks the platform for the offset at each instant, so daylight-saving changes are followed.
Zone localZone() {
  return [](int64_t unix) { return platform::localUTCOffset(unix); };
}

// The local calendar date of t: local wall seconds split into whole days with floorDiv.
Date dateOf(base::Time t, const Zone& zone) { return civilFromDays(floorDiv(wall(t.unix, zone), 86400)); }

int weekday(Date d) {
  int64_t days = daysFromCivil(d.year, d.month, d.day);
  // days%7 lies in -6..6. Adding 11 keeps it non-negative and maps day 0 to 4, with Sunday as 0.
  return static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
}

Date addDays(Date d, int n) { return civilFromDays(daysFromCivil(d.year, d.month, d.day) + n); }

base::Time windowStart(const PatchWindow& w, Date day, const Zone& zone) {
  // Local wall seconds of the window start, counted as if the zone were UTC.
  const int64_t local = daysFromCivil(day.year, day.month, day.day) * 86400 + int64_t(w.startMinutes()) * 60;
  // The offset in force at the instant that reads as local; two tries
  // settle it except inside a gap or an overlap.
  int64_t t = local - zone(local - zone(local));
  // Worked case under New York rules at 02:30 on the spring-forward night: the first guess uses
  // -5h and lands at 06:30 UTC, which reads 01:30. t is then moved by the offset found there, to
  // 07:30 UTC, which reads 03:30.
  if (int32_t off = zone(t); wall(t, zone) != local) t = local - off;
  // A start inside a daylight-saving gap reads earlier than asked: an hour on.
  if (wall(t, zone) < local) t += 3600;
  return base::Time::fromUnix(t);
}

// Looks only at windows that began on today's or yesterday's local date, so a late-night window
// still counts after midnight. The interval is half-open: the start is inside and the end is
// outside.
Window CurrentWindow(const PatchWindow& w, base::Time now, const Zone& zone) {
  Date today = dateOf(now, zone);
  for (int back = 0; back <= 1; back++) {
    Date d = addDays(today, -back);
    if (std::find(w.days.begin(), w.days.end(), weekday(d)) == w.days.end()) continue;
    base::Time s = windowStart(w, d, zone);
    base::Time e = s.add(std::chrono::hours(w.hours));
    if (s <= now && now < e) return Window{s, e, true};
  }
  return Window{};
}

// A policy counts only when it is enabled and its validate() succeeds; Due and DecideRestart treat
// any other policy as off.
bool usable(const PatchPolicy& p) { return p.enabled && p.validate().has_value(); }

// Every weekday, 0 to 6, from 02:00 for three hours, security scope with apps, and automatic
// restart.
PatchPolicy defaultPolicy(const std::vector<std::string>& excludeApps) {
  PatchPolicy p;
  p.enabled = true;
  p.scope = "security";
  p.apps = true;
  p.exclude_apps = excludeApps;
  p.window.days = {0, 1, 2, 3, 4, 5, 6};
  p.window.start = "02:00";
  p.window.hours = 3;
  p.restart = "auto";
  return p;
}

std::optional<std::string> Due(base::Time now, const PatchPolicy& policy, const History& h, const Zone& zone) {
  if (!usable(policy)) return std::nullopt;
  Window w = CurrentWindow(policy.window, now, zone);
  // At most one window run: a LastRun before this window's start allows a run. A LastRun in the
  // future, as after the clock was set back, blocks it.
  if (w.inside && h.LastRun < w.start) return std::string(kTriggerWindow);
  // The later of the last success and Since. Zero means neither is known, and then the overdue
  // rule never fires.
  base::Time ref = std::max(h.LastSuccess, h.Since);
  // Overdue needs more than seven days since that reference, and more than a day since both the
  // last overdue run and any run, so overdue runs repeat at most daily.
  if (!ref.isZero() && now.sub(ref) > std::chrono::hours(24 * 7) && now.sub(h.LastOverdue) > 24h &&
      now.sub(h.LastRun) > 24h) {
    return std::string(kTriggerOverdue);
  }
  return std::nullopt;
}

bool Presence::active(base::Time now) const {
  if (Seen.isZero()) return false;
  auto ago = now.sub(Seen);
  // Active means seen at most two minutes ago and idle for less than 15 minutes; a zero Seen never
  // counts.
  return ago <= 2min && Idle < 15min;
}

RestartDecision DecideRestart(bool noAutoRestart, const Presence& presence, base::Time now, const PatchPolicy& policy,
                              const RestartState& rs, const Zone& zone) {
  const RestartDecision none{"none", 0s, ""};
  auto restart = [](std::chrono::seconds d) { return RestartDecision{"restart", d, std::string(kRestartMessage)}; };
  // Any of these rules out an automatic restart.
  if (!rs.Pending || !usable(policy) || policy.restart != "auto" || noAutoRestart) return none;
  // A postponement overrides the window rule: nothing happens until it passes, then a restart in
  // ten minutes whether or not the user is active.
  if (!rs.DeferredUntil.isZero()) return now >= rs.DeferredUntil ? restart(10min) : none;
  Window w = CurrentWindow(policy.window, now, zone);
  // At most one automatic restart per window: a restart at or after this window's start blocks
  // another.
  if (!w.inside || !(rs.LastAutoRestart < w.start)) return none;
  // Until kAskLimit after the first ask, an active user is asked; after that, the restart goes
  // ahead with a ten-minute delay regardless of the user.
  if (rs.FirstAsked.isZero() || now.sub(rs.FirstAsked) < kAskLimit) {
    if (presence.active(now)) return RestartDecision{"ask", 0s, ""};
    return restart(5min);
  }
  return restart(10min);
}

base::Result<RestartState> Defer(base::Time until, base::Time now, const RestartState& rs, const Zone& zone) {
  if (!rs.Pending) return base::fail("no restart is needed");
  if (!(until > now)) return base::fail("choose a time in the future");
  // The limit counts from the first ask, so repeated postponements can't move it. With no ask yet
  // it counts from now, and now is recorded as the first ask.
  base::Time limit = (rs.FirstAsked.isZero() ? now : rs.FirstAsked).add(kAskLimit);
  if (until > limit) {
    return base::failf("the restart can be postponed for at most 24 hours (until {})", shortTime(limit, zone));
  }
  RestartState out = rs;
  out.DeferredUntil = until;
  if (out.FirstAsked.isZero()) out.FirstAsked = now;
  return out;
}

// Weekday name with a 12-hour clock: hour 0 reads 12 AM and hour 12 reads 12 PM.
std::string shortTime(base::Time t, const Zone& zone) {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  int64_t w = wall(t.unix, zone);
  Date d = civilFromDays(floorDiv(w, 86400));
  // Seconds since local midnight; never negative, because floorDiv rounds down.
  int64_t sec = w - floorDiv(w, 86400) * 86400;
  int hour = static_cast<int>(sec / 3600), minute = static_cast<int>(sec % 3600 / 60);
  int h12 = hour % 12 == 0 ? 12 : hour % 12;
  return fmt::format("{} {}:{:02d} {}", kDays[weekday(d)], h12, minute, hour < 12 ? "AM" : "PM");
}

// Same split as shortTime, printed as a 24-hour year-month-day hour:minute string.
std::string dateMinute(base::Time t, const Zone& zone) {
  int64_t w = wall(t.unix, zone);
  Date d = civilFromDays(floorDiv(w, 86400));
  int64_t sec = w - floorDiv(w, 86400) * 86400;
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}", d.year, d.month, d.day, sec / 3600, sec % 3600 / 60);
}

}  // namespace merivane::patch
