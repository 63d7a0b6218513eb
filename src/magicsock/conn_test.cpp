// The magic socket on loopback: under two engines, its receive
// demultiplexing, path choice on send, discovery acceptance and status.
#include "magicsock/conn.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <map>
#include <set>
#include <thread>

#include "base/record.h"
#include "base/text.h"
#include "stun/stun.h"
#include "wg/crypto.h"
#include "wg/device.h"
#include "magicsock/testing_test.h"
#include "wg/memory.h"

namespace merivane::magicsock {
namespace {

using ::testing::HasSubstr;
using namespace magictest;

// A plain UDP socket on 127.0.0.1 that plays a remote device or relay.
struct RawSock : LoopbackSock {
  // The next datagram that is not a discovery message.
  std::optional<Bytes> recvData() {
    for (;;) {
      auto b = recv();
      if (!b || (!proto::IsDisco(*b) && !proto::IsSealedDisco(*b))) return b;
    }
  }
  // The next plain ping.
  std::optional<proto::Disco> recvPlainPing() {
    for (;;) {
      auto b = recv();
      if (!b) return std::nullopt;
      if (!proto::IsDisco(*b)) continue;
      auto d = proto::ParseDisco(*b);
      if (d && d->Type == proto::kDiscoPing) return *d;
    }
  }
};

// A relay side that records what it is asked to send and reads type-2
// frames (2, sender key, payload).
struct FakeRelay : RelayHook {
  struct Sent {
    Bytes payload;
    Key peer;
    IPPort peerHome;
  };
  std::mutex m;
  std::vector<Sent> sent;
  std::atomic<int> frames{0};
  base::Status sendRelay(std::span<const uint8_t> payload, const Key& peer, const IPPort& peerHome) override {
    std::lock_guard l(m);
    sent.push_back({Bytes(payload.begin(), payload.end()), peer, peerHome});
    return {};
  }
  std::optional<Delivery> relayFrame(std::span<const uint8_t> f, const IPPort&, bool) override {
    ++frames;
    if (f.size() < 33 || f[0] != 2) return std::nullopt;
    return Delivery{f.subspan(33), Key(f.subspan<1, 32>())};
  }
  size_t count() {
    std::lock_guard l(m);
    return sent.size();
  }
};

struct FakeStun : StunHook {
  std::atomic<int> seen{0};
  std::vector<std::string> eps;
  std::string nat;
  void handleSTUN(std::span<const uint8_t>, const IPPort&) override { ++seen; }
  std::vector<std::string> endpoints() override { return eps; }
  std::string natType() override { return nat; }
};

Bytes frame2(const Key& k, std::span<const uint8_t> payload) {
  Bytes f(1 + Key::kSize + payload.size());
  f[0] = 2;
  std::copy(k.bytes.begin(), k.bytes.end(), f.begin() + 1);
  std::copy(payload.begin(), payload.end(), f.begin() + 1 + Key::kSize);
  return f;
}

// A Conn open on 127.0.0.1 whose receive functions run in threads and queue
// what they deliver, with the endpoint text.
struct Harness {
  struct Got {
    Bytes b;
    std::string ep;
  };
  std::shared_ptr<wg::ManualClock> clock = std::make_shared<wg::ManualClock>();
  KeyPair keys = newKeys();
  Logs logs;
  std::shared_ptr<FakeRelay> relay = std::make_shared<FakeRelay>();
  std::shared_ptr<FakeStun> stun = std::make_shared<FakeStun>();
  std::unique_ptr<Conn> conn;
  wg::Chan<Got> got{4096};
  std::vector<std::thread> threads;
  uint16_t port = 0;

