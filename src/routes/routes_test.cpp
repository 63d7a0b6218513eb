/*
 * Unit tests for the routes code. They check how advertised route strings are split, merged or
 * rejected with exact messages, and how a peer is matched by name or address. They check how
 * ExitTracker keeps an offline exit node usable for a grace period, and how plan and summary turn
 * a network map into wanted routes and a text. State is driven through FakeOS, which records every
 * route command and fails chosen ones. The last test pins the exact netsh and ip command lines.
 */
#include "routes/routes.h"

#include <gtest/gtest.h>

#include "platform/recording_runner.h"
#include "routes/osroutes.h"

namespace merivane::routes {
namespace {

// Dereferences the parse result unchecked, so it must only be given valid prefix literals; every
// call here passes one.
IPPrefix P(std::string_view s) { return *proto::parseIPPrefix(s); }
// The mesh's own IPv4 range; the overlap errors and the mesh route in deviceRoutes are checked
// against it.
const IPPrefix kMesh4 = P("100.64.0.0/10");
const std::optional<IPPrefix> kMesh6 = P("fd7a:115c:a1e0::/48");

TEST(NormalizeRoutes, Cases) {
  struct Case {
    std::vector<std::string> in;
    std::string err;  // empty: ok
    std::vector<std::string> want{};
  };
  const Case cases[] = {
      {{"10.1.0.0/16, 192.168.1.0/24", "10.1.0.0/16", " ,"}, "", {"10.1.0.0/16", "192.168.1.0/24"}},
      {{"2001:db8:1::/48"}, "", {"2001:db8:1::/48"}},
      {{"office"}, "--advertise-routes: \"office\" isn't a network like 192.168.1.0/24"},
      {{"0.0.0.0/0"},
       "--advertise-routes: \"0.0.0.0/0\": use a network like 192.168.1.0/24 or 2001:db8:1::/48 (for the internet, "
       "use --advertise-exit-node)"},
      {{"2001::/8"},
       "--advertise-routes: \"2001::/8\": use a network like 192.168.1.0/24 or 2001:db8:1::/48 (for the internet, "
       "use --advertise-exit-node)"},
      {{"::ffff:10.0.0.0/104"},
       "--advertise-routes: \"::ffff:10.0.0.0/104\": use a network like 192.168.1.0/24 or 2001:db8:1::/48 (for the "
       "internet, use --advertise-exit-node)"},
      {{"fe80::/64"}, "--advertise-routes: fe80::/64: link-local and multicast networks can't be forwarded"},
      {{"::1/128"}, "--advertise-routes: ::1/128: link-local and multicast networks can't be forwarded"},
      {{"10.1.2.3/24"}, "--advertise-routes: \"10.1.2.3/24\": did you mean 10.1.2.0/24?"},
      {{"100.100.0.0/16"}, "--advertise-routes: 100.100.0.0/16 overlaps Merivane's own range 100.64.0.0/10"},
      {{"fd7a:115c::/32"},
       "--advertise-routes: fd7a:115c::/32 overlaps Merivane's own IPv6 range fd7a:115c:a1e0::/48"},
  };
  for (const auto& c : cases) {
    auto r = normalizeRoutes(c.in, kMesh4, kMesh6);
    if (c.err.empty()) {
      // ASSERT, not EXPECT, so a case that unexpectedly fails prints its first input and error and
      // stops before *r is read.
      ASSERT_TRUE(r) << c.in[0] << ": " << r.error().message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r) << c.in[0];
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
}

// Derives the other names from host, so "e1" gives device_id "id-e1" and dns_name "e1."; online is
// always true, so tests that need an offline peer flip it afterwards.
proto::Peer peer(std::string host, std::string addr, std::vector<std::string> routes = {}, bool exit = false) {
  proto::Peer p;
  p.device_id = "id-" + host;
  p.hostname = host;
  p.dns_name = host + ".";
  p.address = addr;
  p.routes = std::move(routes);
  p.exit_node = exit;
  p.online = true;
  return p;
}

TEST(MatchPeer, NamesAndAddress) {
  proto::Peer p = peer("Gateway", "100.64.0.9");
  p.dns_name = "gw.";
  EXPECT_TRUE(matchPeer(" GW. ", "corp.mesh", p));
  EXPECT_TRUE(matchPeer("gw.corp.mesh", "corp.mesh", p));
  EXPECT_TRUE(matchPeer("gateway", "", p));
  EXPECT_TRUE(matchPeer("100.64.0.9", "", p));
  EXPECT_FALSE(matchPeer("", "", p));
  EXPECT_FALSE(matchPeer("gw.other", "corp.mesh", p));
  EXPECT_FALSE(matchPeer("100.64.0.90", "", p));
}

// Both peers are named "e1"; exitPeer returns the one with exit_node set, not the first listed.
TEST(ExitTracker, OfflineGraceThenNone) {
  ExitTracker t;
  proto::NetMap nm;
  nm.peers = {peer("e1", "100.64.0.2", {}, false), peer("e1", "100.64.0.3", {}, true)};
  auto now = ExitTracker::Clock::now();
  auto p = t.exitPeer(nm, "e1", now);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->address, "100.64.0.3");  // the first that is an exit node
  nm.peers[1].online = false;
  // After the peer goes offline it is still returned at 179 seconds but not at 181, so the grace
  // period ends between the two.
  EXPECT_TRUE(t.exitPeer(nm, "e1", now + std::chrono::seconds(179)));
  EXPECT_FALSE(t.exitPeer(nm, "e1", now + std::chrono::seconds(181)));
  EXPECT_FALSE(t.exitPeer(nm, "", now));
  // Never seen online: not usable.
  ExitTracker fresh;
  // The fresh tracker never saw the peer online (it is offline by now), so it returns nothing even
  // though the peer is listed.
  EXPECT_FALSE(fresh.exitPeer(nm, "e1", now));
}

TEST(Plan, LocalOverlapAndSummary) {
  proto::NetMap nm;
  nm.peers = {peer("r", "100.64.0.2", {"192.168.1.0/24", "10.9.0.0/16", "0.0.0.0/0", "2001:db8::/48", "bad"}),
              peer("e", "100.64.0.3", {}, true)};
  auto w = plan(nm, {P("192.168.1.0/24")}, false, kMesh6, "e", true, nm.peers[1]);
  EXPECT_EQ(w.want, (std::set<IPPrefix>{P("10.9.0.0/16")}));
  EXPECT_EQ(summary(w),
            "networks through Merivane: 10.9.0.0/16. not routing 192.168.1.0/24: this computer is on that network "
            "itself. internet traffic goes through the exit node e (IPv4; IPv6 is blocked meanwhile). ");
  EXPECT_TRUE(w.wantExit());

  // With the sixth argument true and no exit peer the plan blocks and the summary names the kill
  // switch; the direct plan below, with it false, lets traffic go out directly and wants no exit.
  auto blocked = plan(nm, {}, true, kMesh6, "e", true, std::nullopt);
  EXPECT_TRUE(blocked.want.contains(P("2001:db8::/48")));
  EXPECT_TRUE(blocked.blockingNow());
  EXPECT_NE(summary(blocked).find("exit node \"e\" is unavailable: internet traffic is blocked until it is back "
                                  "(kill switch). "),
            std::string::npos);
  auto direct = plan(proto::NetMap{}, {}, true, kMesh6, "e", false, std::nullopt);
  EXPECT_EQ(summary(direct), "exit node \"e\" is unavailable: internet traffic goes out directly. ");
  EXPECT_FALSE(direct.wantExit());
}

TEST(DeviceRoutes, MeshPeersAndExit) {
  proto::NetMap nm;
  nm.peers = {peer("r", "100.64.0.2", {"10.9.0.0/16", "0.0.0.0/0", "100.64.5.0/24", "2001:db8::/48"})};
  auto got = deviceRoutes(nm, kMesh4, kMesh6, false, true);
  std::vector<IPPrefix> want{P("0.0.0.0/0"), P("10.9.0.0/16"), P("100.64.0.0/10")};
  EXPECT_EQ(got, want);
}

// Records the route commands; fails those listed in failing.
struct FakeOS : OSRoutes {
  // One "verb prefix" line per call, in call order, failed calls included.
  std::vector<std::string> log;
  std::set<std::string> failing;
  // Records before deciding, so a failed attempt still shows in log and retries can be counted.
  base::Status op(std::string what, const IPPrefix& p) {
    std::string line = what + " " + p.string();
    log.push_back(line);
    if (failing.contains(line)) return base::fail("failed: " + line);
    return {};
  }
  base::Status addRoute(const IPPrefix& p) override { return op("add", p); }
  base::Status delRoute(const IPPrefix& p) override { return op("del", p); }
  base::Status addBlackhole(const IPPrefix& p) override { return op("addblack", p); }
  base::Status delBlackhole(const IPPrefix& p) override { return op("delblack", p); }
};

TEST(State, ExitWithoutIPv6BlackholesAndRetries) {
  auto os = std::make_shared<FakeOS>();
  std::vector<std::string> lines;
  bool bindOK = true;
  int unbinds = 0;
  // The two callbacks are the binding check (its result is read from bindOK) and the unbind action
  // (counted in unbinds).
  State st(base::Logf([&](std::string_view l) { lines.emplace_back(l); }), os,
           {[&] { return bindOK; }, [&] { ++unbinds; }});
  Wanted w;
  w.want = {P("10.9.0.0/16")};
  w.exitChosen = true;
  w.exitChoice = "e";
  w.haveExitPeer = true;
  w.exitHost = "e";
  // Only the mesh route's add fails; the exit routes still go in.
  os->failing = {"add 10.9.0.0/16"};
  st.apply(w);
  st.round();
  EXPECT_EQ(st.installed(), (std::set<IPPrefix>{P("0.0.0.0/1"), P("128.0.0.0/1")}));
  EXPECT_EQ(st.blackholes(), (std::set<IPPrefix>{P("::/1"), P("8000::/1")}));
  EXPECT_FALSE(st.blocking());
  ASSERT_FALSE(lines.empty());
  // The summary's trailing space is gone and "routes: " is prefixed; the failure is logged after
  // it.
  EXPECT_EQ(lines[0], "routes: networks through Merivane: 10.9.0.0/16. internet traffic goes through the exit "
                      "node e (IPv4; IPv6 is blocked meanwhile).");
  EXPECT_EQ(lines.back(), "routes: failed: add 10.9.0.0/16");
  // The failed route is tried again at the next round, logged once.
  size_t logged = lines.size();
  os->log.clear();
  // The failed add is tried again each round, but its identical error is not logged a second time.
  st.round();
  EXPECT_EQ(os->log, std::vector<std::string>{"add 10.9.0.0/16"});
  EXPECT_EQ(lines.size(), logged);
  os->failing.clear();
  os->log.clear();
  st.round();
  EXPECT_EQ(os->log, std::vector<std::string>{"add 10.9.0.0/16"});

  // The exit node goes away with the kill switch on and binding failing:
  // the internet stays in the adapter (blocked).
  w.haveExitPeer = false;
  w.kill = true;
  bindOK = false;
  // With the kill switch on, no exit peer and binding failing, the IPv4 halves stay installed so
  // internet traffic keeps going into the adapter and is blocked.
  st.apply(w);
  st.round();
  EXPECT_TRUE(st.blocking());
  EXPECT_TRUE(st.installed().contains(P("0.0.0.0/1")));
  // Kill switch off: the exit routes go, the sockets are unbound.
  w.kill = false;
  st.apply(w);
  st.round();
  EXPECT_FALSE(st.blocking());
  EXPECT_EQ(st.installed(), (std::set<IPPrefix>{P("10.9.0.0/16")}));
  EXPECT_TRUE(st.blackholes().empty());
  // At least one unbind is required, not exactly one, so calling it in more than one round still
  // passes.
  EXPECT_GE(unbinds, 1);
  // clear removes what is installed; the last command deleted the remaining mesh route.
  st.clear();
  EXPECT_TRUE(st.installed().empty());
  EXPECT_EQ(os->log.back(), "del 10.9.0.0/16");
}

// startBlocking with no apply: the very first round already installs the IPv4 halves and
// blackholes the IPv6 halves.
TEST(State, BlockingFromTheStart) {
  auto os = std::make_shared<FakeOS>();
  State st(base::Logf::discard(), os, {[] { return false; }, [] {}});
  st.startBlocking("e");
  st.round();
  EXPECT_TRUE(st.installed().contains(P("128.0.0.0/1")));
  EXPECT_TRUE(st.blackholes().contains(P("8000::/1")));
}

// The family comes from the prefix (ipv4 or ipv6). Routes name the adapter, blackholes name
// interface 1. Adds carry a metric, deletes do not, and every command uses store=active and runs
// hidden.
TEST(OSCommands, NetshAndIP) {
  auto rec = std::make_shared<platform::RecordingRunner>();
  NetshRoutes n(rec, "Merivane Net");
  ASSERT_TRUE(n.addRoute(P("10.9.0.0/16")));
  ASSERT_TRUE(n.delRoute(P("2001:db8::/48")));
  ASSERT_TRUE(n.addBlackhole(P("::/1")));
  ASSERT_TRUE(n.delBlackhole(P("8000::/1")));
  auto calls = rec->snapshot();
  ASSERT_EQ(calls.size(), 4u);
  using V = std::vector<std::string>;
  EXPECT_EQ(calls[0].program, "netsh");
  EXPECT_TRUE(calls[0].hidden);
  EXPECT_EQ(calls[0].args, (V{"interface", "ipv4", "add", "route", "prefix=10.9.0.0/16", "interface=Merivane Net",
                              "metric=5", "store=active"}));
  EXPECT_EQ(calls[1].args, (V{"interface", "ipv6", "delete", "route", "prefix=2001:db8::/48",
                              "interface=Merivane Net", "store=active"}));
  EXPECT_EQ(calls[2].args,
            (V{"interface", "ipv6", "add", "route", "prefix=::/1", "interface=1", "metric=5", "store=active"}));
  EXPECT_EQ(calls[3].args, (V{"interface", "ipv6", "delete", "route", "prefix=8000::/1", "interface=1", "store=active"}));

  // A failure message is the program and its arguments joined by spaces, then the exit status and
  // the output with its trailing CRLF removed.
  rec->respond = [](const platform::Command&) { return platform::RecordingRunner::failure(1, "Element not found.\r\n"); };
  auto s = n.addRoute(P("10.9.0.0/16"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "netsh interface ipv4 add route prefix=10.9.0.0/16 interface=Merivane Net metric=5 store=active: exit "
            "status 1: Element not found.");

  // The bool picks add or del, and -4 or -6 follows the prefix family.
  EXPECT_EQ(ipBlackholeArgs(true, P("::/1")),
            (V{"-6", "route", "add", "blackhole", "::/1", "metric", "5", "proto", "109"}));
  EXPECT_EQ(ipRouteArgs(false, P("0.0.0.0/1"), "mv0"),
            (V{"-4", "route", "del", "0.0.0.0/1", "dev", "mv0", "metric", "5", "proto", "109"}));
}

}  // namespace
}  // namespace merivane::routes
