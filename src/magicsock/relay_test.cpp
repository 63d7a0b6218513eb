// The relay side of the magic socket on loopback: relays are plain UDP
// sockets of the test, the HTTPS tunnel an in-memory stream, and the clock
// moves only when the test says so.
#include "magicsock/relay.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <thread>

#include "magicsock/conn.h"
#include "magicsock/testing_test.h"
#include "proto/relayaddr.h"
#include "wg/crypto.h"

namespace merivane::magicsock {
namespace {

using namespace magictest;

Bytes ticket() {
  Bytes t(40);
  for (size_t i = 0; i < t.size(); i++) t[i] = static_cast<uint8_t>(0x5A + 3 * i);
  return t;
}

// The stamp of a hello with a ticket.
uint64_t stampOf(const Bytes& hello) {
  uint64_t s = 0;
  for (size_t i = 41; i < 49; i++) s = s << 8 | hello.at(i);
  return s;
}

// A UDP socket on 127.0.0.1 that plays a relay.
struct RelaySock : LoopbackSock {
  std::deque<Bytes> stash;  // datagrams read while looking for another type
  std::string text() const { return addr.string(); }
  // The next datagram whose first byte is `type`; others are kept aside.
  std::optional<Bytes> recvType(uint8_t type, std::chrono::milliseconds wait = 5s) {
    for (auto it = stash.begin(); it != stash.end(); ++it) {
      if (!it->empty() && (*it)[0] == type) {
        Bytes b = std::move(*it);
        stash.erase(it);
        return b;
      }
    }
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto b = recv(left);
      if (!b) return std::nullopt;
      if (!b->empty() && (*b)[0] == type) return b;
      stash.push_back(std::move(*b));
    }
  }
  // Everything that arrives within the wait.
  std::vector<Bytes> drain(std::chrono::milliseconds wait = 200ms) {
    std::vector<Bytes> out(stash.begin(), stash.end());
    stash.clear();
    while (auto b = recv(wait)) out.push_back(std::move(*b));
    return out;
  }
};

// Keeps the Conn's own STUN rounds away from the test's relay sockets.
struct QuietStun : StunHook {
  void handleSTUN(std::span<const uint8_t>, const IPPort&) override {}
};

// One direction of an in-memory byte stream.
struct Pipe {
  std::mutex m;
  std::condition_variable cv;
  std::deque<uint8_t> buf;
  bool closed = false;
  base::Status write(std::span<const uint8_t> b) {
    std::lock_guard l(m);
    if (closed) return base::fail("write on closed pipe");
    buf.insert(buf.end(), b.begin(), b.end());
    cv.notify_all();
    return {};
  }
  base::Result<size_t> read(std::span<uint8_t> b, std::chrono::milliseconds wait = 1h) {
    std::unique_lock l(m);
    if (!cv.wait_for(l, wait, [&] { return closed || !buf.empty(); })) return base::fail("timeout");
    if (buf.empty()) return base::fail(base::Error("EOF").withKind("eof"));
    size_t n = std::min(b.size(), buf.size());
    std::copy(buf.begin(), buf.begin() + long(n), b.begin());
    buf.erase(buf.begin(), buf.begin() + long(n));
    return n;
  }
  void close() {
    std::lock_guard l(m);
    closed = true;
    cv.notify_all();
  }
};

// The device's end of a tunnel; the test plays the relay at the other end.
struct FakeTunnel : TunnelStream {
  std::shared_ptr<Pipe> toRelay = std::make_shared<Pipe>(), toDevice = std::make_shared<Pipe>();
  std::atomic<bool> failWrites{false}, closed{false};
  base::Result<size_t> read(std::span<uint8_t> b) override { return toDevice->read(b); }
  base::Status write(std::span<const uint8_t> b, const base::Context&) override {
    if (failWrites) return base::fail("broken pipe");
    return toRelay->write(b);
  }
  base::Status close() override {
    closed = true;
    toRelay->close();
    toDevice->close();
    return {};
  }
  // The relay's side.
  std::optional<Bytes> relayReads(std::chrono::milliseconds wait = 5s) {
    uint8_t hdr[2];
    size_t got = 0;
    while (got < 2) {
      auto n = toRelay->read(std::span<uint8_t>(hdr + got, 2 - got), wait);
      if (!n) return std::nullopt;
      got += *n;
    }
    Bytes b(size_t(hdr[0]) << 8 | hdr[1]);
    got = 0;
    while (got < b.size()) {
      auto n = toRelay->read(std::span<uint8_t>(b).subspan(got), wait);
      if (!n) return std::nullopt;
      got += *n;
    }
    return b;
  }
  // The next frame of this type from the device.
  std::optional<Bytes> relayReadsType(uint8_t type) {
    for (;;) {
      auto b = relayReads();
      if (!b || (!b->empty() && (*b)[0] == type)) return b;
    }
  }
  void relayWrites(std::span<const uint8_t> frame) { ASSERT_TRUE(toDevice->write(*proto::encodeTunnelFrame(frame))); }
};

// Hands out FakeTunnels, or fails while `fail` is set.
struct Dialer {
  std::mutex m;
  std::vector<std::string> dialed;
  std::vector<std::shared_ptr<FakeTunnel>> made;
  bool fail = false;
  TunnelDialer fn() {
    return [this](const base::Context&, const std::string& relay) -> base::Result<std::shared_ptr<TunnelStream>> {
      std::lock_guard l(m);
      dialed.push_back(relay);
      if (fail) return base::fail("dial refused");
      made.push_back(std::make_shared<FakeTunnel>());
      return made.back();
    };
  }
  size_t count() {
    std::lock_guard l(m);
    return dialed.size();
  }
  std::shared_ptr<FakeTunnel> last() {
    std::lock_guard l(m);
    return made.empty() ? nullptr : made.back();
  }
};

Bytes frame(uint8_t type, const Key& k, std::span<const uint8_t> payload) {
  Bytes f(1 + Key::kSize + payload.size());
  f[0] = type;
  std::copy(k.bytes.begin(), k.bytes.end(), f.begin() + 1);
  std::copy(payload.begin(), payload.end(), f.begin() + 1 + Key::kSize);
  return f;
}

const Bytes kAck{kRelayAck, 0};

// A Conn on 127.0.0.1 with its own relay side, a manual clock and one known
// peer; its receive functions run in threads and queue what they deliver.
struct Rig {
  struct Got {
    Bytes b;
    std::string ep;
  };
  std::shared_ptr<wg::ManualClock> clock = std::make_shared<wg::ManualClock>();
  KeyPair keys = newKeys(), peer = newKeys();
  Logs logs;
  Dialer dialer;
  std::unique_ptr<Conn> conn;
  wg::Chan<Got> got{4096};
  std::vector<std::thread> threads;
  uint16_t port = 0;
  int flushes = 0;

