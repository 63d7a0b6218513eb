/*
 * Implements base::Time: an instant held as Unix seconds plus nanoseconds, with a zone offset used
 * only when writing text. Calendar conversion is day-count arithmetic over 400-year eras, so
 * formatRFC3339 and parseRFC3339 handle any year from 1 on without the C library; only
 * localOffsetAt and the now functions ask the system. floorDiv keeps the second and day splits
 * right before 1970, where C++ division would round toward zero.
 */
#include "base/time.h"
#include "base/zone.h"

#include <ctime>

#include <fmt/format.h>

namespace merivane::base {
namespace {

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February count as months of the previous year, so the leap day falls at the end of
  // a March-based year.
  y -= m <= 2;
  // Subtracting 399 first makes the division round down for negative years; an era is 400 years,
  // 146097 days.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Day of the year counted from March 1; (153*mp+2)/5 yields the cumulative 31/30 month lengths
  // from March on.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the day count from 0000-03-01 to 1970-01-01. Trace for 1970-01-01: y=1969, era=4,
  // yoe=369, doy=306, doe=135080, and 4*146097+135080-719468=0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Inverse of daysFromCivil: day 0 yields 1970-01-01, day -1 yields 1969-12-31.
void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  // mp 0..9 are March to December and 10..11 are January and February of the following year, hence
  // the year increment on the next line.
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// Rounds toward negative infinity: floorDiv(-1, 86400) is -1 where -1/86400 is 0, so second -1
// lands on 1969-12-31T23:59:59.
int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) q--;
  return q;
}

}  // namespace

// Returns seconds east of UTC at the given instant, or 0 when the conversion fails. On Windows
// _mkgmtime64 reads the local broken-down time as if it were UTC, so its difference from t is the
// offset; elsewhere tm_gmtoff gives it directly.
int32_t localOffsetAt(int64_t unix) {
#if defined(_WIN32)
  __time64_t t = unix;
  std::tm tm{};
  if (_localtime64_s(&tm, &t) != 0) return 0;
  return static_cast<int32_t>(_mkgmtime64(&tm) - t);
#else
  time_t t = static_cast<time_t>(unix);
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
#endif
}

// The offset is the local one at the current second, and it only affects how formatRFC3339 writes
// the time.
Time Time::now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return Time{ts.tv_sec, static_cast<int32_t>(ts.tv_nsec), localOffsetAt(ts.tv_sec)};
}

Time Time::nowUTC() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return Time{ts.tv_sec, static_cast<int32_t>(ts.tv_nsec), 0};
}

Time Time::fromSys(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  // floorDiv keeps nsec in 0..999999999 before 1970: -1ns becomes second -1 with nsec 999999999.
  int64_t sec = floorDiv(ns, 1000000000);
  return Time{sec, static_cast<int32_t>(ns - sec * 1000000000), 0};
}

std::chrono::system_clock::time_point Time::toSys() const {
  using namespace std::chrono;
  // Clamp to what system_clock holds (about ±292 years around 1970).
  constexpr int64_t lim = 9000000000;
  int64_t s = unix < -lim ? -lim : (unix > lim ? lim : unix);
  return system_clock::time_point(duration_cast<system_clock::duration>(seconds(s) + nanoseconds(nsec)));
}

Time Time::add(std::chrono::nanoseconds d) const {
  // The remainder has the sign of d, so total lies between -999999999 and 1999999998 and the two
  // floorDiv steps carry it into sec. Example: 100.9s plus 1.5s gives total 1400000000, sec 102,
  // nsec 400000000; 100.9s minus 1.95s gives total -50000000, sec 98, nsec 950000000.
  int64_t total = static_cast<int64_t>(nsec) + d.count() % 1000000000;
  int64_t sec = unix + d.count() / 1000000000;
  sec += floorDiv(total, 1000000000);
  total -= floorDiv(total, 1000000000) * 1000000000;
  return Time{sec, static_cast<int32_t>(total), offset};
}

