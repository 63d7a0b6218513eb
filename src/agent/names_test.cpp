/*
 * Tests the names helpers: notices across domain changes, filtering of upstream servers, and the
 * one-slot coalescing of kicks.
 */
#include "agent/names.h"

#include <gtest/gtest.h>

namespace merivane::agent {
namespace {

using proto::IPAddr;

TEST(Names, SettingsLoopNotices) {
  const IPAddr res = IPAddr::v4(100, 100, 100, 100);
  dns::NameTable names{{"merivane-dns.corp.mesh", res},
                       {"web.corp.mesh", IPAddr::v4(100, 64, 0, 7)},
                       {"laptop.corp.mesh", IPAddr::v4(100, 64, 0, 5)}};
  // The resolver's own entry is never a candidate, and laptop sorts before web, so laptop is the
  // example. An unknown prev ("" or "old.mesh") gives the same line.
  EXPECT_EQ(namesNotice("", "corp.mesh", names, res), "names: devices can be reached by name, e.g. laptop.corp.mesh");
  EXPECT_EQ(namesNotice("old.mesh", "corp.mesh", names, res),
            "names: devices can be reached by name, e.g. laptop.corp.mesh");
  EXPECT_EQ(namesNotice("corp.mesh", "corp.mesh", names, res), std::nullopt);
  EXPECT_EQ(namesNotice("corp.mesh", "", {}, res), "names: device names are off");
  EXPECT_EQ(namesNotice("", "", {}, res), std::nullopt);
  // Only the name service itself: no example.
  EXPECT_EQ(namesNotice("", "corp.mesh", {{"merivane-dns.corp.mesh", res}}, res),
            "names: devices can be reached by name, e.g. ");
}

TEST(Names, UpstreamServersFromTheConfiguration) {
  const IPAddr res = IPAddr::v4(100, 100, 100, 100);
  // Spaces are trimmed, the host name and the empty entry fail to parse, the resolver's address is
  // dropped, and the mapped address is printed in plain IPv4 form.
  EXPECT_EQ(upstreamServers({" 9.9.9.9 ", "dns.example", "100.100.100.100", "2001:db8::53", "::ffff:1.1.1.1", ""}, res),
            (std::vector<std::string>{"9.9.9.9", "2001:db8::53", "1.1.1.1"}));
}

TEST(Names, OneSlotKick) {
  nameService ns;
  auto ctx = base::Context::background().withCancel();
  ns.kick();
  ns.kick();  // a burst gives one pending kick
  EXPECT_TRUE(ns.waitKick(ctx));
  ctx.cancel();
  // After cancel the wait returns false at once, because the first wait already consumed the one
  // pending kick.
  EXPECT_FALSE(ns.waitKick(ctx));
}

}  // namespace
}  // namespace merivane::agent