  explicit Rig(Options o = {}, bool withDialer = false) {
    o.Self = keys.pub;
    o.Private = keys.priv;
    o.Logf = logs.logf();
    o.BindIP = "127.0.0.1";
    o.Clock = clock;
    // Nothing leaves the machine: only loopback destinations are written to.
    o.SendFilterForTests = [](std::span<const uint8_t>, const IPPort& to) { return to.addr().isLoopback(); };
    if (withDialer) o.Tunnel = dialer.fn();
    conn = std::make_unique<Conn>(std::move(o));
    conn->setStunHook(std::make_shared<QuietStun>());
    conn->SetPeers({{"p", peer.pub, {}, "", false, false, ""}});
    auto r = conn->open(0);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    port = r->port;
    for (auto& fn : r->receivers) {
      threads.emplace_back([this, fn] {
        Bytes store(65535);
        std::span<uint8_t> bufs[1] = {store};
        size_t sizes[1];
        wg::EndpointPtr eps[1];
        for (;;) {
          auto n = fn(bufs, sizes, eps);
          if (!n) return;
          if (*n == 1) got.push({Bytes(store.begin(), store.begin() + long(sizes[0])), eps[0]->dstToString()});
        }
      });
    }
  }
  ~Rig() {
    (void)conn->close();
    for (auto& t : threads) t.join();
  }
  // Waits until everything sock sent before has been handled: a packet sent
  // after it from the same relay comes out of the engine side.
  // Returns how many other deliveries came before.
  int flush(RelaySock& sock) {
    std::string marker = "flush " + std::to_string(++flushes);
    sock.sendTo(frame(kRelayDeliver, peer.pub, wgPacket(marker)), port);
    for (int skipped = 0;; ++skipped) {
      auto g = got.popFor(5s);
      if (!g) {
        ADD_FAILURE() << "nothing came through " << sock.text();
        return -1;
      }
      if (g->b == wgPacket(marker)) return skipped;
    }
  }
  // Answers the probe `probe` from sock after `after` on the clock.
  void answer(RelaySock& sock, const Bytes& probe, std::chrono::nanoseconds after) {
    clock->advance(after);
    Bytes pong = probe;
    pong[0] = kRelayPong;
    sock.sendTo(pong, port);
    flush(sock);
  }
  RelayStat relay(const RelaySock& s) {
    for (auto& r : conn->Status().Relays)
      if (r.Addr == s.text()) return r;
    return {};
  }
};

// --- the home relay choice ---------------------------------------------

TEST(RelayHome, ChooseHome) {
  auto a = [](int port) { return IPPort(IPAddr::v4(192, 0, 2, 1), uint16_t(port)); };
  wg::Mono now = wg::SystemClock().mono();
  auto probe = [&](int port, int rttMs, std::chrono::seconds ago) {
    relayProbe p(a(port));
    p.rtt = std::chrono::milliseconds(rttMs);
    p.lastPong = now - ago;
    return p;
  };
  struct Case {
    const char* name;
    std::vector<relayProbe> relays;
    bool silent;
    std::optional<size_t> want;  // home is port 1
  } cases[] = {
      {"faster by less than a fifth stays", {probe(1, 50, 1s), probe(2, 41, 1s)}, false, std::nullopt},
      {"exactly four fifths stays", {probe(1, 50, 1s), probe(2, 40, 1s)}, false, std::nullopt},
      {"faster by more than a fifth moves", {probe(1, 50, 1s), probe(2, 39, 1s)}, false, 1},
      {"the earlier of two equal ones", {probe(1, 50, 1s), probe(2, 20, 1s), probe(3, 20, 1s)}, false, 1},
      {"a faster relay that stopped answering is ignored", {probe(1, 50, 1s), probe(2, 10, 60s)}, false, std::nullopt},
      {"home not answering but acknowledging stays", {probe(1, 10, 61s), probe(2, 30, 1s)}, false, std::nullopt},
      {"home silent moves to the fastest answering", {probe(1, 10, 61s), probe(2, 30, 1s), probe(3, 20, 1s)}, true, 2},
      {"nobody answering: nothing to move to", {probe(1, 10, 61s), probe(2, 30, 70s)}, true, std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(chooseHome(c.relays, a(1), c.silent, now), c.want) << c.name;
}

TEST(RelayHome, ProbeRoundMovesHomeOnlyWhenClearlyFaster) {
  for (auto [other, moves] : {std::pair{41ms, false}, std::pair{39ms, true}}) {
    RelaySock r1, r2;
    std::mutex m;
    std::vector<std::string> homes;
    Options o;
    o.OnHomeRelay = [&](const std::string& h) {
      std::lock_guard l(m);
      homes.push_back(h);
    };
    Rig h(o);
    h.conn->SetInfra("", {r1.text(), r2.text()}, ticket());
    ASSERT_EQ(h.conn->HomeRelay(), r1.text());
    h.conn->tick();
    auto p1 = r1.recvType(kRelayProbe), p2 = r2.recvType(kRelayProbe);
    ASSERT_TRUE(p1 && p2);
    EXPECT_EQ(p1->size(), 9u);
    EXPECT_NE(*p1, *p2) << "every relay gets its own nonce";
    // The faster relay answers first; the home relay has not answered yet
    // but is not silent either, so nothing moves before its answer.
    h.answer(r2, *p2, other);
    EXPECT_EQ(h.conn->HomeRelay(), r1.text());
    h.answer(r1, *p1, 50ms - other);
    EXPECT_EQ(h.conn->HomeRelay(), moves ? r2.text() : r1.text()) << other.count();
    EXPECT_EQ(h.relay(r1).RTT, "50ms");
    EXPECT_EQ(h.relay(r2).RTT, base::formatDuration(other));
    EXPECT_EQ(h.relay(r2).Home, moves);
    EXPECT_EQ(h.logs.count("magicsock: home relay " + r1.text() + " -> " + r2.text()), moves ? 1 : 0);
    ASSERT_TRUE(eventually([&] {
      std::lock_guard l(m);
      return homes.size() == (moves ? 2u : 1u);
    }));
    // A moved home hears a hello at the next tick.
    if (moves) {
      h.conn->tick();
      EXPECT_TRUE(r2.recvType(kRelayHello));
    }
  }
}

TEST(RelayHome, SilentHomeMovesButAnAcknowledgingOneStays) {
  RelaySock r1, r2;
  Rig h;
  h.conn->SetInfra("", {r1.text(), r2.text()}, ticket());
  h.conn->tick();
  auto p1 = r1.recvType(kRelayProbe), p2 = r2.recvType(kRelayProbe);
  ASSERT_TRUE(p1 && p2);
  h.answer(r1, *p1, 10ms);
  h.answer(r2, *p2, 20ms);
  ASSERT_TRUE(r1.recvType(kRelayHello));
  r1.sendTo(kAck, h.port);
  h.flush(r1);
  EXPECT_TRUE(h.conn->Status().RelayUp);

  // Every 11 s: a hello to the home relay, a probe round every other time.
  // r2 keeps answering at 30 ms; r1 only acknowledges hellos (while ack).
  auto step = [&](bool ack) {
    h.clock->advance(11s);
    h.conn->tick();
    if (auto p = r2.recvType(kRelayProbe, 300ms)) h.answer(r2, *p, 30ms);
    if (ack && r1.recvType(kRelayHello)) {
      r1.sendTo(kAck, h.port);
      h.flush(r1);
    }
  };
  for (int i = 0; i < 7; ++i) step(true);
  EXPECT_EQ(h.relay(r1).RTT, "") << "no answer for more than 60 s";
  EXPECT_EQ(h.conn->HomeRelay(), r1.text()) << "acknowledged hellos keep it home";

  step(false);
  step(false);
  EXPECT_EQ(h.conn->HomeRelay(), r1.text()) << "22 s without an acknowledgement";
  step(false);
  EXPECT_EQ(h.conn->HomeRelay(), r2.text()) << "33 s without an acknowledgement";
  EXPECT_FALSE(h.conn->Status().RelayUp);
}

TEST(RelayUpkeep, HellosAndProbes) {
  // One relay: hellos with key and ticket every 10 s, never a probe.
  RelaySock r;
  Rig h;
  h.conn->SetInfra("", {r.text()}, ticket());
  h.conn->tick();
  auto hello = r.recvType(kRelayHello);
  ASSERT_TRUE(hello);
  ASSERT_EQ(hello->size(), 81u);
  EXPECT_EQ(*hello, helloFrame(h.keys.pub, ticket(), stampOf(*hello)));
  // The key, the ticket's first 8 bytes and a stamp of the wall clock; the
  // rest of the ticket is proven, never shown, so that a copy of a hello
  // sent from elsewhere is not a ticket of its own.
  Bytes t = ticket();
  EXPECT_EQ(Bytes(hello->begin() + 1, hello->begin() + 33), Bytes(h.keys.pub.bytes.begin(), h.keys.pub.bytes.end()));
  EXPECT_EQ(Bytes(hello->begin() + 33, hello->begin() + 41), Bytes(t.begin(), t.begin() + 8));
  EXPECT_EQ(std::search(hello->begin(), hello->end(), t.begin() + 8, t.begin() + 16), hello->end());
  auto wall = std::chrono::system_clock::now().time_since_epoch();
  EXPECT_LT(std::chrono::nanoseconds(stampOf(*hello)), wall);
  EXPECT_GT(std::chrono::nanoseconds(stampOf(*hello)), wall - 1min);
  EXPECT_NE(helloFrame(h.keys.pub, ticket(), stampOf(*hello) + 1), *hello);
  h.clock->advance(10s);
  h.conn->tick();
  EXPECT_FALSE(r.recvType(kRelayHello, 200ms)) << "not before more than 10 s";
  uint64_t last = stampOf(*hello);
  for (int i = 0; i < 4; ++i) {
    h.clock->advance(21s);
    h.conn->tick();
    auto again = r.recvType(kRelayHello);
    ASSERT_TRUE(again) << i;
    EXPECT_GT(stampOf(*again), last) << "every hello is newer than the one before";
    last = stampOf(*again);
  }
  for (auto& b : r.drain()) EXPECT_NE(b[0], kRelayProbe);
  EXPECT_EQ(h.conn->Status().Relays.size(), 1u);

  // A new key is announced at the next tick.
  KeyPair next = newKeys();
  h.conn->SetSelf(next.pub, next.priv);
  h.conn->tick();
  hello = r.recvType(kRelayHello);
  ASSERT_TRUE(hello);
  EXPECT_EQ(*hello, helloFrame(next.pub, ticket(), stampOf(*hello)));

  // NoRelay: neither hellos nor probes, and peers have no relay path.
  RelaySock a, b;
  Options o;
  o.NoRelay = true;
  Rig n(o);
  n.conn->SetInfra("", {a.text(), b.text()}, ticket());
  n.conn->tick();
  n.clock->advance(25s);
  n.conn->tick();
  EXPECT_TRUE(a.drain().empty());
  EXPECT_TRUE(b.drain().empty());
  EXPECT_EQ(n.conn->Status().Peers.at(0).Path, "none");
}

// --- frames ------------------------------------------------------------

TEST(RelayFrames, InboundFramesAreTakenOrDropped) {
  RelaySock r1, r2, stranger;
  Rig h;
  h.conn->SetInfra("", {r1.text(), r2.text()}, ticket());
  KeyPair unknown = newKeys();
  Bytes pkt = wgPacket("data");
  Bytes short2 = frame(kRelayDeliver, h.peer.pub, {});
  short2.pop_back();
  struct Case {
    const char* name;
    RelaySock* from;
    Bytes frame;
    bool delivered;
  } cases[] = {
      {"a packet from a known peer", &r1, frame(kRelayDeliver, h.peer.pub, pkt), true},
      {"from any relay of the list, not only home", &r2, frame(kRelayDeliver, h.peer.pub, pkt), true},
      {"an empty payload of a known peer", &r1, frame(kRelayDeliver, h.peer.pub, {}), true},
      {"a packet from an unknown key", &r1, frame(kRelayDeliver, unknown.pub, pkt), false},
      {"a type-2 frame of 32 bytes", &r1, short2, false},
      {"a type-4 frame of 8 bytes", &r1, Bytes{kRelayPong, 1, 2, 3, 4, 5, 6, 7}, false},
      {"a type-4 frame of 10 bytes", &r1, Bytes{kRelayPong, 1, 2, 3, 4, 5, 6, 7, 8, 9}, false},
      {"a probe answer with a nonce never sent", &r1, Bytes{kRelayPong, 1, 2, 3, 4, 5, 6, 7, 8}, false},
      {"a forward frame (devices never get one)", &r1, frame(kRelayForward, h.peer.pub, pkt), false},
      {"an unknown type", &r1, frame(9, h.peer.pub, pkt), false},
      {"an empty datagram", &r1, Bytes{}, false},
  };
  for (auto& c : cases) {
    c.from->sendTo(c.frame, h.port);
    EXPECT_EQ(h.flush(*c.from), c.delivered ? 1 : 0) << c.name;
  }
  // Deliveries carry the peer's key as endpoint and the payload exactly.
  r1.sendTo(frame(kRelayDeliver, h.peer.pub, pkt), h.port);
  auto g = h.got.popFor(5s);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->b, pkt);
  EXPECT_EQ(g->ep, "pk:" + h.peer.pub.hex());
  // A stranger's frames are not relay frames at all: a type-2 frame from it
  // reaches the engine as an (undecryptable) packet from an address.
  stranger.sendTo(frame(kRelayDeliver, h.peer.pub, pkt), h.port);
  g = h.got.popFor(5s);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->ep, stranger.text());
  EXPECT_EQ(h.relay(r1).RTT, "") << "no unsolicited probe answer counted";
}

TEST(RelayFrames, DiscoveryThroughTheRelayWhateverKeyTheFrameNames) {
  RelaySock r;
  Rig h;
  h.conn->SetInfra("", {r.text()}, ticket());
  KeyPair unknown = newKeys();
  proto::Disco callMe{proto::kDiscoCallMe, h.peer.pub, proto::NewDiscoTxID(), "192.0.2.44:41641", {}, {}};
  r.sendTo(frame(kRelayDeliver, unknown.pub, proto::Marshal(callMe)), h.port);
  h.flush(r);
  auto cands = h.conn->Status().Peers.at(0).Candidates;
  EXPECT_THAT(cands, ::testing::Contains("192.0.2.44:41641"));
}

TEST(RelayFrames, AcknowledgementsCountOnlyFromHome) {
  RelaySock r1, r2;
  Rig h;
  h.conn->SetInfra("", {r1.text(), r2.text()}, ticket());
  r2.sendTo(kAck, h.port);
  h.flush(r2);
  EXPECT_FALSE(h.conn->Status().RelayUp);
  r1.sendTo(Bytes{kRelayAck}, h.port);  // only the first byte matters
  h.flush(r1);
  EXPECT_TRUE(h.conn->Status().RelayUp);
  h.clock->advance(30s);
  EXPECT_TRUE(h.conn->Status().RelayUp);
  h.clock->advance(1ms);
  EXPECT_FALSE(h.conn->Status().RelayUp);
}

TEST(RelayFrames, OutboundDeliverOrForward) {
  RelaySock home, other;
  Rig h;
  h.conn->SetInfra("", {home.text()}, ticket());
  home.sendTo(kAck, h.port);  // the home relay knows us
  h.flush(home);
  Bytes pkt = wgPacket("out");
  std::span<const uint8_t> one[1] = {pkt};
  PeerEndpoint ep(h.peer.pub);
  struct Case {
    const char* name;
    std::string peerHome;
    bool forward;
  } cases[] = {
      {"no home relay of its own", "", false},
      {"the same home relay", home.text(), false},
      {"another home relay", "127.0.0.1:" + std::to_string(other.addr.port()), true},
  };
  for (auto& c : cases) {
    h.conn->SetPeers({{"p", h.peer.pub, {}, c.peerHome, false, false, ""}});
    ASSERT_TRUE(h.conn->send(one, ep)) << c.name;
    auto f = home.recvType(c.forward ? kRelayForward : kRelayDeliver);
    ASSERT_TRUE(f) << c.name;
    Bytes want = frame(c.forward ? kRelayForward : kRelayDeliver, h.peer.pub, {});
    if (c.forward) {
      Bytes field = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
      field.push_back(uint8_t(other.addr.port() >> 8));
      field.push_back(uint8_t(other.addr.port()));
      want.insert(want.end(), field.begin(), field.end());
      EXPECT_EQ(h.conn->Status().Peers.at(0).Path, "relay-forward");
    }
    want.insert(want.end(), pkt.begin(), pkt.end());
    EXPECT_EQ(*f, want) << c.name;
  }
  EXPECT_TRUE(other.drain().empty()) << "everything goes through the home relay";
}

TEST(RelayFrames, ForceRelayUsesTheRelayOverAFreshPath) {
  RelaySock r, direct;
  Options o;
  o.ForceRelay = true;
  Rig h(o);
  h.conn->SetInfra("", {r.text()}, ticket());
  r.sendTo(kAck, h.port);
  h.flush(r);
  h.conn->SetPeers({{"p", h.peer.pub, {direct.text()}, "", false, false, ""}});
  // A ping from the peer is answered, but no ping of ours goes out.
  proto::Disco ping{proto::kDiscoPing, h.peer.pub, proto::NewDiscoTxID(), "", {}, {}};
  h.conn->handleDisco(proto::Marshal(ping), direct.addr, false);
  h.conn->tick();
  int pongs = 0;
  for (auto& b : direct.drain()) {
    if (!proto::IsDisco(b)) continue;  // the sealed copy
    EXPECT_EQ(proto::ParseDisco(b)->Type, proto::kDiscoPong);
    ++pongs;
  }
  EXPECT_EQ(pongs, 1);
  Bytes pkt = wgPacket("forced");
  std::span<const uint8_t> one[1] = {pkt};
  ASSERT_TRUE(h.conn->send(one, PeerEndpoint(h.peer.pub)));
  EXPECT_TRUE(r.recvType(kRelayDeliver));
  EXPECT_TRUE(direct.drain().empty());
}

// Until a peer has a way (the home relay acknowledged our hello, or a pong
// confirmed a direct path) the engine's packets to it wait, and they go as
// soon as the first way appears: a handshake is not lost to a relay that
// does not know us yet and retried only five seconds later.
TEST(RelayFrames, PacketsWaitForTheFirstWayAndGoWhenItAppears) {
  Bytes first = wgPacket("handshake"), second = wgPacket("data");
  std::span<const uint8_t> one[1] = {first}, two[1] = {second};

  // The relay: the hello comes first, and frames only after its answer.
  {
    RelaySock r;
    Rig h;
    h.conn->SetInfra("", {r.text()}, ticket());
    ASSERT_TRUE(h.conn->send(one, PeerEndpoint(h.peer.pub)));
    auto got = r.recv();
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)[0], kRelayHello) << "the hello goes out first, without waiting for a tick";
    EXPECT_FALSE(r.recvType(kRelayDeliver, 200ms)) << "nothing for a peer before the acknowledgement";
    r.sendTo(kAck, h.port);
    auto f = r.recvType(kRelayDeliver);
    ASSERT_TRUE(f);
    EXPECT_EQ(*f, frame(kRelayDeliver, h.peer.pub, first));
    ASSERT_TRUE(h.conn->send(two, PeerEndpoint(h.peer.pub)));
    f = r.recvType(kRelayDeliver);
    ASSERT_TRUE(f);
    EXPECT_EQ(*f, frame(kRelayDeliver, h.peer.pub, second)) << "then straight through";
  }

  // A direct path confirmed while the relay is still silent.
  {
    RelaySock r, peerSock;
    Rig h;
    h.conn->SetPeers({{"p", h.peer.pub, {peerSock.text()}, "", false, false, ""}});
    h.conn->SetInfra("", {r.text()}, ticket());
    ASSERT_TRUE(h.conn->send(one, PeerEndpoint(h.peer.pub)));
    std::optional<proto::Disco> ping;
    while (!ping) {
      auto b = peerSock.recv();
      ASSERT_TRUE(b) << "no ping to the peer's endpoint";
      EXPECT_NE(*b, first) << "nothing before the path is confirmed";
      if (proto::IsDisco(*b)) ping = proto::ParseDisco(*b).value();
    }
    peerSock.sendTo(proto::Marshal(proto::Disco{proto::kDiscoPong, h.peer.pub, ping->TxID, "127.0.0.1:1", {}, {}}),
                    h.port);
    std::optional<Bytes> data;
    while (!data) {
      auto b = peerSock.recv();
      ASSERT_TRUE(b) << "the held packet did not follow the pong";
      if (!proto::IsDisco(*b) && !proto::IsSealedDisco(*b)) data = b;
    }
    EXPECT_EQ(*data, first);
    EXPECT_FALSE(r.recvType(kRelayDeliver, 100ms));
  }
}