  // realStun: keep the Conn's own STUN side instead of the fake.
  explicit Harness(Options o = {}, bool openIt = true, bool realStun = false) {
    o.Self = keys.pub;
    o.Private = keys.priv;
    o.Logf = logs.logf();
    o.BindIP = "127.0.0.1";
    o.Clock = clock;
    conn = std::make_unique<Conn>(std::move(o));
    conn->setRelayHook(relay);
    if (!realStun) conn->setStunHook(stun);
    if (!openIt) return;
    auto r = conn->open(0);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    port = r->port;
    for (auto& fn : r->receivers) {
      threads.emplace_back([this, fn] {
        std::vector<Bytes> store(Conn::kBatch, Bytes(65535));
        std::vector<std::span<uint8_t>> bufs;
        for (auto& s : store) bufs.emplace_back(s);
        std::vector<size_t> sizes(Conn::kBatch);
        std::vector<wg::EndpointPtr> eps(Conn::kBatch);
        for (;;) {
          auto n = fn(bufs, sizes, eps);
          if (!n) return;
          for (size_t i = 0; i < *n; ++i)
            got.push({Bytes(bufs[i].begin(), bufs[i].begin() + long(sizes[i])), eps[i]->dstToString()});
        }
      });
    }
  }
  ~Harness() {
    (void)conn->close();
    for (auto& t : threads) t.join();
  }
  std::string pk(const Key& k) { return "pk:" + k.hex(); }
  PeerStatus peer(const Key& k) {
    for (auto& p : conn->Status().Peers)
      if (p.Key == k) return p;
    return {};
  }
  bool hasCandidate(const Key& k, const IPPort& a) {
    auto c = peer(k).Candidates;
    return std::find(c.begin(), c.end(), a.string()) != c.end();
  }
};

// --- the engine over two magic sockets -------------------------------------

struct EngineNode {
  KeyPair keys = newKeys();
  std::shared_ptr<Conn> conn;
  std::shared_ptr<wg::MemTun> tun = std::make_shared<wg::MemTun>();
  std::unique_ptr<wg::Device> dev;
  uint16_t port = 0;
  void start() {
    Options o;
    o.Self = keys.pub;
    o.Private = keys.priv;
    o.Logf = base::Logf::discard();
    o.BindIP = "127.0.0.1";
    conn = std::make_shared<Conn>(o);
    wg::DeviceOptions d;
    d.logf = base::Logf::discard();
    dev = std::make_unique<wg::Device>(tun, conn, d);
    ASSERT_TRUE(dev->ipcSet(fmt::format("private_key={}\nlisten_port=0\n", base::hexEncode(keys.priv))));
    ASSERT_TRUE(dev->up());
    port = conn->localPort();
    ASSERT_NE(port, 0);
  }
};

wg::Packet ipv4(std::array<uint8_t, 4> src, std::array<uint8_t, 4> dst, std::string_view payload) {
  wg::Packet p(20 + payload.size());
  p[0] = 0x45;
  p[2] = uint8_t(p.size() >> 8);
  p[3] = uint8_t(p.size());
  p[8] = 64;
  p[9] = 253;
  std::copy(src.begin(), src.end(), p.begin() + 12);
  std::copy(dst.begin(), dst.end(), p.begin() + 16);
  std::copy(payload.begin(), payload.end(), p.begin() + 20);
  return p;
}

std::string payloadOf(const wg::Packet& p) { return std::string(p.begin() + 20, p.end()); }

TEST(ConnEngine, HandshakeAndPacketsOverPeerEndpoints) {
  EngineNode a, b;
  a.start();
  b.start();
  a.conn->SetPeers({{"dev-b", b.keys.pub, {fmt::format("127.0.0.1:{}", b.port)}, "", false, false, ""}});
  b.conn->SetPeers({{"dev-a", a.keys.pub, {fmt::format("127.0.0.1:{}", a.port)}, "", false, false, ""}});
  ASSERT_TRUE(a.dev->ipcSet(fmt::format("public_key={}\nendpoint=pk:{}\nallowed_ip=10.0.0.2/32\n", b.keys.pub.hex(),
                                        b.keys.pub.hex())));
  ASSERT_TRUE(b.dev->ipcSet(fmt::format("public_key={}\nendpoint=pk:{}\nallowed_ip=10.0.0.1/32\n", a.keys.pub.hex(),
                                        a.keys.pub.hex())));

  // No path yet: the first packets go to the listed endpoints.
  a.tun->inject(ipv4({10, 0, 0, 1}, {10, 0, 0, 2}, "hello"));
  auto got = b.tun->delivered().popFor(5s);
  ASSERT_TRUE(got);
  EXPECT_EQ(payloadOf(*got), "hello");
  b.tun->inject(ipv4({10, 0, 0, 2}, {10, 0, 0, 1}, "back"));
  got = a.tun->delivered().popFor(5s);
  ASSERT_TRUE(got);
  EXPECT_EQ(payloadOf(*got), "back");
  // The engine keeps the peer's "pk:" endpoint: the source was mapped back.
  EXPECT_EQ(b.dev->peerStats().at(0).endpoint, "pk:" + a.keys.pub.hex());

  // Discovery confirms the direct path; traffic keeps flowing over it.
  a.conn->tick();
  ASSERT_TRUE(eventually([&] { return a.conn->Status().Peers.at(0).Path == "direct"; }));
  EXPECT_EQ(a.conn->Status().Peers.at(0).Addr, fmt::format("127.0.0.1:{}", b.port));
  for (int i = 0; i < 200; ++i) a.tun->inject(ipv4({10, 0, 0, 1}, {10, 0, 0, 2}, std::to_string(i)));
  for (int i = 0; i < 200; ++i) {
    got = b.tun->delivered().popFor(5s);
    ASSERT_TRUE(got) << i;
    EXPECT_EQ(payloadOf(*got), std::to_string(i));
  }

  // Garbage at the socket does not disturb anything.
  RawSock junk;
  for (size_t n : {0, 1, 4, 32, 49, 89, 148, 1500}) junk.sendTo(Bytes(n, 0xAB), b.port);
  a.tun->inject(ipv4({10, 0, 0, 1}, {10, 0, 0, 2}, "after junk"));
  got = b.tun->delivered().popFor(5s);
  ASSERT_TRUE(got);
  EXPECT_EQ(payloadOf(*got), "after junk");

  a.dev->close();
  b.dev->close();
}

// --- receive ---------------------------------------------------------------

TEST(ConnReceive, DemultiplexesDatagrams) {
  Harness h;
  RawSock peerSock, relaySock, stranger;
  KeyPair peer = newKeys(), unknown = newKeys();
  h.conn->SetPeers({{"p", peer.pub, {peerSock.addr.string()}, "", false, false, ""}});
  h.conn->setRelayState(relaySock.addr, {relaySock.addr});

  auto stunReq = stun::Request().first;
  Bytes ping = proto::Marshal(proto::Disco{proto::kDiscoPing, peer.pub, proto::NewDiscoTxID(), "", {}, {}});
  Bytes inner = wgPacket("relayed");
  struct Case {
    const char* name;
    RawSock* from;
    Bytes data;
    bool delivered;
    std::string ep;   // expected endpoint when delivered
    Bytes payload;    // expected bytes when delivered (empty: the datagram itself)
    int stun, frames;
  };
  std::vector<Case> cases = {
      {"wireguard from a known peer", &peerSock, wgPacket("wg1"), true, h.pk(peer.pub), {}, 0, 0},
      {"wireguard from an unknown address", &stranger, wgPacket("wg2"), true, stranger.addr.string(), {}, 0, 0},
      {"stun from anywhere", &stranger, Bytes(stunReq.begin(), stunReq.end()), false, "", {}, 1, 0},
      {"stun from the relay", &relaySock, Bytes(stunReq.begin(), stunReq.end()), false, "", {}, 1, 0},
      {"relay frame with a packet of a known peer", &relaySock, frame2(peer.pub, inner), true, h.pk(peer.pub), inner,
       0, 1},
      {"relay frame from an unknown key", &relaySock, frame2(unknown.pub, inner), false, "", {}, 0, 1},
      {"relay frame with a discovery message", &relaySock, frame2(unknown.pub, ping), false, "", {}, 0, 1},
      {"relay garbage", &relaySock, Bytes{9, 9, 9}, false, "", {}, 0, 1},
      {"plain disco ping", &peerSock, ping, false, "", {}, 0, 0},
      {"too short for a sealed message", &stranger, [] { Bytes b(89, 0); std::memcpy(b.data(), "MVDSB", 5); return b; }(),
       true, "", {}, 0, 0},
      {"one byte of garbage", &stranger, Bytes{0xFF}, true, "", {}, 0, 0},
  };
  int sentinel = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    int stun0 = h.stun->seen, frames0 = h.relay->frames;
    c.from->sendTo(c.data, h.port);
    Bytes mark = wgPacket("sentinel" + std::to_string(sentinel++));
    stranger.sendTo(mark, h.port);
    std::vector<Harness::Got> before;
    for (;;) {
      auto g = h.got.popFor(5s);
      ASSERT_TRUE(g);
      if (g->b == mark) break;
      before.push_back(*g);
    }
    if (c.delivered) {
      ASSERT_EQ(before.size(), 1u);
      EXPECT_EQ(before[0].b, c.payload.empty() ? c.data : c.payload);
      EXPECT_EQ(before[0].ep, c.ep.empty() ? stranger.addr.string() : c.ep);
    } else {
      EXPECT_TRUE(before.empty());
    }
    EXPECT_EQ(h.stun->seen - stun0, c.stun);
    EXPECT_EQ(h.relay->frames - frames0, c.frames);
  }
  // The direct ping made its source a candidate; the relayed one did not
  // (it has no address).
  EXPECT_TRUE(h.hasCandidate(peer.pub, peerSock.addr));
}

TEST(ConnReceive, DropUDPForTestsKeepsTheTunnel) {
  Options o;
  o.DropUDPForTests = true;
  Harness h(o);
  RawSock peerSock, relaySock;
  KeyPair peer = newKeys();
  h.conn->SetPeers({{"p", peer.pub, {peerSock.addr.string()}, "", false, false, ""}});
  h.conn->setRelayState(relaySock.addr, {relaySock.addr});
  auto stunReq = stun::Request().first;
  for (int i = 0; i < 20; ++i) {
    peerSock.sendTo(wgPacket("udp"), h.port);
    relaySock.sendTo(stunReq, h.port);
  }
  Bytes inner = wgPacket("tunnel");
  ASSERT_TRUE(h.conn->queueTunnelFrame(relaySock.addr, frame2(peer.pub, inner)));
  auto g = h.got.popFor(5s);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->b, inner);
  EXPECT_EQ(g->ep, h.pk(peer.pub));
  // Give the UDP receiver the same chance, then stop: nothing came over UDP.
  peerSock.sendTo(wgPacket("last"), h.port);
  std::this_thread::sleep_for(50ms);
  (void)h.conn->close();
  EXPECT_FALSE(h.got.tryPop());
  EXPECT_EQ(h.stun->seen, 0);
}

