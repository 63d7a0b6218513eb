/*
 * Checks packetFilter and its helpers with raw IPv4 and IPv6 packets that upper, pkt4, pkt6, chain
 * and icmpMsg build byte by byte. FilterFixture gives the filter a clock that returns the
 * fixture's t and a log function that appends to lines, so a test moves time by adding to t and
 * reads log output from lines. Most tests install rules with set, record this device's flows with
 * outbound, then call allowInbound once per case through expectCases. touch, expire and dropped
 * are called only where a test needs a refreshed, aged or counted flow. Parsing, the IPv6
 * extension-header walk, isInternet, coversDst and filterSummary are checked directly.
 */
#include "agent/filter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "proto/mesh.h"

namespace merivane::agent {
namespace {

using proto::IPAddr;
using proto::IPPrefix;
using namespace std::chrono_literals;

// Every literal passed here is written as a valid address, so the parse result is dereferenced
// without a check.
IPAddr ip(std::string_view s) { return *proto::parseIPAddr(s); }

// This device's IPv4 mesh address, given to the filter as self; kA and kB are two peers.
const IPAddr kSelf = ip("100.64.0.1");
const IPAddr kA = ip("100.64.0.2");
const IPAddr kB = ip("100.64.0.3");
const IPPrefix kMesh6 = *proto::parseIPPrefix("fd11:2233:4455::/64");
// kSelf6 and kA6 lie inside kMesh6, and the IPv6 test expects parse to report them as kSelf and
// kA.
const IPAddr kSelf6 = ip("fd11:2233:4455::6440:1");
const IPAddr kA6 = ip("fd11:2233:4455::6440:2");

// Copies the address's 4 or 16 raw bytes (byteLen) to offset at; p must already be long enough.
void putAddr(std::vector<uint8_t>& p, size_t at, const IPAddr& a) {
  std::copy(a.bytes(), a.bytes() + a.byteLen(), p.begin() + at);
}

// The upper-layer header: ports for TCP/UDP, an echo request with the
// identifier for ICMP, nothing else for other protocols.
std::vector<uint8_t> upper(uint8_t proto, uint16_t sport, uint16_t dport) {
  // TCP gets a 20-byte header and UDP an 8-byte one, but only the big-endian ports in bytes 0–3
  // are set; sport 40000 (0x9C40), for example, gives h[0]=0x9C, h[1]=0x40.
  if (proto == kProtoTCP || proto == kProtoUDP) {
    std::vector<uint8_t> h(proto == kProtoTCP ? 20 : 8);
    h[0] = sport >> 8, h[1] = sport & 0xFF, h[2] = dport >> 8, h[3] = dport & 0xFF;
    return h;
  }
  // An 8-byte header with type 8 and code 0, the identifier big-endian in bytes 4–5 and sequence
  // number 1.
  if (proto == kProtoICMP || proto == kProtoICMPv6) {
    return {8, 0, 0, 0, uint8_t(sport >> 8), uint8_t(sport), 0, 1};
  }
  // Other protocols get four zero bytes, so the parser has no ports to read.
  return {0, 0, 0, 0};
}

// Builds a 20-byte IPv4 header without options; total length and checksum stay zero.
std::vector<uint8_t> pkt4(uint8_t proto, IPAddr src, IPAddr dst, uint16_t sport = 0, uint16_t dport = 0,
                          uint16_t fragOffset = 0) {
  std::vector<uint8_t> p(20);
  // Version 4 in the high nibble and a header length of 5 32-bit words (20 bytes) in the low one.
  p[0] = 0x45;
  // Flags and fragment offset share bytes 6–7: the low 13 bits are the offset and 0x2000 is the
  // more-fragments flag, so 0x2001 is a later fragment and 0x2000 a first one.
  p[6] = fragOffset >> 8, p[7] = fragOffset & 0xFF;
  p[8] = 64;
  p[9] = proto;
  putAddr(p, 12, src);
  putAddr(p, 16, dst);
  // Only a packet with fragment offset 0 carries the upper header; fragOffset 185 instead gets 16
  // zero bytes and no ports, which the parser reports as a later fragment.
  if ((fragOffset & 0x1FFF) == 0) {
    auto u = upper(proto, sport, dport);
    p.insert(p.end(), u.begin(), u.end());
  } else {
    p.resize(p.size() + 16);  // payload bytes of a later fragment
  }
  return p;
}

// Builds a 40-byte IPv6 header: version 6 in byte 0, next header in byte 6, hop limit in byte 7,
// source at 8 and destination at 24. The payload length stays zero and no extension headers are
// added.
std::vector<uint8_t> pkt6(uint8_t proto, IPAddr src, IPAddr dst, uint16_t sport = 0, uint16_t dport = 0) {
  std::vector<uint8_t> p(40);
  p[0] = 0x60;
  p[6] = proto;
  p[7] = 64;
  putAddr(p, 8, src);
  putAddr(p, 24, dst);
  auto u = upper(proto, sport, dport);
  p.insert(p.end(), u.begin(), u.end());
  return p;
}

// Port ranges are {protocol text, first, last}; the tests expect an empty protocol text to admit
// both TCP and UDP.
proto::FilterRule rule(std::vector<std::string> srcs, std::vector<proto::PortRange> ports,
                       std::vector<std::string> dsts = {}) {
  return proto::FilterRule{std::move(srcs), std::move(ports), std::move(dsts)};
}

// t starts at a fixed Unix second and changes only when a test adds to it, so idle times and log
// intervals come out exact.
struct FilterFixture : ::testing::Test {
  std::chrono::system_clock::time_point t = std::chrono::system_clock::time_point(1'700'000'000s);
  std::vector<std::string> lines;
  packetFilter f{base::Logf([this](std::string_view l) { lines.emplace_back(l); }), kSelf, kMesh6, kSelf6,
                 [this] { return t; }};

  // An empty rule list is not the same as std::nullopt: the first refuses every new inbound
  // connection, the second opens the filter.
  void set(std::vector<proto::FilterRule> rules) { f.Set(proto::PacketFilter{std::move(rules)}); }
};

struct InCase {
  std::string name;
  std::vector<uint8_t> pkt;
  bool allowed;
};

// allowInbound records the flow of a packet it allows (RuleForThisDevice depends on this), so an
// earlier case can change the outcome of a later one.
void expectCases(packetFilter& f, const std::vector<InCase>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(f.allowInbound(c.pkt), c.allowed) << c.name;
  }
}

// Even the open filter refuses a packet whose source is this device's own IPv4 or IPv6 address,
// and a packet too short for an IPv4 header.
TEST_F(FilterFixture, OpenAllowsEverythingButOwnSource) {
  expectCases(f, {
                     {"tcp from unknown", pkt4(kProtoTCP, ip("198.51.100.7"), kSelf, 1234, 9999), true},
                     {"udp to a subnet", pkt4(kProtoUDP, kA, ip("192.168.9.9"), 1, 2), true},
                     {"other protocol", pkt4(47, kA, kSelf), true},
                     {"spoofed own source", pkt4(kProtoTCP, kSelf, kSelf, 1, 22), false},
                     {"spoofed own IPv6 source", pkt6(kProtoTCP, kSelf6, kSelf6, 1, 22), false},
                     {"truncated", std::vector<uint8_t>(19, 0x45), false},
                 });
  set({});
  f.Set(std::nullopt);  // a map without rules opens it again
  EXPECT_TRUE(f.allowInbound(pkt4(kProtoTCP, kB, kSelf, 1, 2)));
}

// With rules present but none matching, only replies that fit a flow this device opened get
// through. The protocol, both addresses and both ports must all match.
TEST_F(FilterFixture, EmptyAllowListPassesOnlyAnswersToOwnFlows) {
  set({});
  f.outbound(pkt4(kProtoUDP, kSelf, kA, 5000, 53));
  f.outbound(pkt4(kProtoICMP, kSelf, kA, 77));
  f.outbound(pkt6(kProtoICMPv6, kSelf6, kA6, 78));
  // Set after the outbound calls so that the reply from kA6 counts as coming from a known peer and
  // is not refused as an unknown mesh source.
  f.SetKnown6(std::vector<IPAddr>{kA6});
  expectCases(f, {
                     {"udp answer", pkt4(kProtoUDP, kA, kSelf, 53, 5000), true},
                     {"udp other local port", pkt4(kProtoUDP, kA, kSelf, 53, 5001), false},
                     {"udp other remote port", pkt4(kProtoUDP, kA, kSelf, 54, 5000), false},
                     {"tcp same ports", pkt4(kProtoTCP, kA, kSelf, 53, 5000), false},
                     {"udp from another device", pkt4(kProtoUDP, kB, kSelf, 53, 5000), false},
                     {"echo reply", pkt4(kProtoICMP, kA, kSelf, 77), true},
                     {"echo reply other id", pkt4(kProtoICMP, kA, kSelf, 76), false},
                     {"icmpv6 echo reply", pkt6(kProtoICMPv6, kA6, kSelf6, 78), true},
                     {"new tcp", pkt4(kProtoTCP, kA, kSelf, 40000, 22), false},
                 });
}

TEST_F(FilterFixture, RuleForThisDevice) {
  set({rule({"100.64.0.2", "not-an-ip"}, {{"", 22, 22}})});
  expectCases(f, {
                     {"tcp 22", pkt4(kProtoTCP, kA, kSelf, 40000, 22), true},
                     {"udp 22", pkt4(kProtoUDP, kA, kSelf, 40000, 22), true},
                     {"icmp echo", pkt4(kProtoICMP, kA, kSelf, 5), true},
                     {"tcp 23", pkt4(kProtoTCP, kA, kSelf, 40000, 23), false},
                     {"to a subnet behind", pkt4(kProtoTCP, kA, ip("192.168.1.5"), 40000, 22), false},
                     {"icmp to a subnet behind", pkt4(kProtoICMP, kA, ip("192.168.1.5"), 5), false},
                     {"other source", pkt4(kProtoTCP, kB, kSelf, 40000, 22), false},
                     {"other source icmp", pkt4(kProtoICMP, kB, kSelf, 5), false},
                     {"gre", pkt4(47, kA, kSelf), false},
                     {"later fragment from allowed source", pkt4(kProtoTCP, kA, kSelf, 0, 0, 185), true},
                     {"later fragment from unknown source", pkt4(kProtoTCP, kB, kSelf, 0, 0, 185), false},
                 });
  // The allowed connection recorded its flow: the next packet passes
  // without a rule, even after the rules are gone.
  set({});
  // This passes without any rule because the allowInbound call for the "tcp 22" case recorded the
  // flow; source port 40001 was never seen, so that packet is refused.
  EXPECT_TRUE(f.allowInbound(pkt4(kProtoTCP, kA, kSelf, 40000, 22)));
  EXPECT_FALSE(f.allowInbound(pkt4(kProtoTCP, kA, kSelf, 40001, 22)));
}

TEST_F(FilterFixture, RulesWithDestinations) {
  set({
      rule({"100.64.0.2"}, {{"", 22, 22}}, {"192.168.1.0/24"}),
      rule({"100.64.0.2", "100.64.0.3"}, {{"", 1, 65535}}, {"bogus/99"}),  // ignored entirely
      rule({"100.64.0.3"}, {{"udp", 53, 53}, {"tcp", 443, 443}}, {"internet", "10.9.0.0/16"}),
      rule({"100.64.0.3"}, {{"sctp", 1, 65535}}),
  });
  // In these cases ICMP passes whenever some rule covers both its source and destination, whatever
  // the rule's ports or protocol text; kB's echo to this device passes only through the sctp rule.
  expectCases(f, {
                     {"into the subnet", pkt4(kProtoTCP, kA, ip("192.168.1.5"), 40000, 22), true},
                     {"icmp into the subnet", pkt4(kProtoICMP, kA, ip("192.168.1.5"), 9), true},
                     {"subnet rule does not reach this device", pkt4(kProtoTCP, kA, kSelf, 40000, 22), false},
                     {"icmp to this device", pkt4(kProtoICMP, kA, kSelf, 9), false},
                     {"outside the subnet", pkt4(kProtoTCP, kA, ip("192.168.2.5"), 40000, 22), false},
                     {"invalid-only rule gives nothing", pkt4(kProtoTCP, kA, kSelf, 40000, 80), false},
                     {"udp 53 to the internet", pkt4(kProtoUDP, kB, ip("8.8.8.8"), 40000, 53), true},
                     {"tcp 53 not in a udp range", pkt4(kProtoTCP, kB, ip("8.8.8.8"), 40000, 53), false},
                     {"tcp 443 to the listed prefix", pkt4(kProtoTCP, kB, ip("10.9.1.1"), 40000, 443), true},
                     {"internet does not cover private", pkt4(kProtoTCP, kB, ip("10.1.2.3"), 40000, 443), false},
                     {"unknown proto text matches nothing", pkt4(kProtoTCP, kB, kSelf, 40000, 80), false},
                     {"rule without destinations: icmp", pkt4(kProtoICMP, kB, kSelf, 9), true},
                 });
}

TEST(CompiledRule, CoversDst) {
  compiledRule internet{.srcs = {}, .ports = {}, .dsts = {}, .internet = true};
  compiledRule none;
  compiledRule subnet{.srcs = {}, .ports = {}, .dsts = {*proto::parseIPPrefix("100.64.0.0/10")}, .internet = false};
  struct {
    const compiledRule& r;
    const char* dst;
    bool want;
  } cases[] = {
      {internet, "8.8.8.8", true},      {internet, "10.1.2.3", false},   {internet, "100.64.0.5", false},
      {internet, "224.0.0.1", false},   {internet, "fd00::1", false},    {internet, "2001:db8::1", true},
      {internet, "100.64.0.1", false},  {none, "100.64.0.1", true},      {none, "100.64.0.2", false},
      {subnet, "100.64.0.2", true},     {subnet, "100.64.0.1", false},   {none, "8.8.8.8", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.r.coversDst(ip(c.dst), kSelf), c.want) << c.dst;
  }
}

TEST(IsInternet, Table) {
  struct {
    const char* a;
    bool want;
  } cases[] = {
      {"8.8.8.8", true},        {"1.1.1.1", true},          {"0.1.2.3", false},    {"10.0.0.1", false},
      {"100.63.255.255", true}, {"100.64.0.0", false},      {"100.127.255.255", false}, {"100.128.0.0", true},
      {"127.0.0.1", false},     {"169.254.1.1", false},     {"172.15.0.1", true},  {"172.16.0.1", false},
      {"172.31.255.255", false}, {"172.32.0.1", true},      {"192.168.0.1", false}, {"223.255.255.255", true},
      {"224.0.0.1", false},     {"255.255.255.255", false}, {"2001:db8::1", true}, {"3fff::1", true},
      {"4000::1", false},       {"fd00::1", false},         {"::1", false},        {"::ffff:8.8.8.8", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isInternet(ip(c.a)), c.want) << c.a;
  }
  EXPECT_FALSE(isInternet(IPAddr()));
}

// Both flows are recorded at time 0. The idle limits are 120 s for UDP and 1800 s for TCP, and a
// flow at exactly its limit is kept.
TEST_F(FilterFixture, FlowsExpireAfterIdleTime) {
  set({});
  f.outbound(pkt4(kProtoUDP, kSelf, kA, 5000, 53));
  f.outbound(pkt4(kProtoTCP, kSelf, kA, 5001, 443));
  auto udpAnswer = pkt4(kProtoUDP, kA, kSelf, 53, 5000);
  auto tcpAnswer = pkt4(kProtoTCP, kA, kSelf, 443, 5001);

  t += 100s;
  ASSERT_TRUE(f.allowInbound(udpAnswer));
  f.touch(udpAnswer);  // last packet now at +100 s
  // The UDP flow was last refreshed at +100 s, so at +210 s it has been idle 110 s and survives
  // expire; at +221 s it has been idle 121 s and is removed.
  t += 110s;
  f.expire();
  EXPECT_TRUE(f.allowInbound(udpAnswer)) << "idle 110 s";
  t += 11s;
  f.expire();
  EXPECT_FALSE(f.allowInbound(udpAnswer)) << "idle 121 s";
  EXPECT_TRUE(f.allowInbound(tcpAnswer)) << "tcp idle 221 s";

  // If the earlier allowInbound calls had refreshed the TCP flow, it would still be alive at +1801
  // s; its removal shows only touch moves a flow's last-packet time.
  t += 1579s;
  f.expire();
  EXPECT_TRUE(f.allowInbound(tcpAnswer)) << "tcp idle 1800 s";
  t += 1s;
  f.expire();
  EXPECT_FALSE(f.allowInbound(tcpAnswer));
  EXPECT_EQ(f.flowCount(), 0u);
}

// SetKnown6 skips the empty, non-address and IPv4 texts and keeps only kA6.
TEST_F(FilterFixture, IPv6MeshSourcesMustBelongToAPeer) {
  f.SetKnown6(std::vector<std::string>{kA6.string(), "", "garbage", "100.64.0.9"});
  auto stranger = ip("fd11:2233:4455::6440:99");
  // Open mode lets a peer's IPv6 traffic through but never an unknown mesh source.
  EXPECT_TRUE(f.allowInbound(pkt6(kProtoTCP, kA6, kSelf6, 1, 22)));
  EXPECT_FALSE(f.allowInbound(pkt6(kProtoTCP, stranger, kSelf6, 1, 22)));
  // This source lies outside kMesh6, so it needs no known-peer entry in open mode.
  EXPECT_TRUE(f.allowInbound(pkt6(kProtoTCP, ip("2001:db8::5"), kSelf6, 1, 22)));

  // Rules in IPv4 mesh addresses apply to IPv6 mesh traffic.
  set({rule({kA.string()}, {{"tcp", 22, 22}})});
  expectCases(f, {
                     {"peer via IPv6 to 22", pkt6(kProtoTCP, kA6, kSelf6, 1, 22), true},
                     {"peer via IPv6 to 23", pkt6(kProtoTCP, kA6, kSelf6, 1, 23), false},
                     {"peer icmpv6", pkt6(kProtoICMPv6, kA6, kSelf6, 3), true},
                     {"unknown mesh source", pkt6(kProtoTCP, stranger, kSelf6, 1, 22), false},
                 });
  // parse turns mesh IPv6 addresses into the peers' IPv4 mesh addresses, which is how an IPv4-only
  // rule can match kA6.
  auto p = f.parse(pkt6(kProtoTCP, kA6, kSelf6, 1, 22));
  EXPECT_TRUE(p.ok);
  EXPECT_EQ(p.src, kA);
  EXPECT_EQ(p.dst, kSelf);
  // With kA6 no longer known, its packets are refused even though the rule still names kA.
  f.SetKnown6(std::vector<IPAddr>{});
  EXPECT_FALSE(f.allowInbound(pkt6(kProtoTCP, kA6, kSelf6, 2, 22))) << "peer left the map";
}

// t never moves during the loop, so only the first refusal is logged, and it reports 1 blocked.
// Dropped counts calls to dropped, not refusals by allowInbound.
TEST_F(FilterFixture, ManyRefusalsLogOnce) {
  set({});
  auto p = pkt4(kProtoTCP, kA, kSelf, 40000, 23);
  for (int i = 0; i < 1000; ++i) {
    ASSERT_FALSE(f.allowInbound(p));
    f.dropped(p);
  }
  EXPECT_EQ(f.Dropped.load(), 1000u);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "access: blocked tcp 100.64.0.2 \u2192 100.64.0.1:23 (no access rule allows it; 1 blocked so far)");
  // Nine seconds after the first line nothing is logged; at ten seconds a line appears with the
  // running total 1002. Protocol 47 has no name, so the protocol field is empty and the port shows
  // as 0.
  t += 9s;
  f.dropped(pkt4(kProtoICMP, kB, kSelf, 1));
  EXPECT_EQ(lines.size(), 1u);
  t += 1s;
  f.dropped(pkt4(47, kB, kSelf));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "access: blocked  100.64.0.3 \u2192 100.64.0.1:0 (no access rule allows it; 1002 blocked so far)");
}