// --- the HTTPS tunnel -------------------------------------------------

TEST(RelayTunnel, OpensWhenUDPFailsAndClosesWhenItWorksAgain) {
  RelaySock r;
  Rig h({}, true);
  h.conn->SetInfra("", {r.text()}, ticket());
  h.conn->tick();

  // Nothing acknowledged: not during the first 8 s after Open.
  h.clock->advance(8s);
  h.conn->tunnelStep();
  EXPECT_EQ(h.dialer.count(), 0u);
  h.clock->advance(1ms);
  h.conn->tunnelStep();
  ASSERT_EQ(h.dialer.count(), 1u);
  EXPECT_EQ(h.dialer.dialed[0], r.text());
  EXPECT_EQ(h.logs.count("magicsock: UDP to the relay isn't getting through: relaying over HTTPS"), 1);
  auto tun = h.dialer.last();
  // The hello goes through it at once; its acknowledgement puts the relay
  // up over HTTPS.
  auto hello = tun->relayReadsType(kRelayHello);
  ASSERT_TRUE(hello);
  EXPECT_EQ(*hello, helloFrame(h.keys.pub, ticket(), stampOf(*hello)));
  tun->relayWrites(kAck);
  ASSERT_TRUE(eventually([&] { return h.conn->Status().RelayOverHTTPS; }));
  EXPECT_TRUE(h.conn->Status().RelayUp);

  // Packets both ways go through the tunnel now.
  Bytes pkt = wgPacket("tunnel");
  tun->relayWrites(frame(kRelayDeliver, h.peer.pub, pkt));
  auto g = h.got.popFor(5s);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->b, pkt);
  EXPECT_EQ(g->ep, "pk:" + h.peer.pub.hex());
  std::span<const uint8_t> one[1] = {pkt};
  ASSERT_TRUE(h.conn->send(one, PeerEndpoint(h.peer.pub)));
  auto out = tun->relayReadsType(kRelayDeliver);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, frame(kRelayDeliver, h.peer.pub, pkt));
  for (auto& b : r.drain()) EXPECT_EQ(b[0], kRelayHello) << "only hellos keep going over UDP";

  // UDP works again 15 s in: the tunnel stays until it is 30 s old.
  h.clock->advance(15s);
  h.conn->tick();
  ASSERT_TRUE(r.recvType(kRelayHello));
  r.sendTo(kAck, h.port);
  h.flush(r);
  h.clock->advance(14999ms);
  h.conn->tunnelStep();
  EXPECT_FALSE(tun->closed);
  h.clock->advance(1ms);
  h.conn->tunnelStep();
  EXPECT_TRUE(tun->closed);
  EXPECT_EQ(h.logs.count("magicsock: relay over HTTPS closed (UDP works again)"), 1);
  EXPECT_FALSE(h.conn->Status().RelayOverHTTPS);
  EXPECT_EQ(h.dialer.count(), 1u);
}