// --- send ------------------------------------------------------------------

// Makes the path to `peer` through `sock` fresh: a tick pings, the socket
// answers with a plain pong.
void confirmPath(Harness& h, RawSock& sock, const Key& peerKey) {
  h.conn->tick();
  auto ping = sock.recvPlainPing();
  ASSERT_TRUE(ping);
  Bytes pong = proto::Marshal(proto::Disco{proto::kDiscoPong, peerKey, ping->TxID, "127.0.0.1:1", {}, {}});
  sock.sendTo(pong, h.port);
  ASSERT_TRUE(eventually([&] { return h.peer(peerKey).Path == "direct"; }));
}

TEST(ConnSend, PathByFreshnessRelayAndListedEndpoints) {
  Harness h;
  RawSock p1, p2, relaySock;
  KeyPair peer = newKeys();
  h.conn->SetPeers({{"p", peer.pub, {p1.addr.string(), p2.addr.string()}, "", false, false, ""}});
  // A new peer is pinged at once by the background loop; take those pings
  // first so that they cannot be mistaken for the ones below.
  ASSERT_TRUE(p1.recvPlainPing());
  ASSERT_TRUE(p2.recvPlainPing());
  PeerEndpoint ep(peer.pub);
  Bytes pkt = wgPacket("data");
  std::span<const uint8_t> one[1] = {pkt};

  // No path, no relay: every listed endpoint gets the packet.
  ASSERT_TRUE(h.conn->send(one, ep));
  EXPECT_EQ(p1.recvData(), pkt);
  EXPECT_EQ(p2.recvData(), pkt);

  // A pong that answers a ping sent to another address is ignored. (The
  // next burst is due: whichever of this tick and the background loop's
  // comes first sends it.)
  h.clock->advance(kPingBurst);
  h.conn->tick();
  auto ping1 = p1.recvPlainPing();
  ASSERT_TRUE(ping1);
  p2.sendTo(proto::Marshal(proto::Disco{proto::kDiscoPong, peer.pub, ping1->TxID, "", {}, {}}), h.port);
  p1.sendTo(wgPacket("flush"), h.port);
  ASSERT_TRUE(h.got.popFor(5s));
  EXPECT_EQ(h.peer(peer.pub).Path, "none");

  h.clock->advance(4s);
  confirmPath(h, p1, peer.pub);
  h.conn->setRelayState(relaySock.addr, {relaySock.addr});
  h.clock->advance(11900ms);
  ASSERT_TRUE(h.conn->send(one, ep));
  EXPECT_EQ(p1.recvData(), pkt);
  EXPECT_EQ(h.relay->count(), 0u);

  // At 12 s the path has lapsed: the relay carries it.
  h.clock->advance(100ms);
  ASSERT_TRUE(h.conn->send(one, ep));
  ASSERT_EQ(h.relay->count(), 1u);
  EXPECT_EQ(h.relay->sent[0].payload, pkt);
  EXPECT_EQ(h.relay->sent[0].peer, peer.pub);
  EXPECT_EQ(h.peer(peer.pub).Path, "relay");
}

