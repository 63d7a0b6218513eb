#include "relay/relay.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "magicsock/relay.h"
#include "proto/relayaddr.h"
#include "relay/ticket.h"
#include "stun/stun.h"

namespace merivane::relay {
namespace {

namespace ip = boost::asio::ip;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

proto::Key key(uint8_t fill) {
  proto::Key k;
  k.bytes.fill(fill);
  return k;
}

ClientAddr addr(const char* a, uint16_t port) { return ClientAddr::ofUDP(udp::endpoint(ip::make_address(a), port)); }

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) {
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}
Bytes k(const proto::Key& key) { return Bytes(key.bytes.begin(), key.bytes.end()); }
Bytes relayAddr(const udp::endpoint& ep) {
  Bytes b(proto::kRelayAddrLen);
  proto::PutRelayAddr(b, ep);
  return b;
}
Bytes helloFrame(const proto::Key& key, Bytes ticket = {}) { return cat({{kHello}, k(key), ticket}); }

const proto::Key kA = key(0xaa), kB = key(0xbb), kC = key(0xcc);
const ClientAddr kAddrA = addr("192.0.2.1", 1000), kAddrB = addr("192.0.2.2", 2000), kAddrC = addr("192.0.2.3", 3000);
const udp::endpoint kSelf(ip::make_address("198.51.100.1"), 3478);
const udp::endpoint kPeer(ip::make_address("198.51.100.2"), 3478);
const Bytes kPayload = {'h', 'e', 'l', 'l', 'o'};

class RelayTest : public ::testing::Test {
 protected:
  void make(Options o = {}) {
    if (o.self.port() == 0) {
      o.self = kSelf;
    }
    if (o.peers.empty()) {
      o.peers = {kPeer};
    }
    o.unixNow = [this] { return unixNow; };
    relay = std::make_unique<Relay>(std::move(o), base::Logf([this](std::string_view l) { logs.emplace_back(l); }));
  }
  void SetUp() override { make(); }

  std::vector<Outgoing> send(const Bytes& b, const ClientAddr& from) {
    std::vector<Outgoing> out;
    relay->handle(b, from, now, out);
    return out;
  }
  // Registers a key and checks the acknowledgement.
  void hello(const proto::Key& key, const ClientAddr& from, Bytes ticket = {}) {
    auto out = send(helloFrame(key, ticket), from);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].to, from);
    EXPECT_EQ(out[0].bytes, Bytes{kHello});
  }

  std::unique_ptr<Relay> relay;
  std::vector<std::string> logs;
  Clock::time_point now = Clock::time_point() + 1000h;
  int64_t unixNow = 1'700'000'000;
};

TEST_F(RelayTest, DeliversBetweenRegisteredClients) {
  hello(kA, kAddrA);
  hello(kB, kAddrB);
  EXPECT_EQ(relay->registrations(), 2u);

  auto out = send(cat({{kDeliver}, k(kB), kPayload}), kAddrA);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].to, kAddrB);
  EXPECT_EQ(out[0].bytes, cat({{kDeliver}, k(kA), kPayload})) << "the sender's key replaces the destination's";

  // An empty payload is still a payload.
  out = send(cat({{kDeliver}, k(kA)}), kAddrB);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].bytes, cat({{kDeliver}, k(kB)}));
  EXPECT_EQ(relay->stats().delivered, 2u);
}

TEST_F(RelayTest, ProbeAndStun) {
  Bytes probe = {kProbe, 1, 2, 3, 4, 5, 6, 7, 8};
  auto out = send(probe, kAddrA);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].to, kAddrA);
  EXPECT_EQ(out[0].bytes, (Bytes{kProbeAnswer, 1, 2, 3, 4, 5, 6, 7, 8}));

  auto [req, tx] = stun::Request();
  out = send(Bytes(req.begin(), req.end()), kAddrC);
  ASSERT_EQ(out.size(), 1u);
  auto resp = stun::ParseResponse(out[0].bytes);
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(resp->txID, tx);
  EXPECT_EQ(resp->mapped, kAddrC.ep);
  EXPECT_EQ(relay->stats().stun, 1u);
  EXPECT_EQ(relay->stats().probes, 1u);
}