TEST(RelayTunnel, WantedRules) {
  // Without a tunnel: an acknowledgement within 18 s keeps it away.
  {
    RelaySock r;
    Rig h({}, true);
    h.conn->SetInfra("", {r.text()}, ticket());
    h.clock->advance(5s);
    r.sendTo(kAck, h.port);
    h.flush(r);
    h.clock->advance(18s);
    h.conn->tunnelStep();
    EXPECT_EQ(h.dialer.count(), 0u);
    h.clock->advance(1ms);
    h.conn->tunnelStep();
    EXPECT_EQ(h.dialer.count(), 1u);
  }
  // With a tunnel older than 30 s: kept while UDP has been silent for more
  // than 20 s.
  {
    RelaySock r;
    Rig h({}, true);
    h.conn->SetInfra("", {r.text()}, ticket());
    h.clock->advance(9s);
    h.conn->tunnelStep();
    ASSERT_EQ(h.dialer.count(), 1u);
    r.sendTo(kAck, h.port);
    h.flush(r);
    h.clock->advance(20s);
    h.conn->tunnelStep();
    EXPECT_FALSE(h.dialer.last()->closed) << "younger than 30 s";
    h.clock->advance(11s);
    h.conn->tunnelStep();
    EXPECT_FALSE(h.dialer.last()->closed) << "31 s without a UDP acknowledgement";
  }
  // No dialer, NoRelay or no home relay: never.
  {
    Options o;
    o.NoRelay = true;
    o.TunnelAlways = true;
    RelaySock r;
    Rig h(o, true);
    h.conn->SetInfra("", {r.text()}, ticket());
    h.clock->advance(60s);
    h.conn->tunnelStep();
    EXPECT_EQ(h.dialer.count(), 0u);
  }
  {
    Rig h({}, true);
    h.clock->advance(60s);
    h.conn->tunnelStep();
    EXPECT_EQ(h.dialer.count(), 0u);
  }
}