TEST(ConnSend, ForceRelayWithoutRelaySendsNothing) {
  Options o;
  o.ForceRelay = true;
  Harness h(o);
  RawSock p1;
  KeyPair peer = newKeys();
  h.conn->SetPeers({{"p", peer.pub, {p1.addr.string()}, "", false, false, ""}});
  Bytes pkt = wgPacket("data");
  std::span<const uint8_t> one[1] = {pkt};
  EXPECT_TRUE(h.conn->send(one, PeerEndpoint(peer.pub)));
  EXPECT_FALSE(p1.recv(200ms));
  // Pings are not sent, but a ping from the peer is still answered.
  h.conn->tick();
  p1.sendTo(proto::Marshal(proto::Disco{proto::kDiscoPing, peer.pub, proto::NewDiscoTxID(), "", {}, {}}), h.port);
  bool pong = false;
  while (auto b = p1.recv(2s)) {
    ASSERT_TRUE(proto::IsDisco(*b) || proto::IsSealedDisco(*b));
    if (proto::IsDisco(*b)) {
      auto d = proto::ParseDisco(*b);
      ASSERT_TRUE(d);
      EXPECT_EQ(d->Type, proto::kDiscoPong);
      EXPECT_EQ(d->Payload, p1.addr.string());
      pong = true;
      break;
    }
  }
  EXPECT_TRUE(pong);
}

TEST(ConnSend, Errors) {
  Harness h;
  KeyPair stranger = newKeys();
  Bytes pkt = wgPacket("x");
  std::span<const uint8_t> one[1] = {pkt};
  auto st = h.conn->send(one, PeerEndpoint(stranger.pub));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "unknown peer " + stranger.pub.shortString());
  st = h.conn->send(one, wg::MemEndpoint(5));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(wg::kKindWrongEndpoint));
  auto again = h.conn->open(0);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(wg::kKindBindOpen));
  ASSERT_TRUE(h.conn->close());
  st = h.conn->send(one, AddrEndpoint(IPPort(IPAddr::v4(127, 0, 0, 1), 9)));
  ASSERT_FALSE(st);
  EXPECT_TRUE(wg::isClosed(st.error()));
  EXPECT_EQ(h.conn->Status().Port, 0);
}

TEST(ConnOpen, BusyPortFallsBackToARandomOne) {
  RawSock taken;
  Harness h({}, false);
  auto r = h.conn->open(taken.addr.port());
  ASSERT_TRUE(r);
  EXPECT_NE(r->port, taken.addr.port());
  EXPECT_EQ(r->receivers.size(), 2u);
  EXPECT_EQ(h.logs.count(fmt::format("magicsock: port {} busy (", taken.addr.port())), 1);
  ASSERT_TRUE(h.conn->close());
  // Closed and opened again: a new socket, the same peer table.
  r = h.conn->open(0);
  ASSERT_TRUE(r);
  ASSERT_TRUE(h.conn->close());
}

TEST(ConnParseEndpoint, Texts) {
  Harness h({}, false);
  std::string hex64(64, 'a');
  struct Case {
    std::string text;
    std::string want;  // dstToString, or the error text
    bool ok;
  } cases[] = {
      {"pk:" + hex64, "pk:" + hex64, true},
      {"pk:" + std::string(64, 'A'), "pk:" + hex64, true},
      {"pk:" + hex64.substr(1), "bad peer endpoint \"pk:" + hex64.substr(1) + "\"", false},
      {"pk:" + hex64.substr(1) + "g", "bad peer endpoint \"pk:" + hex64.substr(1) + "g\"", false},
      {"10.1.2.3:41641", "10.1.2.3:41641", true},
      {"[::ffff:10.1.2.3]:41641", "10.1.2.3:41641", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = h.conn->parseEndpoint(c.text);
    ASSERT_EQ(bool(r), c.ok);
    if (c.ok)
      EXPECT_EQ((*r)->dstToString(), c.want);
    else
      EXPECT_EQ(r.error().message(), c.want);
  }
  auto a = h.conn->parseEndpoint("10.1.2.3:41641");
  EXPECT_EQ((*a)->dstToBytes(), (Bytes{10, 1, 2, 3, 0xA9, 0xA2}));
  EXPECT_EQ((*a)->dstIP(), "10.1.2.3");
  EXPECT_FALSE(h.conn->parseEndpoint("nonsense"));
}

// --- peers and status ------------------------------------------------------

TEST(ConnPeers, KeyRotationKeepsThePath) {
  Harness h;
  RawSock p1;
  KeyPair oldKey = newKeys(), newKey = newKeys();
  h.conn->SetPeers({{"dev-1", oldKey.pub, {p1.addr.string(), "127.0.0.1:7"}, "", false, false, ""}});
  confirmPath(h, p1, oldKey.pub);
  h.conn->SetPeers({{"dev-1", newKey.pub, {}, "", false, false, ""}});
  auto st = h.conn->Status();
  ASSERT_EQ(st.Peers.size(), 1u);
  EXPECT_EQ(st.Peers[0].Key, newKey.pub);
  EXPECT_EQ(st.Peers[0].Path, "direct");
  EXPECT_EQ(st.Peers[0].Addr, p1.addr.string());
  EXPECT_THAT(st.Peers[0].Candidates, ::testing::UnorderedElementsAre(p1.addr.string(), "127.0.0.1:7"));
  // Packets from the path's address now belong to the new key.
  p1.sendTo(wgPacket("from new"), h.port);
  auto g = h.got.popFor(5s);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->ep, h.pk(newKey.pub));
}