TEST_F(FilterFixture, ParseIPv4) {
  // Replaces the version/IHL byte while keeping version 4; the version-5 case passes 0x15, which
  // gives 0x55.
  auto withIHL = [](std::vector<uint8_t> p, uint8_t ihl) {
    p[0] = 0x40 | ihl;
    return p;
  };
  auto cut = [](std::vector<uint8_t> p, size_t n) {
    p.resize(n);
    return p;
  };
  struct {
    std::string name;
    std::vector<uint8_t> pkt;
    bool ok;
    uint8_t proto;
    uint16_t sport, dport;
  } cases[] = {
      {"tcp", pkt4(kProtoTCP, kA, kSelf, 1000, 22), true, kProtoTCP, 1000, 22},
      {"udp ports only", cut(pkt4(kProtoUDP, kA, kSelf, 1000, 53), 24), true, kProtoUDP, 1000, 53},
      {"udp short ports", cut(pkt4(kProtoUDP, kA, kSelf, 1000, 53), 23), false, kProtoUDP, 0, 0},
      {"icmp echo id", pkt4(kProtoICMP, kA, kSelf, 4242), true, kProtoICMP, 4242, 0},
      {"icmp short", cut(pkt4(kProtoICMP, kA, kSelf, 4242), 25), false, kProtoICMP, 0, 0},
      {"other protocol", pkt4(50, kA, kSelf), true, 50, 0, 0},
      {"later fragment", pkt4(kProtoUDP, kA, kSelf, 0, 0, 0x2001), true, kProtoUDP, 0, 0},
      {"more-fragments flag only is a first fragment", pkt4(kProtoUDP, kA, kSelf, 7, 8, 0x2000), true,
       kProtoUDP, 7, 8},
      {"ihl 4", withIHL(pkt4(kProtoTCP, kA, kSelf, 1, 2), 4), false, 0, 0, 0},
      {"ihl past the end", withIHL(cut(pkt4(kProtoTCP, kA, kSelf, 1, 2), 22), 6), false, 0, 0, 0},
      {"ihl 6 moves the ports", withIHL(pkt4(kProtoTCP, kA, kSelf, 0x0102, 0x0304), 6), true, kProtoTCP, 0, 0},
      {"19 bytes", cut(pkt4(kProtoTCP, kA, kSelf, 1, 2), 19), false, 0, 0, 0},
      {"version 5", withIHL(pkt4(kProtoTCP, kA, kSelf, 1, 2), 5 | 0x10), false, 0, 0, 0},
      {"empty", {}, false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    auto p = f.parse(c.pkt);
    EXPECT_EQ(p.ok, c.ok) << c.name;
    if (!c.ok) continue;
    // Only the case named "later fragment" is expected to have fragment set.
    EXPECT_EQ(p.fragment, c.name == "later fragment") << c.name;
    EXPECT_EQ(p.proto, c.proto) << c.name;
    EXPECT_EQ(p.sport, c.sport) << c.name;
    EXPECT_EQ(p.dport, c.dport) << c.name;
    EXPECT_EQ(p.src, kA) << c.name;
    EXPECT_EQ(p.dst, kSelf) << c.name;
  }
}

// An IPv6 packet whose header chain is the given extension headers (each a
// type and its total length in bytes; fragment headers take the offset in
// place of a length) followed by TCP ports 1 → 2.
std::vector<uint8_t> chain(std::vector<std::pair<uint8_t, uint16_t>> exts, size_t cutTo = 0) {
  std::vector<uint8_t> p(40);
  p[0] = 0x60;
  auto src = ip("2001:db8::1"), dst = ip("2001:db8::2");
  putAddr(p, 8, src);
  putAddr(p, 24, dst);
  size_t prevNext = 6;
  for (auto [type, len] : exts) {
    p[prevNext] = type;
    size_t at = p.size();
    if (type == 44) {
      p.resize(at + 8);
      // A fragment header is always 8 bytes; the offset, in 8-byte units, goes shifted left 3 into
      // bytes 2–3, so offset 3 writes 0x00, 0x18.
      p[at + 2] = static_cast<uint8_t>((len << 3) >> 8);
      p[at + 3] = static_cast<uint8_t>(len << 3);
    } else {
      p.resize(at + len);
      // Other extension headers give their length in 8-byte units, not counting the first 8, so 24
      // bytes is written as 2.
      p[at + 1] = static_cast<uint8_t>(len / 8 - 1);
    }
    prevNext = at;
  }
  p[prevNext] = kProtoTCP;
  auto u = upper(kProtoTCP, 1, 2);
  p.insert(p.end(), u.begin(), u.end());
  if (cutTo) p.resize(cutTo);
  return p;
}

TEST(Ip6Upper, ExtensionHeaderWalk) {
  std::vector<std::pair<uint8_t, uint16_t>> nine(9, {60, 8});
  std::vector<std::pair<uint8_t, uint16_t>> ten(10, {60, 8});
  struct {
    std::string name;
    std::vector<uint8_t> pkt;
    bool ok;
    size_t offset;
    // Offsets add up from the 40-byte fixed header: hop-by-hop 8 gives 48, and routing 24 plus
    // destination options 16 gives 80. A second fragment header is refused, nine extension headers
    // (40 + 72) are accepted and ten are not. Cutting to 47 leaves the hop-by-hop header 1 byte
    // short.
    bool first;
  } cases[] = {
      {"no extension", chain({}), true, 40, true},
      {"hop-by-hop 8", chain({{0, 8}}), true, 48, true},
      {"routing 24 then dest opts 16", chain({{43, 24}, {60, 16}}), true, 80, true},
      {"first fragment", chain({{44, 0}}), true, 48, true},
      {"later fragment", chain({{0, 8}, {44, 3}}), true, 56, false},
      {"two fragment headers", chain({{44, 0}, {44, 0}}), false, 0, false},
      {"nine extension headers", chain(nine), true, 40 + 72, true},
      {"ten extension headers", chain(ten), false, 0, false},
      {"extension header cut short", chain({{0, 8}}, 47), false, 0, false},
      {"39 bytes", chain({}, 39), false, 0, false},
  };
  for (const auto& c : cases) {
    auto r = ip6Upper(c.pkt);
    EXPECT_EQ(r.ok, c.ok) << c.name;
    if (!c.ok) continue;
    EXPECT_EQ(r.next, kProtoTCP) << c.name;
    EXPECT_EQ(r.offset, c.offset) << c.name;
    EXPECT_EQ(r.firstFrag, c.first) << c.name;
  }
}

// 2001:db8::1 is outside kMesh6, so it stays an IPv6 source. Cutting the packet to 43 bytes leaves
// the TCP ports, at bytes 40–43, one byte short.
TEST_F(FilterFixture, ParseIPv6) {
  auto p = f.parse(chain({{0, 8}}));
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.proto, kProtoTCP);
  EXPECT_EQ(p.sport, 1);
  EXPECT_EQ(p.dport, 2);
  EXPECT_EQ(p.src, ip("2001:db8::1"));

  p = f.parse(chain({{44, 3}}));
  ASSERT_TRUE(p.ok) << "later fragment";
  EXPECT_EQ(p.sport, 0);
  EXPECT_EQ(p.dport, 0);

  EXPECT_FALSE(f.parse(chain({}, 43)).ok) << "ports cut short";
  // ICMPv6 is reported as ICMP with the echo identifier as sport. Cutting to 45 bytes ends inside
  // that identifier, at bytes 44–45.
  auto icmp = pkt6(kProtoICMPv6, ip("2001:db8::1"), kSelf6, 99);
  p = f.parse(icmp);
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.proto, kProtoICMP);
  EXPECT_EQ(p.sport, 99);
  EXPECT_EQ(p.dst, kSelf) << "mesh destination mapped to IPv4";
  icmp.resize(45);
  EXPECT_FALSE(f.parse(icmp).ok);
}