TEST_F(RelayTest, DropsWhatDoesNotFit) {
  hello(kA, kAddrA);
  auto [req, tx] = stun::Request();
  Bytes stunResp = stun::SuccessResponse(tx, kAddrA.ep);
  Bytes shortStun(req.begin(), req.end());
  shortStun[3] = 40;  // declares more attributes than it carries
  struct Case {
    const char* name;
    Bytes b;
    ClientAddr from;
    Drop want;
  } cases[] = {
      {"empty", {}, kAddrA, Drop::kSize},
      {"hello without key", Bytes(32, kHello), kAddrA, Drop::kSize},
      {"hello with short ticket", cat({helloFrame(kC), Bytes(39, 0)}), kAddrC, Drop::kSize},
      {"hello with long ticket", cat({helloFrame(kC), Bytes(41, 0)}), kAddrC, Drop::kSize},
      {"short probe", {kProbe, 1, 2, 3, 4, 5, 6, 7}, kAddrA, Drop::kSize},
      {"long probe", {kProbe, 1, 2, 3, 4, 5, 6, 7, 8, 9}, kAddrA, Drop::kSize},
      {"delivery without full key", cat({{kDeliver}, Bytes(31, 0xbb)}), kAddrA, Drop::kSize},
      {"forward without relay address", cat({{kForward}, k(kB), Bytes(17, 0)}), kAddrA, Drop::kSize},
      {"probe answer", {kProbeAnswer, 1, 2, 3, 4, 5, 6, 7, 8}, kAddrA, Drop::kType},
      {"type 6", cat({{6}, k(kB), kPayload}), kAddrA, Drop::kType},
      {"type 255", {0xff}, kAddrA, Drop::kType},
      // A STUN answer starts with 1 and is taken for a hello; its length
      // (20 + a multiple of 4) never is one.
      {"STUN answer", stunResp, kAddrA, Drop::kSize},
      {"STUN request that declares more than it has", shortStun, kAddrA, Drop::kStun},
      {"one zero byte", {0}, kAddrA, Drop::kStun},
      {"STUN over a tunnel", Bytes(req.begin(), req.end()), ClientAddr::ofTunnel(7), Drop::kStun},
      {"delivery from an unregistered address", cat({{kDeliver}, k(kA), kPayload}), kAddrB, Drop::kSender},
      {"delivery to an unknown key", cat({{kDeliver}, k(kC), kPayload}), kAddrA, Drop::kDestination},
      {"forward from an unregistered address", cat({{kForward}, k(kB), relayAddr(kPeer), kPayload}), kAddrB,
       Drop::kSender},
      {"forward to a relay that is not a peer",
       cat({{kForward}, k(kB), relayAddr(udp::endpoint(ip::make_address("203.0.113.9"), 3478)), kPayload}), kAddrA,
       Drop::kRelay},
  };
  for (const auto& c : cases) {
    Stats before = relay->stats();
    auto out = send(c.b, c.from);
    EXPECT_TRUE(out.empty()) << c.name;
    Stats after = relay->stats();
    EXPECT_EQ(after.dropped(c.want), before.dropped(c.want) + 1) << c.name << ": expected a drop for "
                                                                 << dropName(c.want);
    EXPECT_EQ(after.droppedTotal(), before.droppedTotal() + 1) << c.name;
  }
}

// With a secret, a hello proves a valid ticket for its key; the ticket
// itself, shown in full, is taken by no one.
TEST_F(RelayTest, Tickets) {
  const Bytes secret(32, 0x42);
  Options o;
  o.ticketSecret = secret;
  make(o);
  auto t = [&](const proto::Key& key, int64_t expiry) { return makeTicket(secret, key, expiry); };
  auto proof = [&](const Ticket& tk, const proto::Key& key = kA) {
    auto p = makeHelloProof(tk, key, 1);
    return Bytes(p.begin(), p.end());
  };
  Ticket good = t(kA, unixNow + 60);
  EXPECT_EQ(Bytes(good.begin(), good.begin() + 8), (Bytes{0, 0, 0, 0, 0x65, 0x53, 0xf1, 0x3c}))
      << "the expiry leads, in Unix seconds, big-endian";
  Bytes flipped = proof(good);
  flipped[30] ^= 1;
  Bytes laterExpiry = proof(good);
  laterExpiry[7] += 1;  // the ticket's MAC covers the expiry
  Bytes laterStamp = proof(good);
  laterStamp[15] += 1;  // the proof's MAC covers the stamp
  struct Case {
    const char* name;
    Bytes ticket;
    bool ok;
  } cases[] = {
      {"valid", proof(good), true},
      {"the ticket in full", Bytes(good.begin(), good.end()), false},
      {"none", {}, false},
      {"all zero", Bytes(kHelloProofLen, 0), false},
      {"damaged", flipped, false},
      {"expiry changed", laterExpiry, false},
      {"stamp changed", laterStamp, false},
      {"expired", proof(t(kA, unixNow)), false},
      {"another key's", proof(t(kB, unixNow + 60), kB), false},
      {"another secret's", proof(makeTicket(Bytes(32, 0x43), kA, unixNow + 60)), false},
  };
  for (const auto& c : cases) {
    Stats before = relay->stats();
    relay->expire(now += 61s);  // each case meets no registration
    auto out = send(helloFrame(kA, c.ticket), kAddrA);
    EXPECT_EQ(out.size(), c.ok ? 1u : 0u) << c.name;
    EXPECT_EQ(relay->stats().dropped(Drop::kTicket), before.dropped(Drop::kTicket) + (c.ok ? 0 : 1)) << c.name;
  }
  EXPECT_TRUE(checkTicket(secret, kA, good, unixNow + 59));
  EXPECT_FALSE(checkTicket(secret, kA, good, unixNow + 60));
  EXPECT_EQ(checkHelloProof(secret, kA, proof(good), unixNow + 59), 1u);
  EXPECT_EQ(checkHelloProof(secret, kA, proof(good), unixNow + 60), std::nullopt);
}

