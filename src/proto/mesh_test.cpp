/*
 * Checks the mesh addressing functions against fixed expected strings: the /64 prefix derived from
 * a network name, the IPv6 address built from an IPv4 mesh address, the reverse extraction with
 * its rejections, and the resolver address chosen from an IPv4 prefix. Table-driven cases use
 * SCOPED_TRACE so a failure names its input.
 */
#include "proto/mesh.h"

#include <gtest/gtest.h>

namespace merivane::proto {
namespace {

// The result is dereferenced without a check, so every literal passed here must parse.
IPAddr ip(std::string_view s) { return *parseIPAddr(s); }

TEST(Mesh, Prefix6AndAddr6) {
  EXPECT_FALSE(meshPrefix6(""));
  EXPECT_FALSE(meshAddr6("", ip("100.64.0.5")));

  auto p = meshPrefix6("acme");
  ASSERT_TRUE(p);
  // These pinned strings change if the hash input or the prefix layout changes, which would move
  // every device's IPv6 address.
  EXPECT_EQ(p->string(), "fd3e:a9c3:5ca0::/64");
  EXPECT_EQ(meshPrefix6("Corp Network")->string(), "fdc3:107b:8202::/64");

  auto a = meshAddr6("acme", ip("100.64.0.5"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->string(), "fd3e:a9c3:5ca0::6440:5");
  // Only plain IPv4 has a counterpart.
  EXPECT_FALSE(meshAddr6("acme", ip("::ffff:100.64.0.5")));
  EXPECT_FALSE(meshAddr6("acme", ip("fd00::1")));
  // A default IPAddr is not plain IPv4 either, so it is rejected like the mapped and IPv6 inputs.
  EXPECT_FALSE(meshAddr6("acme", IPAddr()));
}

TEST(Mesh, Addr4) {
  auto p = meshPrefix6("acme");
  struct Case {
    std::string_view in;
    std::optional<IPPrefix> prefix;
    std::string_view want;
    bool ok;
  };
  // The two rejected IPv6 rows differ from the accepted one in a single group. The last row passes
  // a prefix that does hold the IPv4-mapped input, so it fails only for not being a true IPv6
  // address.
  const Case cases[] = {
      {"fd3e:a9c3:5ca0::6440:5", p, "100.64.0.5", true},
      {"fd3e:a9c3:5ca0::6440:5", std::nullopt, "fd3e:a9c3:5ca0::6440:5", false},
      {"fd3e:a9c3:5ca1::6440:5", p, "fd3e:a9c3:5ca1::6440:5", false},          // outside
      {"fd3e:a9c3:5ca0:0:0:1:6440:5", p, "fd3e:a9c3:5ca0::1:6440:5", false},   // bytes 8-11
      {"100.64.0.5", p, "100.64.0.5", false},
      {"::ffff:100.64.0.5", parseIPPrefix("::ffff:0:0/96").value(), "::ffff:100.64.0.5", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto [got, ok] = meshAddr4(c.prefix, ip(c.in));
    EXPECT_EQ(got.string(), c.want);
    EXPECT_EQ(ok, c.ok);
  }
}

TEST(Mesh, ResolverAddr) {
  struct Case {
    std::string_view prefix;
    std::string_view want;
  };
  const Case cases[] = {
      {"100.64.0.0/10", "100.100.100.100"},
      {"10.64.0.0/10", "10.127.255.254"},
      {"10.64.3.7/10", "10.127.255.254"},  // host bits ignored
      {"192.168.7.0/24", "192.168.7.254"},
      {"100.100.100.100/32", "100.100.100.100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    EXPECT_EQ(resolverAddr(*parseIPPrefix(c.prefix)).string(), c.want);
  }
  // An IPv6 prefix and a default prefix both yield the invalid zero address.
  EXPECT_FALSE(resolverAddr(*parseIPPrefix("fd00::/64")).isValid());
  EXPECT_FALSE(resolverAddr(IPPrefix()).isValid());
}

}  // namespace
}  // namespace merivane::proto