TEST(RelayTunnel, AlwaysOpensAtOnceAndStays) {
  RelaySock r;
  Options o;
  o.TunnelAlways = true;
  Rig h(o, true);
  h.conn->SetInfra("", {r.text()}, ticket());
  h.conn->tunnelStep();
  ASSERT_EQ(h.dialer.count(), 1u);
  EXPECT_EQ(h.logs.count("magicsock: relaying over HTTPS (as configured)"), 1);
  for (int i = 0; i < 4; ++i) {
    r.sendTo(kAck, h.port);
    h.flush(r);
    h.clock->advance(15s);
    h.conn->tunnelStep();
  }
  EXPECT_FALSE(h.dialer.last()->closed);
  EXPECT_EQ(h.dialer.count(), 1u);
}

TEST(RelayTunnel, DialFailuresAreRetriedAfterFiveSeconds) {
  RelaySock r;
  Options o;
  o.TunnelAlways = true;
  Rig h(o, true);
  h.dialer.fail = true;
  h.conn->SetInfra("", {r.text()}, ticket());
  h.conn->tunnelStep();
  EXPECT_EQ(h.logs.count("magicsock: relay over HTTPS: dial refused"), 1);
  h.clock->advance(5s);
  h.conn->tunnelStep();
  EXPECT_EQ(h.dialer.count(), 1u);
  h.dialer.fail = false;
  h.clock->advance(1ms);
  h.conn->tunnelStep();
  EXPECT_EQ(h.dialer.count(), 2u);
  EXPECT_TRUE(h.dialer.last());
}