TEST(ConnStatus, PeersInKeyOrderWithRelayPaths) {
  Harness h;
  RawSock relaySock;
  h.conn->setRelayState(relaySock.addr, {relaySock.addr});
  Key k1, k2, k3;
  k1.bytes[0] = 3;
  k2.bytes[0] = 1;
  k3.bytes[0] = 2;
  h.conn->SetPeers({
      {"a", k1, {"192.0.2.7:41641", "192.0.2.1:5"}, "198.51.100.9:3478", false, false, ""},
      {"b", k2, {}, relaySock.addr.string(), false, false, ""},
      {"c", k3, {}, "", false, false, ""},
  });
  auto st = h.conn->Status();
  EXPECT_EQ(st.Relay, relaySock.addr.string());
  ASSERT_EQ(st.Peers.size(), 3u);
  EXPECT_EQ(st.Peers[0].Key, k2);
  EXPECT_EQ(st.Peers[0].Path, "relay");
  EXPECT_EQ(st.Peers[1].Key, k3);
  EXPECT_EQ(st.Peers[1].Path, "relay");
  EXPECT_EQ(st.Peers[2].Key, k1);
  EXPECT_EQ(st.Peers[2].Path, "relay-forward");
  EXPECT_EQ(st.Peers[2].Addr, "198.51.100.9:3478");
  EXPECT_EQ(base::rec::toJSON(st.Peers[2]),
            "{\"key\":\"" + k1.string() +
                "\",\"path\":\"relay-forward\",\"addr\":\"198.51.100.9:3478\",\"candidates\":[\"192.0.2.1:5\","
                "\"192.0.2.7:41641\"]}");
  EXPECT_EQ(base::rec::toJSON(st.Peers[1]), "{\"key\":\"" + k3.string() + "\",\"path\":\"relay\",\"candidates\":[]}");
  h.conn->setRelayState(IPPort(), {});
  EXPECT_EQ(h.conn->Status().Peers[0].Path, "none");
}

// --- discovery acceptance --------------------------------------------------

// Sends discovery messages from a peer straight into the Conn, each from its
// own address, and reads acceptance off the candidate list.
struct DiscoTest : ::testing::Test {
  Harness h;
  KeyPair peer = newKeys();
  uint16_t nextPort = 20000;
  void SetUp() override { h.conn->SetPeers({{"p", peer.pub, {}, "", false, false, ""}}); }
  proto::DiscoSecret key(const Key& ours) { return *proto::DiscoKey(ours, peer.priv); }
  proto::Disco ping() { return proto::Disco{proto::kDiscoPing, peer.pub, proto::NewDiscoTxID(), "", {}, {}}; }
  // Delivers b from a fresh address; true when it was accepted.
  bool accepted(std::span<const uint8_t> b) {
    IPPort from(IPAddr::v4(127, 0, 0, 1), nextPort++);
    h.conn->handleDisco(b, from, false);
    return h.hasCandidate(peer.pub, from);
  }
  Bytes timed(Wall at) {
    return proto::SealDiscoTimed(ping(), key(h.keys.pub), base::Time::fromSys(at));
  }
};

TEST_F(DiscoTest, SealingObservedThenClearedByTheMap) {
  EXPECT_TRUE(accepted(proto::Marshal(ping())));
  EXPECT_TRUE(accepted(proto::SealDisco(ping(), key(h.keys.pub))));
  EXPECT_EQ(h.logs.count("seals its disco messages; unsealed ones from it are ignored from now on"), 1);
  EXPECT_FALSE(accepted(proto::Marshal(ping())));
  // Sealed under a wrong key, from ourselves, or unknown: dropped.
  EXPECT_FALSE(accepted(proto::SealDisco(ping(), *proto::DiscoKey(newKeys().pub, peer.priv))));
  proto::Disco mine = ping();
  mine.Sender = h.keys.pub;
  EXPECT_FALSE(accepted(proto::Marshal(mine)));
  // The map says it seals, then says it does not: plain is accepted again.
  h.conn->SetPeers({{"p", peer.pub, {}, "", true, false, ""}});
  h.conn->SetPeers({{"p", peer.pub, {}, "", false, false, ""}});
  EXPECT_TRUE(accepted(proto::Marshal(ping())));
  EXPECT_EQ(h.logs.count("seals its disco messages"), 1);
}

TEST_F(DiscoTest, TimedMessagesRefuseReplaysAndSkew) {
  Wall now = h.clock->wall();
  Bytes first = timed(now);
  EXPECT_TRUE(accepted(first));
  EXPECT_EQ(h.logs.count("times its disco messages; untimed ones from it are ignored from now on"), 1);
  EXPECT_FALSE(accepted(first)) << "a replayed nonce";
  EXPECT_FALSE(accepted(proto::SealDisco(ping(), key(h.keys.pub)))) << "untimed after timed";
  EXPECT_TRUE(accepted(timed(now - 599s)));
  EXPECT_FALSE(accepted(timed(now - 601s)));
  EXPECT_FALSE(accepted(timed(now + 700s)));
  EXPECT_EQ(h.logs.count("'s clock is 10m1s from ours: its direct-path messages are refused"), 1);
  EXPECT_EQ(h.logs.count("'s clock is"), 1) << "the warning is logged once";
  // 600 s after the last timed message, untimed sealed ones count again.
  h.clock->advance(601s);
  EXPECT_TRUE(accepted(proto::SealDisco(ping(), key(h.keys.pub))));
}

TEST_F(DiscoTest, PreviousKeyOpensFor600Seconds) {
  Key oldPub = h.keys.pub;
  KeyPair next = newKeys();
  h.conn->SetSelf(next.pub, next.priv);
  EXPECT_TRUE(accepted(proto::SealDisco(ping(), key(oldPub))));
  EXPECT_TRUE(accepted(proto::SealDisco(ping(), key(next.pub))));
  h.clock->advance(601s);
  EXPECT_FALSE(accepted(proto::SealDisco(ping(), key(oldPub))));
  EXPECT_TRUE(accepted(proto::SealDisco(ping(), key(next.pub))));
}

