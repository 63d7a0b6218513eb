/*
 * Tests the status and exit-node text against fixed StatusView JSON and a fixed now, comparing
 * whole strings so any spacing change shows. The StatusText fixture pins the time zone to UTC,
 * because sign-in dates are printed in local time. It decodes each JSON with a check that parsing
 * succeeded. One test covers every line with a full view, and a table of cases covers the lines
 * that depend on state. Further tests cover the short first lines, ago's rounding, and the
 * exit-node listing and help.
 */
#include "cmd/merivane/status.h"

#include <stdlib.h>
#include <time.h>

#include <gtest/gtest.h>

#include "base/record.h"

namespace merivane::cmd {
namespace {

using namespace std::chrono_literals;

class StatusText : public ::testing::Test {
 protected:
  // TZ=UTC with tzset makes local time equal UTC, so an expiry of 2024-03-05T12:00:00Z prints as
  // 2024-03-05 on any machine.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
  // A decode failure is recorded with its message and an empty view is returned, so the test goes
  // on and reports the mismatch too.
  static agent::StatusView view(std::string_view json) {
    auto v = base::rec::fromJSON<agent::StatusView>(json);
    EXPECT_TRUE(v.has_value()) << v.error().message();
    return v ? *v : agent::StatusView{};
  }
  // A fixed now makes every "ago" and every expiry check exact.
  const base::Time now = *base::parseRFC3339("2024-03-01T12:00:00Z");
};

// Also holds keys that statusText doesn't print and a key it doesn't know, so decoding must
// tolerate extra fields.
constexpr std::string_view kFull = R"json({
  "hostname": "laptop", "name": "laptop.acme.merivane", "exit_node": "gw", "kill_switch": true,
  "forwarding": ["192.168.1.0/24", "internet"], "key_expiry": "2024-03-05T12:00:00Z",
  "address": "100.64.0.1", "network": "acme", "public_addr": "203.0.113.5:41641", "nat": "hard",
  "endpoints": ["203.0.113.5:41641"], "relay": "198.51.100.1:3340", "relay_up": true, "relay_region": "fra",
  "address6": "fd7a::1", "relay_over_https": true,
  "peers": [
    {"hostname": "db", "name": "db.acme.merivane", "address": "100.64.0.2", "os": "linux", "online": true,
     "path": "direct", "direct_addr": "192.0.2.7:41641", "rtt": "12ms", "rx_bytes": 2048, "tx_bytes": 5000000,
     "last_handshake": "1m5s ago"},
    {"hostname": "gw", "routes": ["10.0.0.0/8", "10.1.0.0/16"], "exit_node": true, "using_as_exit_node": true,
     "address": "100.64.0.3", "os": "windows", "online": false, "path": "relay", "rx_bytes": 0, "tx_bytes": 0}
  ],
  "coordinator": "https://coord.example", "user": "ann@acme.example",
  "last_backup": "2024-03-01T10:00:00Z", "last_backup_error": "2 files skipped", "last_snapshot": "snap-1",
  "wazuh": "running (Wazuh agent 007)", "last_scan": "2024-03-01T11:55:00Z", "security_score": 87,
  "backup_policy": {"enabled": true}, "access": "active", "access_reasons": ["firewall off"],
  "version": "1.0.17", "a_key_from_a_later_version": {"x": 1}
})json";