// An ICMP (v4) or ICMPv6 (v6) message of the given type from src to dst
// whose body after the 8-byte header is inner (for errors: the packet they
// are about, as much of it as the sender kept).
std::vector<uint8_t> icmpMsg(bool v6, uint8_t type, IPAddr src, IPAddr dst, std::vector<uint8_t> inner = {},
                             size_t keep = 28) {
  // The resize drops upper()'s bytes but keeps the outer header, whose protocol or next-header
  // field still says ICMP or ICMPv6.
  auto p = v6 ? pkt6(kProtoICMPv6, src, dst) : pkt4(kProtoICMP, src, dst);
  p.resize(v6 ? 40 : 20);
  std::vector<uint8_t> h{type, 0, 0, 0, 0, 0, 0x05, 0x00};  // "next-hop MTU" 1280 for v4 type 3
  p.insert(p.end(), h.begin(), h.end());
  // keep bounds the quoted packet: 28 is an IPv4 header plus 8 bytes, and the IPv6 cases pass 48
  // for 40 plus 8. With 22, only the quoted source port survives.
  inner.resize(std::min(inner.size(), keep));
  p.insert(p.end(), inner.begin(), inner.end());
  return p;
}

TEST_F(FilterFixture, IcmpErrorsPassOnlyForRecordedFlows) {
  const IPAddr web = ip("8.8.8.8"), router = ip("203.0.113.1"), web6 = ip("2001:db8::99");
  const IPAddr router6 = ip("2001:db8::1");
  // The peer may reach this device on TCP 443 only; this device talks to
  // a web server behind an exit node, over both IP versions.
  set({rule({kA.string()}, {{"tcp", 443, 443}})});
  f.SetKnown6(std::vector<IPAddr>{kA6});
  auto mine = pkt4(kProtoTCP, kSelf, web, 5001, 443);
  auto mine6 = pkt6(kProtoTCP, kSelf6, web6, 5002, 443);
  auto myPing = pkt4(kProtoICMP, kSelf, web, 77);
  f.outbound(mine);
  f.outbound(mine6);
  f.outbound(myPing);
  auto notMine = pkt4(kProtoUDP, kSelf, ip("100.64.0.9"), 7777, 53);  // never sent
  // Same ports and destination as mine, but the source is kB, so no flow recorded by this device
  // matches it.
  auto bounced = pkt4(kProtoTCP, kB, web, 5001, 443);                // sent by another device
  const std::vector<InCase> cases = {
      {"fragmentation needed for a flow", icmpMsg(false, 3, router, kSelf, mine), true},
      {"time exceeded for a flow", icmpMsg(false, 11, router, kSelf, mine), true},
      {"unreachable for a ping", icmpMsg(false, 3, router, kSelf, myPing), true},
      {"packet too big for a flow", icmpMsg(true, 2, router6, kSelf6, mine6, 48), true},
      {"forged port unreachable", icmpMsg(false, 3, kA, kSelf, notMine), false},
      {"error about another device's packet", icmpMsg(false, 3, kA, kSelf, bounced), false},
      {"redirect", icmpMsg(false, 5, kA, kSelf, mine), false},
      {"icmpv6 redirect", icmpMsg(true, 137, kA6, kSelf6, mine6, 48), false},
      {"icmpv6 error for no flow", icmpMsg(true, 1, kA6, kSelf6, pkt6(kProtoUDP, kSelf6, web6, 1, 2), 48), false},
      {"v4 packet inside an icmpv6 error", icmpMsg(true, 2, router6, kSelf6, mine), false},
      {"embedded ports cut off", icmpMsg(false, 3, router, kSelf, mine, 22), false},
      {"no embedded packet", icmpMsg(false, 3, router, kSelf), false},
      {"echo from the peer still passes", pkt4(kProtoICMP, kA, kSelf, 5), true},
  };
  // ICMP errors are judged by the flow of the packet they quote: a redirect fails even when it
  // quotes a recorded flow, and an IPv4 packet inside an ICMPv6 error matches nothing.
  expectCases(f, cases);
  // The same without rules: errors still need their flow, redirects never pass.
  f.Set(std::nullopt);
  expectCases(f, cases);

  // Errors this device sends open no flow.
  size_t flows = f.flowCount();
  f.outbound(icmpMsg(false, 3, kSelf, kA, pkt4(kProtoUDP, kA, kSelf, 53, 9999)));
  EXPECT_EQ(f.flowCount(), flows);
}

