/*
 * Tests the access command's display helpers: duration units, control-character stripping in
 * printable, and the state and listing text. The zone is pinned to UTC so local times match the
 * inputs.
 */
#include "cmd/merivane/access.h"

#include <stdlib.h>
#include <time.h>

#include <gtest/gtest.h>

namespace merivane::cmd {
namespace {

using namespace std::chrono_literals;

TEST(AccessDuration, DaysHoursMinutes) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0d"}, {45, "45m"}, {60, "1h"}, {120, "2h"}, {90, "90m"}, {1440, "1d"}, {2880, "2d"}, {1500, "25h"},
  };
  for (const auto& [m, want] : cases) EXPECT_EQ(accessDuration(m), want) << m;
}

TEST(Printable, DropsControlCharacters) {
  // ESC, CR, LF and TAB are dropped, while the printable bytes of the escape sequences stay.
  EXPECT_EQ(printable("fix \x1b[31mthe\x1b[0m job\r\n\t"), "fix [31mthe[0m job");
  // Both DEL and the two-byte C1 sequence are dropped whole.
  EXPECT_EQ(printable("del\x7f C1:\xc2\x9b end"), "del C1: end");
  EXPECT_EQ(printable("Grüße, 日本"), "Grüße, 日本");
  // A lone 0xFF starts no UTF-8 sequence, so it becomes one replacement character.
  EXPECT_EQ(printable("bad \xff byte"), "bad \xef\xbf\xbd byte");
}

TEST(AccessRequests, ListingInLocalTime) {
  // Setting TZ=UTC and calling tzset makes localTime equal UTC. So 17:06Z prints as 17:06, and
  // 19:06Z prints as 7:06 PM.
  setenv("TZ", "UTC", 1);
  tzset();
  base::Time now = *base::parseRFC3339("2025-03-04T18:00:00Z");
  auto req = [](std::string state) {
    proto::AccessRequest r;
    r.target = "db-1";
    r.ports = {"tcp:22", "8000-8100"};
    r.minutes = 120;
    r.reason = "fix the backup job";
    r.created = *base::parseRFC3339("2025-03-04T17:06:00Z");
    r.state = std::move(state);
    return r;
  };
  auto running = req("approved");
  running.until = *base::parseRFC3339("2025-03-04T19:06:00Z");
  auto ended = req("approved");
  ended.until = *base::parseRFC3339("2025-03-04T17:36:00Z");
  auto denied = req("denied");
  denied.note = "use the \x1b]0;jump host";
  auto deniedQuietly = req("denied");
  auto pending = req("pending");
  pending.reason = "escape \x1b[2J here";
  auto other = req("withdrawn");

  EXPECT_EQ(accessStateText(running, now), "approved, until Tue Mar 4 7:06 PM");
  // An end of 17:36 is before now at 18:00, so the request reads as ended.
  EXPECT_EQ(accessStateText(ended, now), "approved, ended Tue Mar 4 5:36 PM");
  EXPECT_EQ(accessStateText(deniedQuietly, now), "denied");
  EXPECT_EQ(accessStateText(pending, now), "waiting for an administrator");
  EXPECT_EQ(accessStateText(other, now), "withdrawn");

  EXPECT_EQ(accessRequestsText({}, now), "No access requests from this device.\n");
  // deniedQuietly and other are left out of the listing. The denied note and the pending reason
  // lose only their ESC bytes.
  EXPECT_EQ(accessRequestsText({running, denied, pending}, now),
            "Mar 4 17:06  db-1             tcp:22,8000-8100   2h         approved, until Tue Mar 4 7:06 PM\n"
            "     fix the backup job\n"
            "Mar 4 17:06  db-1             tcp:22,8000-8100   2h         denied: use the ]0;jump host\n"
            "     fix the backup job\n"
            "Mar 4 17:06  db-1             tcp:22,8000-8100   2h         waiting for an administrator\n"
            "     escape [2J here\n");
}

}  // namespace
}  // namespace merivane::cmd