// Anyone who saw a hello can send it again, from anywhere: a registration
// moves only for a newer hello, which only the device can make.
TEST_F(RelayTest, ReplayedHelloMovesNothing) {
  const Bytes secret(32, 0x42);
  Options o;
  o.ticketSecret = secret;
  make(o);
  const Ticket ta = makeTicket(secret, kA, unixNow + 3600), tb = makeTicket(secret, kB, unixNow + 3600);
  auto helloAt = [&](const Ticket& tk, const proto::Key& key, uint64_t stamp) {
    auto p = makeHelloProof(tk, key, stamp);
    return helloFrame(key, Bytes(p.begin(), p.end()));
  };
  auto deliveredTo = [&]() -> std::optional<ClientAddr> {
    auto out = send(cat({{kDeliver}, k(kA), kPayload}), kAddrB);
    if (out.size() != 1) return std::nullopt;
    return out[0].to;
  };
  ASSERT_EQ(send(helloAt(tb, kB, 1), kAddrB).size(), 1u);
  const Bytes seen = helloAt(ta, kA, 100);
  ASSERT_EQ(send(seen, kAddrA).size(), 1u);

  // The copy from another address (or a forged one): not acknowledged, and
  // A is still delivered to where it is.
  for (const ClientAddr& from : {kAddrC, ClientAddr::ofTunnel(9)}) {
    Stats before = relay->stats();
    EXPECT_TRUE(send(seen, from).empty());
    EXPECT_EQ(relay->stats().dropped(Drop::kStale), before.dropped(Drop::kStale) + 1);
    EXPECT_EQ(deliveredTo(), kAddrA);
    EXPECT_TRUE(send(cat({{kDeliver}, k(kB), kPayload}), from).empty()) << "and it may not send as A";
  }
  // The copy from A's own address changes nothing either.
  EXPECT_EQ(send(seen, kAddrA).size(), 1u);
  EXPECT_EQ(deliveredTo(), kAddrA);

  // A roams (NAT rebinding): its next hello is newer and moves it.
  const ClientAddr moved = addr("192.0.2.1", 1001);
  const Bytes roamed = helloAt(ta, kA, 101);
  ASSERT_EQ(send(roamed, moved).size(), 1u);
  EXPECT_EQ(deliveredTo(), moved);
  EXPECT_TRUE(send(seen, kAddrC).empty());
  EXPECT_TRUE(send(roamed, kAddrC).empty());
  EXPECT_EQ(deliveredTo(), moved);

  // Over UDP and through a tunnel at once, the later stamp may arrive
  // first: the earlier one still keeps its own (known) path alive.
  const ClientAddr tun = ClientAddr::ofTunnel(1);
  ASSERT_EQ(send(helloAt(ta, kA, 103), tun).size(), 1u);
  EXPECT_EQ(deliveredTo(), tun);
  EXPECT_EQ(send(helloAt(ta, kA, 102), moved).size(), 1u);
  EXPECT_EQ(deliveredTo(), tun);
  EXPECT_EQ(send(cat({{kDeliver}, k(kB), kPayload}), moved).size(), 1u);

  // Once the registration has lapsed, any valid hello starts a new one.
  now += 61s;
  relay->expire(now);
  ASSERT_EQ(send(helloAt(tb, kB, 2), kAddrB).size(), 1u);
  ASSERT_EQ(send(seen, kAddrC).size(), 1u);
  EXPECT_EQ(deliveredTo(), kAddrC);
}