// Worked values: key_expiry is 4 days after now, hence "soon"; last_scan 5 minutes earlier gives
// "5m0s ago" and last_backup 2 hours earlier "2h0m0s ago". In the table, HOST is widest because of
// gw's suffixes, and 2048 bytes print as 2.0 KB.
TEST_F(StatusText, EveryLineAndTheTable) {
  EXPECT_EQ(statusText(view(kFull), now),
            "100.64.0.1  fd7a::1  laptop  laptop.acme.merivane  (network acme)  user ann@acme.example\n"
            "public address: 203.0.113.5:41641 (hard NAT: one port per destination)   relay: 198.51.100.1:3340 in fra "
            "(up: true, over HTTPS: UDP is blocked here)   version: 1.0.17\n"
            "WARNING: fix soon or this device will be quarantined: firewall off\n"
            "sign-in expires: 2024-03-05 — soon: run `merivane login` to sign in again\n"
            "forwarding for other devices: 192.168.1.0/24, the internet (exit node)\n"
            "exit node: gw (internet traffic goes through it)\n"
            "security score: 87/100 (scanned 5m0s ago) — run `merivane scan` for details\n"
            "wazuh: running (Wazuh agent 007)\n"
            "last backup: 2h0m0s ago (snap-1)  ERROR: 2 files skipped\n"
            "\n"
            "ADDRESS     NAME              HOST                                                           OS       "
            "PATH                    RTT   HANDSHAKE  RX      TX\n"
            "100.64.0.2  db.acme.merivane  db                                                             linux    "
            "direct 192.0.2.7:41641  12ms  1m5s ago   2.0 KB  4.8 MB\n"
            "100.64.0.3  -                 gw (offline) [exit node in use] [via: 10.0.0.0/8,10.1.0.0/16]  windows  "
            "relay                   -     -          0 B     0 B\n");
}

// Each case checks only the text between the first two lines and the blank line before the table,
// so those lines needn't be repeated.
TEST_F(StatusText, LinesThatDependOnTheState) {
  struct Case {
    const char* name;
    std::string json;
    std::string want;  // the lines after the first two, up to the table
  };
  const std::string base = R"("hostname":"h","address":"100.64.0.1","network":"n","version":"1.0.17")";
  // "expired with a user" has a past key_expiry yet prints no date, because expired access
  // suppresses that line; "patched a while ago" expects 9h for a finish 9h30m before now.
  const Case cases[] = {
      {"nothing to say", "{" + base + "}", ""},
      {"expired with a user",
       "{" + base + R"(,"access":"expired","user":"ann","key_expiry":"2024-02-01T00:00:00Z"})",
       "ACCESS: this device's sign-in EXPIRED: run `merivane login` to sign in again\n"},
      {"expired without a user", "{" + base + R"(,"access":"expired"})",
       "ACCESS: this device's key EXPIRED: an administrator can renew it in the console (the device's page)\n"},
      {"pending", "{" + base + R"(,"access":"pending"})",
       "ACCESS: waiting for an administrator to approve this device\n"},
      {"quarantined", "{" + base + R"(,"access":"quarantined","access_reasons":["disk not encrypted","no antivirus"]})",
       "ACCESS: QUARANTINED until fixed: disk not encrypted; no antivirus (run `merivane scan`)\n"},
      {"expiry far away", "{" + base + R"(,"key_expiry":"2024-04-01T00:00:00Z"})", "sign-in expires: 2024-04-01\n"},
      {"exit node not offered",
       "{" + base + R"(,"exit_node":"gw","peers":[{"hostname":"gw","exit_node":true,"address":"100.64.0.3"}]})",
       "exit node: gw, NOT in use right now (it isn't offered): internet traffic goes out directly\n"},
      {"never scanned, backup never ran", "{" + base + R"(,"backup_policy":{"enabled":true}})",
       "last backup: never\n"},
      {"backup policy off", "{" + base + R"(,"backup_policy":{"enabled":false},"last_snapshot":"s"})", ""},
      {"patch policy, no run yet", "{" + base + R"(,"patch_policy":{"enabled":true}})", "patches: not run yet\n"},
      {"patched, restart pending",
       "{" + base + R"(,"patch":{"started":"2024-03-01T02:00:00Z","finished":"2024-03-01T02:30:00Z",)" +
           R"("trigger":"window","installed":[{"title":"KB1","kind":"os"},{"title":"KB2","kind":"os"}],)" +
           R"("remaining":0,"restart_pending":true},"restart_pending":true})",
       "patches: 2 installed, restart needed\n"},
      {"patched a while ago", "{" + base + R"(,"patch":{"started":"2024-03-01T02:00:00Z",)" +
           R"("finished":"2024-03-01T02:30:00Z","trigger":"window","remaining":0,"restart_pending":false}})",
       "patches: up to date (9h ago)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = statusText(view(c.json), now);
    // second is the second newline; table is the blank line's own newline just before ADDRESS, so
    // the slice is exactly the middle lines, empty when table equals second + 1.
    size_t second = text.find('\n', text.find('\n') + 1);
    size_t table = text.find("\nADDRESS");
    ASSERT_NE(table, std::string::npos);
    EXPECT_EQ(text.substr(second + 1, table - second - 1), c.want);
  }
}

// Without address6, name, user, relay and public address, the first two lines shrink and "-" fills
// the gaps; an empty peers list leaves only the header, with two spaces between columns.
TEST_F(StatusText, FirstLinesWithoutOptionalParts) {
  std::string text = statusText(view(R"({"hostname":"h","address":"100.64.0.1","network":"n","nat":"easy",
                                        "relay_up":false,"version":"1.0.17","peers":[]})"),
                                now);
  EXPECT_EQ(text,
            "100.64.0.1  h  (network n)\n"
            "public address: - (easy NAT)   relay: - (up: false)   version: 1.0.17\n"
            "\n"
            "ADDRESS  NAME  HOST  OS  PATH  RTT  HANDSHAKE  RX  TX\n");
}