TEST_F(DiscoTest, CallMeAtMostOncePerSecond) {
  auto callMe = [&](uint16_t port) {
    return proto::Marshal(
        proto::Disco{proto::kDiscoCallMe, peer.pub, proto::NewDiscoTxID(), fmt::format("127.0.0.1:{}", port), {}, {}});
  };
  IPPort a(IPAddr::v4(127, 0, 0, 1), 1111), b(IPAddr::v4(127, 0, 0, 1), 2222), c(IPAddr::v4(127, 0, 0, 1), 3333);
  h.conn->handleDisco(callMe(1111), IPPort(), true);
  EXPECT_TRUE(h.hasCandidate(peer.pub, a));
  h.clock->advance(500ms);
  h.conn->handleDisco(callMe(2222), IPPort(), true);
  EXPECT_FALSE(h.hasCandidate(peer.pub, b));
  h.clock->advance(500ms);
  h.conn->handleDisco(callMe(3333), IPPort(), true);
  EXPECT_TRUE(h.hasCandidate(peer.pub, c));
  // Pings and pongs through a relay are ignored.
  h.conn->handleDisco(proto::Marshal(ping()), IPPort(), true);
  EXPECT_EQ(h.peer(peer.pub).Candidates.size(), 2u);
}

TEST(ConnDisco, FramingFollowsWhatThePeerDoes) {
  Harness h;
  RawSock p1;
  KeyPair peer = newKeys();
  h.conn->SetPeers({{"p", peer.pub, {p1.addr.string()}, "", false, false, ""}});
  auto burst = [&] {
    h.conn->tick();
    std::vector<char> kinds;
    while (auto b = p1.recv(300ms)) kinds.push_back(proto::IsSealedDisco(*b) ? 'S' : proto::IsDisco(*b) ? 'P' : '?');
    return std::string(kinds.begin(), kinds.end());
  };
  EXPECT_EQ(burst(), "SP");
  // Once the peer sealed a message, it hears sealed messages only.
  Bytes sealed = proto::SealDisco(proto::Disco{proto::kDiscoPing, peer.pub, proto::NewDiscoTxID(), "", {}, {}},
                                  *proto::DiscoKey(h.keys.pub, peer.priv));
  h.conn->handleDisco(sealed, IPPort(IPAddr::v4(127, 0, 0, 1), 9), false);
  while (p1.recv(100ms)) {
  }
  h.clock->advance(4s);
  auto kinds = burst();
  EXPECT_EQ(kinds.find('P'), std::string::npos) << kinds;
  EXPECT_NE(kinds.find('S'), std::string::npos) << kinds;
}

// --- infrastructure from the network map ------------------------------------

Bytes ticket(size_t n = 40) { return Bytes(n, 0x5A); }

TEST(ConnInfra, RelayListHomeAndPin) {
  struct Recorder : FakeRelay {
    std::atomic<int> changed{0}, probeSoon{0};
    void infraChanged(bool soon) override {
      ++changed;
      if (soon) ++probeSoon;
    }
  };
  std::mutex m;
  std::vector<std::string> homes;
  Options o;
  o.OnHomeRelay = [&](const std::string& h) {
    std::lock_guard l(m);
    homes.push_back(h);
  };
  Harness h(o, false);
  auto rec = std::make_shared<Recorder>();
  h.conn->setRelayHook(rec);
  auto homesSeen = [&] {
    std::lock_guard l(m);
    return homes;
  };

  // A ticket of another size changes nothing about relays.
  h.conn->SetInfra("", {"192.0.2.11:3340"}, ticket(39));
  EXPECT_EQ(h.conn->HomeRelay(), "");
  EXPECT_TRUE(h.conn->relayList().empty());
  EXPECT_EQ(rec->changed, 0);

  // Unresolvable and non-IPv4 texts are left out; the first relay is home.
  h.conn->SetInfra("", {"garbage", "[2001:db8::1]:3340", "192.0.2.11:0", "[::ffff:192.0.2.11]:3340", "localhost:3341",
                        "192.0.2.12:3340"},
                   ticket());
  EXPECT_THAT(h.conn->relayList(),
              ::testing::ElementsAre(*proto::parseIPPort("192.0.2.11:3340"), *proto::parseIPPort("127.0.0.1:3341"),
                                     *proto::parseIPPort("192.0.2.12:3340")));
  EXPECT_EQ(h.conn->relayTicket(), ticket());
  EXPECT_EQ(h.conn->HomeRelay(), "192.0.2.11:3340");
  EXPECT_EQ(rec->probeSoon, 1);
  ASSERT_TRUE(eventually([&] { return homesSeen().size() == 1; }));
  EXPECT_EQ(homesSeen()[0], "192.0.2.11:3340");
  EXPECT_EQ(h.logs.count("magicsock: home relay"), 0) << "no move is logged for the first home";

  // Home still offered: it stays. Home gone: the first relay takes over.
  h.conn->SetInfra("", {"192.0.2.12:3340", "192.0.2.11:3340"}, ticket());
  EXPECT_EQ(h.conn->HomeRelay(), "192.0.2.11:3340");
  h.conn->SetInfra("", {"192.0.2.12:3340"}, ticket());
  EXPECT_EQ(h.conn->HomeRelay(), "192.0.2.12:3340");
  EXPECT_EQ(h.logs.count("magicsock: home relay 192.0.2.11:3340 -> 192.0.2.12:3340"), 1);
  ASSERT_TRUE(eventually([&] { return homesSeen().size() == 2; }));
  EXPECT_EQ(homesSeen()[1], "192.0.2.12:3340");
  h.conn->SetInfra("", {}, ticket());
  EXPECT_EQ(h.conn->HomeRelay(), "");

  // A pinned relay is home whenever it is offered; its absence is logged
  // once per disappearance.
  Options po;
  po.PinRelay = "192.0.2.13:3340";
  Harness p(po, false);
  const std::string gone = "magicsock: the pinned relay 192.0.2.13:3340 isn't offered (drained or gone)";
  p.conn->SetInfra("", {"192.0.2.11:3340", "192.0.2.13:3340"}, ticket());
  EXPECT_EQ(p.conn->HomeRelay(), "192.0.2.13:3340");
  p.conn->SetInfra("", {"192.0.2.11:3340"}, ticket());
  p.conn->SetInfra("", {"192.0.2.12:3340", "192.0.2.11:3340"}, ticket());
  EXPECT_EQ(p.conn->HomeRelay(), "192.0.2.11:3340");
  EXPECT_EQ(p.logs.count(gone), 1);
  p.conn->SetInfra("", {"192.0.2.11:3340", "192.0.2.13:3340"}, ticket());
  EXPECT_EQ(p.conn->HomeRelay(), "192.0.2.13:3340");
  p.conn->SetInfra("", {"192.0.2.11:3340"}, ticket());
  EXPECT_EQ(p.logs.count(gone), 2);
}