// Saturates at the largest or smallest duration when the difference does not
// fit (about 292 years), so that "since the zero time" stays a long time.
std::chrono::nanoseconds Time::sub(const Time& o) const {
  using ns = std::chrono::nanoseconds;
  // Each step is overflow-checked; when unix values are equal none can overflow, so comparing the
  // seconds picks the saturation side of the true difference.
  int64_t secs = 0, whole = 0, out = 0;
  if (__builtin_sub_overflow(unix, o.unix, &secs) || __builtin_mul_overflow(secs, int64_t{1000000000}, &whole) ||
      __builtin_add_overflow(whole, int64_t{nsec} - o.nsec, &out)) {
    return unix < o.unix ? ns::min() : ns::max();
  }
  return ns(out);
}

std::string formatRFC3339(const Time& t) {
  // Fields are computed from unix plus offset, so they show the wall clock that the offset names;
  // floorDiv keeps secs in 0..86399 before 1970.
  int64_t local = t.unix + t.offset;
  int64_t days = floorDiv(local, 86400);
  int64_t secs = local - days * 86400;
  int64_t y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", y, m, d, secs / 3600,
                                (secs / 60) % 60, secs % 60);
  if (t.nsec != 0) {
    // Zero-padded to nine digits, then trailing zeros dropped: 500000000 becomes "5", 1 becomes
    // "000000001".
    std::string frac = fmt::format("{:09}", t.nsec);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  // A zero offset is always written as "Z", so "+00:00" read back comes out as "Z". Offset seconds
  // beyond whole minutes are not written.
  if (t.offset == 0) {
    out += "Z";
  } else {
    int off = t.offset;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += fmt::format("{}{:02}:{:02}", sign, off / 3600, (off / 60) % 60);
  }
  return out;
}

// Expects the fixed layout YYYY-MM-DDThh:mm:ss, an optional fraction after '.' or ',', then Z or
// ±hh:mm; every failure yields the same message quoting the whole input.
Result<Time> parseRFC3339(std::string_view s) {
  auto err = [&]() -> Result<Time> {
    return std::unexpected(Error(fmt::format("parsing time \"{}\": not RFC 3339", s)));
  };
  auto num = [&](size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (size_t i = pos; i < pos + n; i++) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
  };
  int y, mo, d, h, mi, se;
  // Twenty characters is the shortest valid form, "YYYY-MM-DDThh:mm:ssZ", so the fixed positions
  // up to 19 can be indexed after this length check.
  if (s.size() < 20 || !num(0, 4, y) || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' ||
      !num(8, 2, d) || (s[10] != 'T' && s[10] != 't') || !num(11, 2, h) || s[13] != ':' ||
      !num(14, 2, mi) || s[16] != ':' || !num(17, 2, se)) {
    return err();
  }
  // The table allows February 29; the leap-year rule below then refuses it in common years,
  // including century years not divisible by 400.
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] || h > 23 || mi > 59 || se > 59) return err();
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (mo == 2 && d == 29 && !leap) return err();
  size_t pos = 19;
  int32_t nsec = 0;
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    pos++;
    size_t start = pos;
    int64_t v = 0;
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are consumed but ignored, so extra precision is cut, not rounded.
      if (digits < 9) {
        v = v * 10 + (s[pos] - '0');
        digits++;
      }
      pos++;
    }
    if (pos == start) return err();
    // Scales to nanoseconds: ".25" holds v=25 with two digits and becomes 250000000.
    while (digits < 9) {
      v *= 10;
      digits++;
    }
    nsec = static_cast<int32_t>(v);
  }
  int32_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    pos++;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    // num reads two digits at pos+1, and the pos+3 check keeps s[pos+3] in range before the colon
    // test; only ±hh:mm with hours 0..23 is taken.
    if (!num(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !num(pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return err();
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return err();
  }
  if (pos != s.size()) return err();
  int64_t days = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  int64_t local = days * 86400 + h * 3600 + mi * 60 + se;
  // Stored as UTC by subtracting the offset: 17:04:05+02:00 gives the instant of 15:04:05Z, with
  // +02:00 kept for writing.
  return Time{local - offset, nsec, offset};
}

}  // namespace merivane::base