// A request from a forged address brings its victim an answer no larger
// than the request: nothing to amplify.
TEST_F(RelayTest, NeverAnswersLargerThanAsked) {
  hello(kA, kAddrA);
  auto [req, tx] = stun::Request();
  Bytes stun44(req.begin(), req.end());
  Bytes stun20(stun44.begin(), stun44.begin() + 20);
  stun20[2] = stun20[3] = 0;  // no attributes
  const ClientAddr v6 = ClientAddr::ofUDP(udp::endpoint(ip::make_address("2001:db8::1"), 4000));
  struct Case {
    const char* name;
    Bytes b;
    ClientAddr from;
    bool answered;
  } cases[] = {
      {"bare STUN request", stun20, kAddrC, false},
      {"bare STUN request, IPv6", stun20, v6, false},
      {"STUN request as devices send it", stun44, kAddrC, true},
      {"STUN request as devices send it, IPv6", stun44, v6, true},
      {"probe", {kProbe, 1, 2, 3, 4, 5, 6, 7, 8}, kAddrC, true},
      {"hello", helloFrame(kB), kAddrC, true},
      {"hello with ticket", helloFrame(kC, Bytes(40, 1)), kAddrB, true},
  };
  for (const auto& c : cases) {
    auto out = send(c.b, c.from);
    EXPECT_EQ(!out.empty(), c.answered) << c.name;
    for (const auto& o : out) {
      if (o.to == c.from) {
        EXPECT_LE(o.bytes.size(), c.b.size()) << c.name;
      }
    }
  }
  EXPECT_EQ(relay->stats().dropped(Drop::kStun), 2u);
}

// The hello a device makes (src/magicsock) is the one this relay checks.
TEST_F(RelayTest, DevicesHelloIsTaken) {
  const Bytes secret(32, 0x42);
  Options o;
  o.ticketSecret = secret;
  make(o);
  const Ticket ta = makeTicket(secret, kA, unixNow + 3600);
  uint64_t stamp = magicsock::nextHelloStamp();
  Bytes device = magicsock::helloFrame(kA, ta, stamp);
  auto p = makeHelloProof(ta, kA, stamp);
  EXPECT_EQ(device, helloFrame(kA, Bytes(p.begin(), p.end())));
  EXPECT_EQ(send(device, kAddrA).size(), 1u);
  EXPECT_TRUE(send(device, kAddrC).empty());
  EXPECT_EQ(send(magicsock::helloFrame(kA, ta, magicsock::nextHelloStamp()), kAddrC).size(), 1u);
  EXPECT_GT(magicsock::nextHelloStamp(), stamp);
}

TEST_F(RelayTest, AnyTicketWithoutSecret) {
  hello(kA, kAddrA);
  hello(kB, kAddrB, Bytes(40, 0x99));
}

TEST_F(RelayTest, RegistrationsExpire) {
  hello(kA, kAddrA);
  hello(kB, kAddrB);
  now += 50s;
  hello(kB, kAddrB);  // B renews, A does not
  now += 11s;
  EXPECT_TRUE(send(cat({{kDeliver}, k(kA), kPayload}), kAddrB).empty());
  EXPECT_EQ(relay->stats().dropped(Drop::kDestination), 1u);
  EXPECT_TRUE(send(cat({{kDeliver}, k(kB), kPayload}), kAddrA).empty());
  EXPECT_EQ(relay->stats().dropped(Drop::kSender), 1u);
  relay->expire(now);
  EXPECT_EQ(relay->registrations(), 1u);
  EXPECT_NE(std::find(logs.begin(), logs.end(), "relay: qqqqqqqq expired (192.0.2.1:1000)"), logs.end());
  hello(kA, kAddrA);  // a new hello registers again
  EXPECT_EQ(send(cat({{kDeliver}, k(kA), kPayload}), kAddrB).size(), 1u);
}