// Set before the rule so that kA6 is a known peer; the IPv6 case then fails only on its port.
TEST_F(FilterFixture, PortZeroOnAFirstFragmentIsAPort) {
  f.SetKnown6(std::vector<IPAddr>{kA6});
  set({rule({kA.string()}, {{"", 22, 22}})});
  // A first fragment with destination port 0, even one with the more-fragments flag set, is judged
  // on port 0 against the 22-only rule. A later fragment from the same source passes on its source
  // alone.
  expectCases(f, {
                     {"tcp to port 0", pkt4(kProtoTCP, kA, kSelf, 40000, 0), false},
                     {"udp to port 0", pkt4(kProtoUDP, kA, kSelf, 40000, 0), false},
                     {"tcp to port 0 with more fragments", pkt4(kProtoTCP, kA, kSelf, 40000, 0, 0x2000), false},
                     {"later fragment", pkt4(kProtoTCP, kA, kSelf, 0, 0, 185), true},
                     {"ipv6 tcp to port 0", pkt6(kProtoTCP, kA6, kSelf6, 40000, 0), false},
                 });
  set({rule({kA.string()}, {{"tcp", 0, 0}})});
  EXPECT_TRUE(f.allowInbound(pkt4(kProtoTCP, kA, kSelf, 40000, 0))) << "a rule that names port 0";
}

