/*
 * Checks the agent's status texts and records without running an agent. It covers the per-peer
 * counters parsed from the interface's key=value dump, the short strings the status shows, and the
 * restart deadline worked out from a stored record. It also checks the key order and omission
 * rules of StatusView's JSON.
 */
#include "agent/status.h"

#include <gtest/gtest.h>

#include "base/record.h"

namespace merivane::agent {
namespace {

using namespace std::chrono_literals;

// Builds a key whose every byte is b; the 64-character hex key of repeated "a" in the text below
// is looked up as keyOf(0xaa).
proto::Key keyOf(uint8_t b) {
  proto::Key k;
  k.bytes.fill(b);
  return k;
}

TEST(WGStats, ReadsCountersAndHandshakesPerPeer) {
  std::string k1(64, 'a'), k2(64, 'b');
  // The device's own lines come first, then three peer sections; the last names the key "zz",
  // which isn't a valid key, so that section is dropped, only two peers remain, and its
  // tx_bytes=99 is added to no one.
  std::string text = "private_key=" + std::string(64, 'c') +
                     "\nlisten_port=41641\n"
                     "public_key=" + k1 +
                     "\npreshared_key=" + std::string(64, '0') +
                     "\nlast_handshake_time_sec=1700000000\nlast_handshake_time_nsec=250000000\n"
                     "tx_bytes=1200\nrx_bytes=3400\nallowed_ip=100.64.0.2/32\n"
                     "public_key=" + k2 +
                     "\nlast_handshake_time_sec=0\nlast_handshake_time_nsec=0\ntx_bytes=7\nrx_bytes=x\n"
                     "public_key=zz\ntx_bytes=99\n";
  auto m = parseWGStats(text);
  ASSERT_EQ(m.size(), 2u);
  const wgPeerStats& a = m.at(keyOf(0xaa));
  EXPECT_EQ(a.rx, 3400u);
  EXPECT_EQ(a.tx, 1200u);
  ASSERT_TRUE(a.handshake.has_value());
  // The seconds and nanoseconds lines combine into one handshake time.
  EXPECT_EQ(a.handshake->unix, 1700000000);
  EXPECT_EQ(a.handshake->nsec, 250000000);
  const wgPeerStats& b = m.at(keyOf(0xbb));
  EXPECT_EQ(b.tx, 7u);
  EXPECT_EQ(b.rx, 0u);  // unreadable
  // A handshake time of zero seconds and zero nanoseconds counts as no handshake, so the optional
  // stays empty.
  EXPECT_FALSE(b.handshake.has_value());
  // Empty input gives an empty map rather than an error.
  EXPECT_TRUE(parseWGStats("").empty());
}

TEST(StatusTexts, HandshakeAgoSiemStateAndNames) {
  base::Time now = base::Time::fromUnix(1700000100);
  // 65.4 seconds shows as minutes and seconds with the fraction dropped: 1m5s.
  EXPECT_EQ(handshakeAgo(now.add(-65400ms), now), "1m5s ago");
  // Half a second still reads 1s, not 0s.
  EXPECT_EQ(handshakeAgo(now.add(-500ms), now), "1s ago");
  EXPECT_EQ(handshakeAgo(now.add(2s), now), "0s ago");  // a clock that stepped back

  // With no state there is nothing to show, whatever the error and agent id say.
  EXPECT_EQ(siemState("", "boom", "7"), "");
  // An error follows the state after a colon.
  EXPECT_EQ(siemState("installing", "download failed", "7"), "installing: download failed");
  // The agent id appears while running; the disconnected case below shows it left out.
  EXPECT_EQ(siemState("running", "", "007"), "running (Wazuh agent 007)");
  EXPECT_EQ(siemState("disconnected", "", "007"), "disconnected");

  // Either part missing gives an empty name rather than one with a dangling dot.
  EXPECT_EQ(dnsName("laptop", "acme.merivane"), "laptop.acme.merivane");
  EXPECT_EQ(dnsName("laptop", ""), "");
  EXPECT_EQ(dnsName("", "acme.merivane"), "");
}

TEST(StatusTexts, RestartView) {
  base::Time now = base::Time::fromUnix(1700000000);
  auto raw = [](std::string_view json) { return base::rec::Raw{boost::json::parse(json)}; };
  // An empty record means no restart is pending and there is no deadline.
  RestartView none = restartView(raw("{}"), now);
  EXPECT_FALSE(none.pending);
  EXPECT_FALSE(none.limit.has_value());

  // The limit is 24 hours after first_asked, so 20:00 on the 14th gives 20:00 on the 15th, while
  // the time shown is deferred_until.
  RestartView asked = restartView(
      raw(R"({"pending":true,"first_asked":"2023-11-14T20:00:00Z","deferred_until":"2023-11-14T23:00:00Z"})"), now);
  EXPECT_TRUE(asked.pending);
  EXPECT_EQ(base::formatRFC3339(*asked.at), "2023-11-14T23:00:00Z");
  EXPECT_EQ(base::formatRFC3339(*asked.limit), "2023-11-15T20:00:00Z");

  // Without first_asked the 24 hours count from now, and with no deferral there is no time.
  RestartView notAsked = restartView(raw(R"({"pending":true})"), now);
  EXPECT_EQ(*notAsked.limit, now.add(24h));
  EXPECT_FALSE(notAsked.at.has_value());
}

TEST(StatusView, KeysInOrderAndOmission) {
  StatusView v;
  v.hostname = "laptop";
  v.address = "100.64.0.1";
  v.network = "acme";
  v.coordinator = "http://127.0.0.1:8080";
  v.version = "1.0.17";
  // Before the first map: peers null, times written as the zero time, empty
  // optional members left out.
  EXPECT_EQ(base::rec::toJSON(v),
            R"({"hostname":"laptop","address":"100.64.0.1","network":"acme","endpoints":[],"relay_up":false,)"
            R"("peers":null,"coordinator":"http://127.0.0.1:8080","last_backup":"0001-01-01T00:00:00Z",)"
            R"("last_scan":"0001-01-01T00:00:00Z","version":"1.0.17"})");

  // Emplacing an empty list is what turns peers from null into an array.
  v.peers.emplace();
  PeerView p;
  p.hostname = "db";
  p.address = "100.64.0.2";
  p.os = "linux";
  p.path = "direct";
  p.direct_addr = "192.0.2.1:41641";
  p.rx_bytes = 10;
  v.peers->push_back(p);
  v.security_score = 0;
  std::string j = base::rec::toJSON(v);
  // Peer members holding their defaults, online false and tx_bytes 0, are still written.
  EXPECT_NE(j.find(R"("peers":[{"hostname":"db","address":"100.64.0.2","os":"linux","online":false,)"
                   R"("path":"direct","direct_addr":"192.0.2.1:41641","rx_bytes":10,"tx_bytes":0}])"),
            std::string::npos)
      << j;
  EXPECT_NE(j.find(R"("security_score":0)"), std::string::npos) << j;  // a score of 0 is a score
}

}  // namespace
}  // namespace merivane::agent