TEST_F(RelayTest, ForwardsThroughPeerRelay) {
  hello(kA, kAddrA);
  // A's peer B is at the peer relay: the frame goes there with A's key.
  Bytes frame = cat({{kForward}, k(kB), relayAddr(kPeer), kPayload});
  auto out = send(frame, kAddrA);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].to, ClientAddr::ofUDP(kPeer));
  Bytes relayed = cat({{kForward}, k(kB), relayAddr(kPeer), k(kA), kPayload});
  EXPECT_EQ(out[0].bytes, relayed);
  EXPECT_EQ(relay->stats().forwarded, 1u);

  // The other side: a relay that has kPeer's client registered and this
  // relay as its peer delivers as type 2 from A.
  Options o;
  o.self = kPeer;
  o.peers = {kSelf};
  make(o);
  hello(kB, kAddrB);
  out = send(relayed, ClientAddr::ofUDP(kSelf));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].to, kAddrB);
  EXPECT_EQ(out[0].bytes, cat({{kDeliver}, k(kA), kPayload}));

  // The same frame from anyone but a peer relay is a device's forward: A's
  // key inside it is not taken as the sender.
  EXPECT_TRUE(send(relayed, kAddrC).empty());
  EXPECT_EQ(relay->stats().dropped(Drop::kSender), 1u);
  // Too short for a relay's forward.
  EXPECT_TRUE(send(cat({{kForward}, k(kB), relayAddr(kPeer), Bytes(31, 0)}), ClientAddr::ofUDP(kSelf)).empty());
  EXPECT_EQ(relay->stats().dropped(Drop::kSize), 1u);
}

TEST_F(RelayTest, ForwardNamingThisRelayDeliversHere) {
  hello(kA, kAddrA);
  hello(kB, kAddrB);
  auto v4mapped = cat({Bytes(10, 0), {0xff, 0xff, 198, 51, 100, 1, 0x0d, 0x96}});
  auto out = send(cat({{kForward}, k(kB), v4mapped, kPayload}), kAddrA);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].to, kAddrB);
  EXPECT_EQ(out[0].bytes, cat({{kDeliver}, k(kA), kPayload}));
}

TEST_F(RelayTest, RateLimitPerSource) {
  Options o;
  o.rate = 10;
  make(o);
  Bytes probe = {kProbe, 0, 0, 0, 0, 0, 0, 0, 0};
  int answered = 0;
  for (int i = 0; i < 15; i++) {
    answered += static_cast<int>(send(probe, kAddrA).size());
  }
  EXPECT_EQ(answered, 10);
  EXPECT_EQ(relay->stats().dropped(Drop::kRate), 5u);
  EXPECT_EQ(send(probe, kAddrB).size(), 1u) << "another source has its own budget";
  now += 500ms;
  answered = 0;
  for (int i = 0; i < 10; i++) {
    answered += static_cast<int>(send(probe, kAddrA).size());
  }
  EXPECT_EQ(answered, 5) << "half a second refills half the bucket";
  // Peer relays carry many devices' traffic and are not limited.
  for (int i = 0; i < 20; i++) {
    send(probe, ClientAddr::ofUDP(kPeer));
  }
  EXPECT_EQ(relay->stats().dropped(Drop::kRate), 10u);
}

TEST_F(RelayTest, TunnelAndUdpPaths) {
  const ClientAddr tun = ClientAddr::ofTunnel(1);
  hello(kB, kAddrB);
  hello(kA, kAddrA);
  hello(kA, tun);  // the device says hello on both paths
  auto out = send(cat({{kDeliver}, k(kA), kPayload}), kAddrB);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].to, tun) << "delivered where the last hello came from";
  // It may send on either path.
  EXPECT_EQ(send(cat({{kDeliver}, k(kB), kPayload}), kAddrA).size(), 1u);
  EXPECT_EQ(send(cat({{kDeliver}, k(kB), kPayload}), tun).size(), 1u);
  // When the tunnel closes, delivery falls back to UDP.
  relay->forget(tun);
  out = send(cat({{kDeliver}, k(kA), kPayload}), kAddrB);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].to, kAddrA);
  EXPECT_TRUE(send(cat({{kDeliver}, k(kB), kPayload}), tun).empty());

  // A tunnel-only device is gone with its tunnel.
  hello(kC, ClientAddr::ofTunnel(2));
  relay->forget(ClientAddr::ofTunnel(2));
  EXPECT_TRUE(send(cat({{kDeliver}, k(kC), kPayload}), kAddrB).empty());
  EXPECT_EQ(relay->registrations(), 2u);
}

TEST_F(RelayTest, NewAddressTakesOver) {
  hello(kA, kAddrA);
  hello(kB, kAddrB);
  const ClientAddr moved = addr("192.0.2.1", 1001);
  hello(kA, moved);  // NAT rebinding
  auto out = send(cat({{kDeliver}, k(kA), kPayload}), kAddrB);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].to, moved);
  // Another device that says hello from A's old address owns it now.
  hello(kC, kAddrA);
  out = send(cat({{kDeliver}, k(kB), kPayload}), kAddrA);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].bytes, cat({{kDeliver}, k(kC), kPayload}));
}

}  // namespace
}  // namespace merivane::relay