// All flows here share one timestamp, so list order alone decides which flow is idle longest.
// After touch(1) the order from oldest is 2, 3, 4, 1; out(5) evicts 2 and out(6) evicts 3.
TEST_F(FilterFixture, FlowTableKeepsTheMostRecentlyUsedFlowsUpToItsCap) {
  packetFilter small{base::Logf([this](std::string_view l) { lines.emplace_back(l); }), kSelf, kMesh6, kSelf6,
                     [this] { return t; }, 4};
  small.Set(proto::PacketFilter{});
  auto out = [&](uint16_t port) { small.outbound(pkt4(kProtoUDP, kSelf, kA, port, 53)); };
  auto answer = [&](uint16_t port) { return pkt4(kProtoUDP, kA, kSelf, 53, port); };
  for (uint16_t p = 1; p <= 4; p++) out(p);
  // Flow 1 is used again, so flow 2 is now the one idle for longest.
  ASSERT_TRUE(small.allowInbound(answer(1)));
  small.touch(answer(1));
  out(5);
  out(6);
  EXPECT_EQ(small.flowCount(), 4u);
  EXPECT_EQ(small.Evicted.load(), 2u);
  for (auto [port, kept] : {std::pair{1, true}, {2, false}, {3, false}, {4, true}, {5, true}, {6, true}}) {
    EXPECT_EQ(small.allowInbound(answer(port)), kept) << "flow " << port;
  }
  // Both evictions happen in the same second, so only the first is logged. Ten seconds later
  // out(7) evicts one more flow, and the total reads 3.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "access: flow table full (4 flows): dropped the longest idle flows (1 so far)");
  t += 10s;
  out(7);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "access: flow table full (4 flows): dropped the longest idle flows (3 so far)");
  // Expiry keeps the list in step with the table.
  t += 121s;
  small.expire();
  EXPECT_EQ(small.flowCount(), 0u);
  for (uint16_t p = 10; p < 20; p++) out(p);
  EXPECT_EQ(small.flowCount(), 4u);
}

