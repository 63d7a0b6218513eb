/*
 * Checks each netmap helper against hand-built peers and maps, comparing exact output strings. The
 * test for engine updates runs a table of cases against one fixed sent map. The other tests walk
 * one input through successive changes.
 */
#include "agent/netmap.h"

#include <gtest/gtest.h>

#include "proto/mesh.h"

namespace merivane::agent {
namespace {

// Every byte of the key is set to b, so key(1), key(2) and key(3) are distinct keys that sort in
// that order.
proto::Key key(uint8_t b) {
  proto::Key k;
  k.bytes.fill(b);
  return k;
}

// Builds a peer with only an address and routes set; everything else stays default.
proto::Peer peer(std::string address, std::vector<std::string> routes = {}) {
  proto::Peer p;
  p.address = std::move(address);
  p.routes = std::move(routes);
  return p;
}

TEST(AllowedIPs, AddressMeshIPv6RoutesAndExit) {
  const std::string net = "acme";
  auto a6 = proto::meshAddr6(net, proto::IPAddr::v4(100, 64, 0, 2));
  ASSERT_TRUE(a6);
  std::string mesh6 = proto::meshPrefix6(net)->string();
  auto p = peer("100.64.0.2", {"192.168.1.7/24", "0.0.0.0/0", "bad", "::ffff:10.0.0.0/104", mesh6,
                               "2001:db8::/32"});
  EXPECT_EQ(allowedIPs(false, net, p),
            (std::vector<std::string>{"100.64.0.2/32", a6->string() + "/128", "192.168.1.0/24", "2001:db8::/32"}));
  p.exit_ipv6 = true;
  // For an exit node the two default routes come last, and ::/0 appears only because exit_ipv6 was
  // set.
  auto ex = allowedIPs(true, net, p);
  ASSERT_GE(ex.size(), 2u);
  EXPECT_EQ(ex[ex.size() - 2], "0.0.0.0/0");
  EXPECT_EQ(ex.back(), "::/0");
  // An address that does not parse still gives its /32 line and nothing else.
  EXPECT_EQ(allowedIPs(false, net, peer("x")), std::vector<std::string>{"x/32"});
}

TEST(EngineUpdate, OnlyWhatChanged) {
  const auto a = key(1), b = key(2), c = key(3);
  std::map<proto::Key, std::string> sent = {{a, "100.64.0.2/32"}, {b, "100.64.0.3/32"}};
  struct Case {
    const char* name;
    std::map<proto::Key, std::vector<std::string>> want;
    std::string text;
    std::vector<proto::Key> removed;
  };
  const std::string ha = a.hex(), hb = b.hex(), hc = c.hex();
  // The cases cover three situations. An identical map gives empty text. A changed list gives
  // lines for b alone, in the order of its allowed IPs. One peer gone and one new puts b's removal
  // before c's lines, because removals come first.
  const Case cases[] = {
      {"identical map", {{a, {"100.64.0.2/32"}}, {b, {"100.64.0.3/32"}}}, "", {}},
      {"allowed IPs changed",
       {{a, {"100.64.0.2/32"}}, {b, {"100.64.0.3/32", "10.1.0.0/16"}}},
       "public_key=" + hb + "\nreplace_allowed_ips=true\nallowed_ip=100.64.0.3/32\nallowed_ip=10.1.0.0/16\n" +
           "endpoint=pk:" + hb + "\npersistent_keepalive_interval=25\n",
       {}},
      {"one gone, one new",
       {{a, {"100.64.0.2/32"}}, {c, {"100.64.0.4/32"}}},
       "public_key=" + hb + "\nremove=true\n" + "public_key=" + hc +
           "\nreplace_allowed_ips=true\nallowed_ip=100.64.0.4/32\nendpoint=pk:" + hc +
           "\npersistent_keepalive_interval=25\n",
       {b}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto u = engineUpdate(sent, tc.want);
    EXPECT_EQ(u.text, tc.text);
    EXPECT_EQ(u.removed, tc.removed);
  }
}

TEST(RelayInfra, ListTicketAndFallback) {
  proto::NetMap nm;
  nm.stun = "198.51.100.1:3478";
  nm.relay = "198.51.100.2:3340";
  // relays is empty, so the single relay is used. "00ff10" decodes byte by byte into three bytes.
  nm.relay_ticket = "00ff10";
  auto r = relayInfra(nm);
  EXPECT_EQ(r.relays, std::vector<std::string>{"198.51.100.2:3340"});
  EXPECT_EQ(r.ticket, (std::vector<uint8_t>{0x00, 0xff, 0x10}));
  nm.relays = {"198.51.100.3:3340", "198.51.100.4:3340"};
  // A non-empty relays list takes precedence over relay, and "zz" is not hex, so the ticket comes
  // out empty.
  nm.relay_ticket = "zz";
  r = relayInfra(nm);
  EXPECT_EQ(r.relays, nm.relays);
  EXPECT_TRUE(r.ticket.empty());
}

TEST(AccessNotice, Lines) {
  proto::Peer p;
  struct Case {
    std::string access;
    std::vector<std::string> reasons;
    std::string line;
  };
  // The quarantined line joins the reasons with "; ". Active with no reasons yields no line.
  const Case cases[] = {
      {"pending", {}, "agent: waiting for an administrator to approve this device"},
      {"quarantined", {"firewall off", "disk not encrypted"},
       "agent: QUARANTINED by your organization's security policy until these are fixed: firewall off; disk "
       "not encrypted (run `merivane scan`)"},
      {"active", {"firewall off"},
       "agent: security issues must be fixed soon or this device will be quarantined: firewall off"},
      {"active", {}, ""},
  };
  for (const auto& c : cases) {
    p.access = c.access;
    p.reasons = c.reasons;
    EXPECT_EQ(accessNotice(p).line, c.line) << c.access;
  }
  // The same access with different reasons must give a different key, so a change is noticed.
  p.access = "active";
  p.reasons = {"a"};
  auto k1 = accessNotice(p).key;
  p.reasons = {"b"};
  EXPECT_NE(accessNotice(p).key, k1);
}

TEST(PeerList, HostEqualsAddress) {
  proto::Peer a = peer("100.64.0.2"), b = peer("100.64.0.3");
  a.hostname = "laptop";
  b.hostname = "nas";
  // Peers keep their input order, separated by single spaces.
  EXPECT_EQ(peerList({a, b}), "laptop=100.64.0.2 nas=100.64.0.3");
}

}  // namespace
}  // namespace merivane::agent