TEST(RelayTunnel, DroppedWhenHomeChangesOrTheStreamFails) {
  RelaySock r1, r2;
  Options o;
  o.TunnelAlways = true;
  Rig h(o, true);
  h.conn->SetInfra("", {r1.text(), r2.text()}, ticket());
  h.conn->tunnelStep();
  auto t1 = h.dialer.last();
  ASSERT_TRUE(t1);

  // Home moves (the map drops it): the tunnel goes, one to the new home
  // comes once more than 5 s passed since the last dial.
  h.conn->SetInfra("", {r2.text()}, ticket());
  h.conn->tunnelStep();
  EXPECT_TRUE(t1->closed);
  EXPECT_EQ(h.logs.count("magicsock: relay over HTTPS closed (home relay changed)"), 1);
  EXPECT_EQ(h.dialer.count(), 1u);
  h.clock->advance(5001ms);
  h.conn->tunnelStep();
  ASSERT_EQ(h.dialer.count(), 2u);
  EXPECT_EQ(h.dialer.dialed[1], r2.text());
  auto t2 = h.dialer.last();

  // The relay acknowledges through the tunnel (a marker frame after it shows
  // it was read).
  t2->relayWrites(kAck);
  t2->relayWrites(frame(kRelayDeliver, h.peer.pub, wgPacket("acked")));
  for (;;) {
    auto g = h.got.popFor(5s);
    ASSERT_TRUE(g);
    if (g->b == wgPacket("acked")) break;
  }
  // A failing write drops the tunnel and the frame goes over UDP instead.
  t2->failWrites = true;
  Bytes pkt = wgPacket("fallback");
  std::span<const uint8_t> one[1] = {pkt};
  ASSERT_TRUE(h.conn->send(one, PeerEndpoint(h.peer.pub)));
  EXPECT_EQ(h.logs.count("magicsock: relay over HTTPS closed (write failed)"), 1);
  auto f = r2.recvType(kRelayDeliver);
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, frame(kRelayDeliver, h.peer.pub, pkt));

  // Reads: a frame of the largest size is taken; a stream that ends inside
  // a frame drops the tunnel; the loop then dials again.
  for (int round = 0; round < 2; ++round) {
    h.clock->advance(5001ms);
    h.conn->tunnelStep();
    auto t = h.dialer.last();
    ASSERT_NE(t, t2);
    t2 = t;
    Bytes big = frame(kRelayDeliver, h.peer.pub, Bytes(proto::kMaxTunnelFrame - 33, 0x77));
    big[33] = 4;
    t->relayWrites(big);
    auto g = h.got.popFor(5s);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->b.size(), proto::kMaxTunnelFrame - 33);
    int before = h.logs.count("magicsock: relay over HTTPS closed (connection lost)");
    if (round == 0) {
      Bytes partial = {0x01, 0x00, kRelayDeliver, 1, 2};  // 256 announced, 3 sent
      ASSERT_TRUE(t->toDevice->write(partial));
    } else {
      ASSERT_TRUE(t->toDevice->write(Bytes{0x00}));  // half a length
    }
    t->toDevice->close();
    ASSERT_TRUE(eventually([&] {
      return h.logs.count("magicsock: relay over HTTPS closed (connection lost)") == before + 1;
    }));
    EXPECT_TRUE(eventually([&] { return t->closed.load(); }));
  }
  EXPECT_FALSE(h.conn->Status().RelayOverHTTPS);
}

TEST(RelayTunnel, CloseEndsTheTunnelAndItsReader) {
  RelaySock r;
  Options o;
  o.TunnelAlways = true;
  Rig h(o, true);
  h.conn->SetInfra("", {r.text()}, ticket());
  h.conn->tunnelStep();
  auto t = h.dialer.last();
  ASSERT_TRUE(t);
  ASSERT_TRUE(h.conn->close());
  EXPECT_TRUE(t->closed);
  EXPECT_EQ(h.logs.count("magicsock: relay over HTTPS closed"), 0);
}

}  // namespace
}  // namespace merivane::magicsock