// Each i gives a new (sport, dport) pair: sport cycles through 1024–61023 and dport goes up every
// 60000. Each allowed inbound TCP packet and each outbound UDP packet opens a separate flow, with
// the protocol keeping the keys apart.
TEST_F(FilterFixture, APeerVaryingPortsCannotGrowTheTablePastTheCap) {
  set({rule({kA.string()}, {{"", 1, 65535}})});
  // Every new port pair is a new flow, in (allowed connections) and out
  // (this device's resets to closed ports).
  for (uint32_t i = 0; i < kMaxFlows + 30000; i++) {
    uint16_t sport = static_cast<uint16_t>(1024 + i % 60000), dport = static_cast<uint16_t>(1 + i / 60000);
    ASSERT_TRUE(f.allowInbound(pkt4(kProtoTCP, kA, kSelf, sport, dport)));
    f.outbound(pkt4(kProtoUDP, kSelf, kA, dport, sport));
  }
  // The 2 × 95536 = 191072 flows offered, less the 65536 that fit, give 125536 evictions. Because
  // t never moves, a single full-table line is logged.
  EXPECT_EQ(f.flowCount(), kMaxFlows);
  EXPECT_EQ(f.Evicted.load(), 2 * (kMaxFlows + 30000) - kMaxFlows);
  EXPECT_EQ(lines.size(), 1u);
}

// A missing filter and an empty rule list produce different summaries; the third case mixes a
// repeated source and an unparsable one.
TEST(FilterSummary, Texts) {
  EXPECT_EQ(filterSummary(std::nullopt),
            "no access rules; every device in the organization may connect to this one");
  EXPECT_EQ(filterSummary(proto::PacketFilter{}), "access rules allow no incoming connections to this device");
  proto::PacketFilter pf{{rule({"100.64.0.2", "100.64.0.3"}, {}), rule({"100.64.0.2", "bogus"}, {}, {"10.0.0.0/8"})}};
  EXPECT_EQ(filterSummary(pf), "access rules allow incoming connections from 3 device(s)");
}

}  // namespace
}  // namespace merivane::agent
