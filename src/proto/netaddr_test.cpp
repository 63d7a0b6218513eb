/*
 * Table-driven tests for the address types. They check that text parses to its canonical form and
 * parses back to the same value, that mapped IPv4 stays apart from plain IPv4, the class
 * predicates, stepping and ordering, prefix masking, containment and overlap, and address:port
 * parsing. Each failing case also checks the exact quoted error message.
 */
#include "proto/netaddr.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace merivane::proto {
namespace {

TEST(IPAddr, ParseAndFormat) {
  struct Case {
    std::string_view text;
    std::string_view want;  // canonical form; empty: parse fails
    int bits;
  };
  // The failing rows cover leading zeros, wrong part counts, out-of-range parts, trailing space,
  // empty text, a zone suffix, nine groups and a name.
  const Case cases[] = {
      {"1.2.3.4", "1.2.3.4", 32},
      {"255.255.255.255", "255.255.255.255", 32},
      {"0.0.0.0", "0.0.0.0", 32},
      {"::", "::", 128},
      {"::1", "::1", 128},
      {"FD00:0:0:0:0:0:0:1", "fd00::1", 128},
      {"fd3e:a9c3:5ca0:0:0:0:6440:5", "fd3e:a9c3:5ca0::6440:5", 128},
      {"1:0:0:1:0:0:0:1", "1:0:0:1::1", 128},   // the longer zero run
      {"1:0:0:1:0:0:1:1", "1::1:0:0:1:1", 128},  // the first on a tie
      {"1:0:1:1:1:1:1:1", "1:0:1:1:1:1:1:1", 128},  // a single zero stays
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4", 128},
      {"::ffff:0102:0304", "::ffff:1.2.3.4", 128},
      {"01.2.3.4", "", 0},
      {"1.2.3", "", 0},
      {"1.2.3.4.5", "", 0},
      {"256.1.1.1", "", 0},
      {"1.2.3.4 ", "", 0},
      {"1..3.4", "", 0},
      {"", "", 0},
      {"fe80::1%eth0", "", 0},
      {"1:2:3:4:5:6:7:8:9", "", 0},
      {"host", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = parseIPAddr(c.text);
    if (c.want.empty()) {
      ASSERT_FALSE(a);
      EXPECT_EQ(a.error().message(), "invalid IP address \"" + std::string(c.text) + "\"");
      continue;
    }
    ASSERT_TRUE(a);
    EXPECT_EQ(a->string(), c.want);
    EXPECT_EQ(a->bitLen(), c.bits);
    // Reparsing the printed form must give back an equal value, so formatting loses nothing.
    auto again = parseIPAddr(a->string());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *a);
  }
  EXPECT_EQ(IPAddr().string(), "invalid IP");
}

TEST(IPAddr, MappedIPv4StaysApartUntilUnmapped) {
  auto mapped = *parseIPAddr("::ffff:10.0.0.1");
  auto plain = *parseIPAddr("10.0.0.1");
  EXPECT_TRUE(mapped.is6());
  EXPECT_TRUE(mapped.is4In6());
  // The mapped and plain forms differ by family even though their IPv4 bytes match.
  EXPECT_NE(mapped, plain);
  EXPECT_EQ(mapped.unmap(), plain);
  EXPECT_TRUE(mapped.unmap().is4());
  EXPECT_EQ(plain.unmap(), plain);
  // as16 maps plain IPv4 to the same sixteen bytes the mapped form already holds.
  EXPECT_EQ(plain.as16(), mapped.as16());
  EXPECT_FALSE(IPPrefix(plain, 8).contains(mapped));
  EXPECT_TRUE(IPPrefix(plain, 8).contains(mapped.unmap()));
  // The set holds two elements, because unmap() equals plain and hashes the same way, while mapped
  // is distinct.
  std::unordered_set<IPAddr> set{mapped, plain, mapped.unmap()};
  EXPECT_EQ(set.size(), 2u);
}

TEST(IPAddr, Classes) {
  struct Case {
    std::string_view text;
    bool unspecified, loopback, multicast, linkLocal, priv;
  };
  const Case cases[] = {
      {"0.0.0.0", true, false, false, false, false},
      {"127.8.0.1", false, true, false, false, false},
      {"224.0.0.251", false, false, true, false, false},
      {"169.254.1.1", false, false, false, true, false},
      {"172.31.0.1", false, false, false, false, true},
      {"172.32.0.1", false, false, false, false, false},
      {"::", true, false, false, false, false},
      {"::1", false, true, false, false, false},
      {"ff02::1", false, false, true, false, false},
      {"fe80::1", false, false, false, true, false},
      {"fd00::1", false, false, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = *parseIPAddr(c.text);
    EXPECT_EQ(a.isUnspecified(), c.unspecified);
    EXPECT_EQ(a.isLoopback(), c.loopback);
    EXPECT_EQ(a.isMulticast(), c.multicast);
    EXPECT_EQ(a.isLinkLocalUnicast(), c.linkLocal);
    EXPECT_EQ(a.isPrivate(), c.priv);
  }
}

TEST(IPAddr, NextPrevAndOrder) {
  EXPECT_EQ(parseIPAddr("10.0.0.255")->next(), *parseIPAddr("10.0.1.0"));
  EXPECT_EQ(parseIPAddr("10.0.1.0")->prev(), *parseIPAddr("10.0.0.255"));
  EXPECT_FALSE(parseIPAddr("255.255.255.255")->next().isValid());
  EXPECT_FALSE(parseIPAddr("0.0.0.0")->prev().isValid());
  // "::ffff" is ordinary IPv6, not mapped. Its last two bytes wrap and carry into byte 13.
  EXPECT_EQ(parseIPAddr("::ffff")->next(), *parseIPAddr("::1:0"));
  // Any IPv4 address sorts before any IPv6 address.
  EXPECT_LT(*parseIPAddr("255.255.255.255"), *parseIPAddr("::"));
  EXPECT_LT(*parseIPAddr("1.2.3.4"), *parseIPAddr("1.2.3.5"));
}

TEST(IPPrefix, ParseContainsAndMask) {
  auto p = parseIPPrefix("10.64.1.2/10");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->string(), "10.64.1.2/10");
  EXPECT_EQ(p->masked().string(), "10.64.0.0/10");
  EXPECT_EQ(p->last().string(), "10.127.255.255");
  EXPECT_TRUE(p->contains(*parseIPAddr("10.127.255.255")));
  EXPECT_FALSE(p->contains(*parseIPAddr("10.128.0.0")));
  EXPECT_TRUE(parseIPPrefix("0.0.0.0/0")->contains(*parseIPAddr("8.8.8.8")));
  // A prefix never contains an address of the other family, even at /0.
  EXPECT_FALSE(parseIPPrefix("0.0.0.0/0")->contains(*parseIPAddr("::1")));

  auto p6 = parseIPPrefix("fd3e:a9c3:5ca0::/64");
  ASSERT_TRUE(p6);
  EXPECT_EQ(p6->last().string(), "fd3e:a9c3:5ca0:0:ffff:ffff:ffff:ffff");
  EXPECT_TRUE(p6->contains(*parseIPAddr("fd3e:a9c3:5ca0::6440:5")));
  EXPECT_FALSE(p6->contains(*parseIPAddr("fd3e:a9c3:5ca1::1")));
  // A /80 inside the /64 overlaps it, and a different /64 does not.
  EXPECT_TRUE(p6->overlaps(*parseIPPrefix("fd3e:a9c3:5ca0:0:1::/80")));
  EXPECT_FALSE(p6->overlaps(*parseIPPrefix("fd3e:a9c3:5ca1::/64")));
  EXPECT_TRUE(parseIPPrefix("1.2.3.4/32")->isSingleIP());

  // The failures, in order: no slash, a length over 32, an empty length, a sign, a leading zero, a
  // bad address, a length over 128, and two slashes.
  for (std::string_view bad : {"10.0.0.0", "10.0.0.0/33", "10.0.0.0/", "10.0.0.0/-1",
                               "10.0.0.0/08", "x/8", "::/129", "10.0.0.0/8/8"}) {
    SCOPED_TRACE(bad);
    auto r = parseIPPrefix(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid prefix \"" + std::string(bad) + "\"");
  }
}

TEST(IPPort, ParseAndFormat) {
  struct Case {
    std::string_view text;
    std::string_view want;  // empty: fails
  };
  const Case cases[] = {
      {"1.2.3.4:41641", "1.2.3.4:41641"},
      {"[fd00::1]:0", "[fd00::1]:0"},
      {"[::ffff:1.2.3.4]:80", "[::ffff:1.2.3.4]:80"},
      {"1.2.3.4:65536", ""},
      {"1.2.3.4", ""},
      {"fd00::1:80", ""},
      {"[1.2.3.4]:80", ""},
      {"1.2.3.4:", ""},
      {"1.2.3.4:+8", ""},
      {"host:80", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = parseIPPort(c.text);
    if (c.want.empty()) {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().message(), "invalid address:port \"" + std::string(c.text) + "\"");
    } else {
      ASSERT_TRUE(p) << p.error().message();
      EXPECT_EQ(p->string(), c.want);
    }
  }
}

}  // namespace
}  // namespace merivane::proto