// Checks the half-minute boundary, 29s down to 0s and 30s up to 1m; the 10 seconds of 2h5m10s are
// rounded away.
TEST(Ago, RoundedToTheMinute) {
  base::Time now = base::Time::fromUnix(1700000000);
  EXPECT_EQ(ago(base::Time{}, now), "never");
  EXPECT_EQ(ago(now, now), "0s ago");
  EXPECT_EQ(ago(now.add(-29s), now), "0s ago");
  EXPECT_EQ(ago(now.add(-30s), now), "1m0s ago");
  EXPECT_EQ(ago(now.add(-(2h + 5min + 10s)), now), "2h5m0s ago");
}

TEST(ExitNode, ListingAndHelp) {
  // Dereferences without a check, so every JSON text here has to decode.
  auto view = [](std::string_view json) { return *base::rec::fromJSON<agent::StatusView>(json); };
  // A peer that doesn't offer itself is never listed, so with none offering, only the fallback
  // line follows.
  EXPECT_EQ(exitNodeListing(view(R"({"peers":[{"hostname":"db","address":"100.64.0.2"}]})")),
            "No exit node: internet traffic goes out directly.\n"
            "\nNo device offers to be an exit node (or you aren't allowed to use one).\n");
  // gw shows its name and spare, having none, its address; db is left out. Hostname and name are
  // left-aligned in 20 and 28 characters.
  EXPECT_EQ(exitNodeListing(view(R"({"exit_node":"gw","kill_switch":true,"internet_blocked":true,"peers":[
                {"hostname":"gw","name":"gw.acme.merivane","exit_node":true,"online":true,"using_as_exit_node":true,
                 "address":"100.64.0.3"},
                {"hostname":"db","address":"100.64.0.2"},
                {"hostname":"spare","exit_node":true,"address":"100.64.0.4"}]})")),
            "Chosen exit node: gw\n"
            "Kill switch: on (internet traffic is blocked while the exit node is unavailable)\n"
            "Internet traffic is blocked right now: the exit node is unavailable.\n"
            "\nDevices offering to be an exit node:\n"
            "  gw                   gw.acme.merivane             online, in use\n"
            "  spare                100.64.0.4                   offline\n"
            "\nUse one with: merivane exit-node use NAME\n");
  // Only the start and the end of the help text are pinned.
  std::string_view help = exitNodeHelp();
  EXPECT_TRUE(help.starts_with("Send this device's internet traffic through another device of your network.\n\n"
                               "  merivane exit-node              show the choice and the devices offering it\n"));
  EXPECT_TRUE(help.ends_with("must approve it. Merivane's own connections and this computer's local network don't\n"
                             "go through the exit node.\n"));
}

}  // namespace
}  // namespace merivane::cmd