// A UDP socket on loopback that answers STUN requests with a mapped address
// chosen by the request's source port.
struct StunResponder {
  RawSock sock;
  std::function<IPPort(uint16_t fromPort)> mappedFor;
  std::atomic<bool> stop{false};
  std::mutex m;
  std::vector<uint16_t> answered;  // source ports
  std::thread t;
  explicit StunResponder(std::function<IPPort(uint16_t)> f) : mappedFor(std::move(f)) {
    t = std::thread([this] {
      while (!stop) {
        pollfd p{sock.fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        Bytes b(1500);
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = recvfrom(sock.fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n <= 0) continue;
        b.resize(size_t(n));
        auto tx = stun::ParseRequest(b);
        if (!tx) continue;
        uint16_t port = ntohs(from.sin_port);
        IPPort mapped = mappedFor(port);
        auto resp = stun::SuccessResponse(*tx, stun::AddrPort(boost::asio::ip::make_address(mapped.addr().string()),
                                                              mapped.port()));
        sendto(sock.fd, resp.data(), resp.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
        std::lock_guard l(m);
        answered.push_back(port);
      }
    });
  }
  ~StunResponder() {
    stop = true;
    t.join();
  }
  bool answeredOtherThan(uint16_t port) {
    std::lock_guard l(m);
    return std::any_of(answered.begin(), answered.end(), [&](uint16_t p) { return p != port; });
  }
};

TEST(ConnInfra, StunServerIsAskedAtOnceAndEndpointsReachTheAgent) {
  std::mutex m;
  std::vector<std::vector<std::string>> published;
  Conn* self = nullptr;
  Options o;
  o.OnEndpoints = [&](const std::vector<std::string>& eps) {
    // Called without the Conn's lock: the Conn can be asked from here.
    (void)self->Status();
    std::lock_guard l(m);
    published.push_back(eps);
  };
  Harness h(o, true, true);
  self = h.conn.get();
  StunResponder server([](uint16_t) { return *proto::parseIPPort("203.0.113.5:41000"); });
  h.conn->SkipLocalPrefixes({*proto::parseIPPrefix("127.0.0.0/8")});
  h.conn->SetInfra(server.sock.addr.string(), {}, {});
  auto last = [&] {
    std::lock_guard l(m);
    return published.empty() ? std::vector<std::string>{} : published.back();
  };
  ASSERT_TRUE(eventually([&] {
    auto eps = last();
    return std::find(eps.begin(), eps.end(), "203.0.113.5:41000") != eps.end();
  }));
  for (const auto& e : last()) EXPECT_FALSE(e.starts_with("127.")) << e;
  auto st = h.conn->Status();
  EXPECT_EQ(st.PublicAddr, "203.0.113.5:41000");
  EXPECT_EQ(st.Endpoints, h.conn->Endpoints());
  EXPECT_EQ(st.Endpoints, last());
  EXPECT_EQ(h.logs.count("magicsock: public address (STUN) is 203.0.113.5:41000"), 1);
}

// --- hard NAT traversal ----------------------------------------------------

// The plain discovery messages of one type among relayed payloads.
std::vector<proto::Disco> relayedPlain(FakeRelay& r, uint8_t type) {
  std::lock_guard l(r.m);
  std::vector<proto::Disco> out;
  for (const auto& s : r.sent) {
    if (!proto::IsDisco(s.payload)) continue;
    auto d = proto::ParseDisco(s.payload);
    if (d && d->Type == type) out.push_back(*d);
  }
  return out;
}

TEST(ConnHardNAT, PortProbeProducesAHintThatTravelsInACallMe) {
  Harness h({}, true, true);
  // Our NAT gives each destination its own port: the STUN server sees the
  // socket at 40000, the relay at 40001, and a fresh socket at 40123.
  const uint16_t connPort = h.port;
  StunResponder server([&](uint16_t from) {
    return *proto::parseIPPort(from == connPort ? "203.0.113.5:40000" : "203.0.113.5:40123");
  });
  StunResponder relay([](uint16_t) { return *proto::parseIPPort("203.0.113.5:40001"); });
  h.conn->SetInfra(server.sock.addr.string(), {relay.sock.addr.string()}, ticket());
  ASSERT_TRUE(eventually([&] { return h.conn->NATType() == "hard"; }));
  EXPECT_EQ(h.conn->Status().PublicAddr, "203.0.113.5:40000");

  // A new candidate to ping makes the hard side probe its port.
  RawSock peerSock;
  KeyPair peer = newKeys();
  h.conn->SetPeers({{"p", peer.pub, {peerSock.addr.string()}, "", false, false, ""}});
  h.conn->tick();
  ASSERT_TRUE(eventually([&] { return server.answeredOtherThan(connPort); })) << "no probe from a fresh socket";

  // About a second later the hint goes out in a call-me through the relay.
  std::string payload;
  ASSERT_TRUE(eventually([&] {
    h.clock->advance(300ms);
    h.conn->tick();
    for (const auto& d : relayedPlain(*h.relay, proto::kDiscoCallMe))
      if (d.Payload.find("hard:") != std::string::npos) payload = d.Payload;
    return !payload.empty();
  }));
  EXPECT_TRUE(payload.ends_with(",hard:203.0.113.5:40123-40123")) << payload;
  EXPECT_NE(payload.find("203.0.113.5:40000"), std::string::npos) << payload;
}

TEST(ConnHardNAT, CallMeHintSpraysWithinCaps) {
  // Every datagram is counted by destination and none leaves loopback.
  struct Sends {
    std::mutex m;
    std::map<IPPort, int> to;
    std::map<IPPort, proto::DiscoTxID> pingTx;  // the latest plain ping per address
    int total = 0;
  };
  auto sends = std::make_shared<Sends>();
  Options o;
  o.SendFilterForTests = [sends](std::span<const uint8_t> b, const IPPort& to) {
    std::lock_guard l(sends->m);
    ++sends->to[to];
    ++sends->total;
    if (proto::IsDisco(b)) {
      auto d = proto::ParseDisco(b);
      if (d && d->Type == proto::kDiscoPing) sends->pingTx[to] = d->TxID;
    }
    return to.addr().unmap().isLoopback();
  };
  Harness h(o);
  KeyPair peer = newKeys();
  const IPAddr peerIP = *proto::parseIPAddr("203.0.113.9");
  h.conn->SetPeers({{"p", peer.pub, {}, "", false, false, peerIP.string()}});

  auto sprayed = [&] {  // distinct ports on the peer's IP, and the lowest
    std::lock_guard l(sends->m);
    std::set<uint16_t> ports;
    for (const auto& [a, n] : sends->to)
      if (a.addr() == peerIP) ports.insert(a.port());
    return ports;
  };
  auto reset = [&] {
    // Sprays go out in the background: let the last one end first (no send
    // for 100 ms), so that none of its sends count for the next case.
    auto total = [&] {
      std::lock_guard l(sends->m);
      return sends->total;
    };
    EXPECT_TRUE(eventually([&] {
      auto before = total();
      std::this_thread::sleep_for(100ms);
      return total() == before;
    }));
    std::lock_guard l(sends->m);
    sends->to.clear();
    sends->total = 0;
  };
  auto callMe = [&](const std::string& payload) {
    h.conn->handleDisco(
        proto::Marshal(proto::Disco{proto::kDiscoCallMe, peer.pub, proto::NewDiscoTxID(), payload, {}, {}}), IPPort(),
        true);
  };

  // Hundreds of endpoints and a hint: 256 ports around the hint, and at
  // most 24 candidates pinged.
  std::vector<std::string> many;
  for (int i = 0; i < 300; ++i) many.push_back(fmt::format("198.51.100.{}:{}", 1 + i % 250, 1000 + i));
  callMe(proto::CallMePayload(many, "hard:203.0.113.9:40100-40100"));
  ASSERT_TRUE(eventually([&] { return sprayed().size() == 256u; })) << sprayed().size();
  auto ports = sprayed();
  EXPECT_EQ(*ports.begin(), 39900);
  EXPECT_EQ(*ports.rbegin(), 40155);
  EXPECT_EQ(h.peer(peer.pub).Candidates.size(), kMaxCandidates);
  {
    std::lock_guard l(sends->m);
    EXPECT_LE(sends->total, 2 * (256 + int(kMaxCandidates)));  // sealed and plain per ping at most
  }

  struct Case {
    const char* name;
    std::chrono::milliseconds after;  // since the previous call-me
    std::string hint;
    std::string ourNAT;
    size_t want;  // ports sprayed
  } cases[] = {
      {"again within 8 s: no spray", 1500ms, "hard:203.0.113.9:40100-40100", "", 0},
      {"a range over 512 ports is no hint", 8s, "hard:203.0.113.9:2000-60000", "", 0},
      {"another IP than the peer's", 1500ms, "hard:203.0.113.10:40100-40100", "", 0},
      {"two hard NATs do not spray", 1500ms, "hard:203.0.113.9:40100-40100", "hard", 0},
      {"the next one is due", 1500ms, "hard:203.0.113.9:1100-1100", "", 256},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    h.clock->advance(c.after);
    h.stun->nat = c.ourNAT;
    reset();
    callMe(c.hint);
    // Sprays go out in the background: wait for one, or give a wrong one
    // time to show.
    if (c.want == 0) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(eventually([&] { return sprayed().size() == c.want; })) << sprayed().size();
  }
  EXPECT_EQ(*sprayed().begin(), 1024);

  // A pong from one sprayed address makes it the path.
  IPPort hit(peerIP, 1200);
  proto::DiscoTxID tx;
  {
    std::lock_guard l(sends->m);
    ASSERT_TRUE(sends->pingTx.contains(hit));
    tx = sends->pingTx[hit];
  }
  h.conn->handleDisco(proto::Marshal(proto::Disco{proto::kDiscoPong, peer.pub, tx, "198.51.100.77:5000", {}, {}}), hit,
                      false);
  EXPECT_EQ(h.peer(peer.pub).Path, "direct");
  EXPECT_EQ(h.peer(peer.pub).Addr, hit.string());
}

// A call-me's spray (256 pings) is written by a background task, not by the
// receive function that read the call-me: the engine's packets keep flowing.
TEST(ConnHardNAT, SprayLeavesTheReceiveThread) {
  struct Writers {
    std::mutex m;
    std::set<std::thread::id> ids;
    int count = 0;
  };
  auto writers = std::make_shared<Writers>();
  const IPAddr peerIP = *proto::parseIPAddr("203.0.113.9");
  Options o;
  o.SendFilterForTests = [writers, peerIP](std::span<const uint8_t>, const IPPort& to) {
    if (to.addr() == peerIP) {
      std::lock_guard l(writers->m);
      writers->ids.insert(std::this_thread::get_id());
      ++writers->count;
    }
    return to.addr().unmap().isLoopback();
  };
  Harness h(o);
  RawSock peerSock;
  KeyPair peer = newKeys();
  h.conn->SetPeers({{"p", peer.pub, {}, "", false, false, peerIP.string()}});
  peerSock.sendTo(proto::Marshal(proto::Disco{proto::kDiscoCallMe, peer.pub, proto::NewDiscoTxID(),
                                              "hard:203.0.113.9:40100-40100", {}, {}}),
                  h.port);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(writers->m);
    return writers->count >= 256;
  }));
  std::lock_guard l(writers->m);
  for (auto& t : h.threads) EXPECT_FALSE(writers->ids.contains(t.get_id())) << "sprayed from a receive function";
}

}  // namespace
}  // namespace merivane::magicsock
