// Two engines over an in-memory network: handshake, data both ways, timers
// driven by a manual clock, replay and garbage handling, cookies under load
// and device key rotation.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "wg/noise.h"
#include "wg/device_impl.h"
#include "wg/ratelimiter.h"
#include "wg/test_util.h"

namespace merivane::wg {
namespace {

using namespace std::chrono_literals;
using testing::PairTest;

// Waits (at most a few seconds, as a safety net) until pred holds.
template <class F>
bool eventually(F pred) {
  for (int i = 0; i < 5000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

std::string payloadOf(const Packet& p) { return std::string(p.begin() + 20, p.end()); }

TEST_F(PairTest, HandshakeAndDataBothWays) {
  auto got = aToB("hello b");
  ASSERT_TRUE(got);
  EXPECT_EQ(payloadOf(*got), "hello b");
  EXPECT_EQ(*got, testing::ipv4({10, 0, 0, 1}, {10, 0, 0, 2}, "hello b")) << "packet arrives unchanged";
  auto back = bToA("hello a");
  ASSERT_TRUE(back);
  EXPECT_EQ(payloadOf(*back), "hello a");
  EXPECT_EQ(handshakes(a), 1u);
  EXPECT_TRUE(eventually([&] { return handshakes(b) == 1; }));

  // Many packets in a row arrive in order.
  for (int i = 0; i < 300; ++i) a.tun->inject(testing::ipv4({10, 0, 0, 1}, {10, 0, 0, 2}, std::to_string(i)));
  for (int i = 0; i < 300; ++i) {
    auto p = b.tun->delivered().popFor(5s);
    ASSERT_TRUE(p);
    ASSERT_EQ(payloadOf(*p), std::to_string(i));
  }
  auto sa = a.dev->peerStats(), sb = b.dev->peerStats();
  ASSERT_EQ(sa.size(), 1u);
  EXPECT_GT(sa[0].txBytes, 300u * 32);
  EXPECT_TRUE(eventually([&] { return b.dev->peerStats()[0].rxBytes >= sa[0].txBytes - 200; }));
  EXPECT_TRUE(sa[0].lastHandshake.has_value());
  EXPECT_EQ(sa[0].endpoint, "mem:51002");
}

TEST_F(PairTest, PacketsWithoutPeerOrFromWrongSourceAreDropped) {
  ASSERT_TRUE(aToB("warm up"));
  a.tun->inject(testing::ipv4({10, 0, 0, 1}, {10, 0, 0, 77}, "nobody"));
  EXPECT_TRUE(eventually([&] { return a.dev->drops().noPeer == 1; }));
  // A's side sends a packet whose source B does not allow for A.
  ASSERT_TRUE(a.dev->ipcSet(fmt::format("public_key={}\nallowed_ip=10.0.0.0/24\n", testing::hexKey(b.pub))));
  a.tun->inject(testing::ipv4({10, 0, 0, 9}, {10, 0, 0, 2}, "spoofed"));
  EXPECT_TRUE(eventually([&] { return b.dev->drops().disallowedSource == 1; }));
  ASSERT_TRUE(aToB("still fine"));
}

TEST_F(PairTest, RekeyAfterTimeAndRejectAfterTime) {
  ASSERT_TRUE(aToB("one"));
  EXPECT_EQ(handshakes(a), 1u);

  clock->advance(121s);
  // The initiator's key is older than 120 s: sending starts a new handshake,
  // and the packet still goes out with the old key meanwhile.
  ASSERT_TRUE(aToB("two"));
  EXPECT_TRUE(eventually([&] { return handshakes(a) == 2; }));
  // B has taken the new keys into use (A's first packet under them came),
  // so a handshake that A's timers start after the clock jump below cannot
  // discard them before the held packet arrives.
  EXPECT_TRUE(eventually([&] { return handshakes(b) == 2; }));

  // Hold back one transport packet, then let the keys pass 180 s.
  std::mutex mu;
  std::vector<Packet> held;
  net->setFilter([&](uint16_t from, uint16_t, std::span<const uint8_t> d) {
    if (from != a.port || noise::classify(d) != noise::MessageKind::kTransport || d.size() == 32) return true;
    std::lock_guard l(mu);
    held.emplace_back(d.begin(), d.end());
    return false;
  });
  a.tun->inject(testing::ipv4({10, 0, 0, 1}, {10, 0, 0, 2}, "held"));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(mu);
    return held.size() == 1;
  }));
  net->setFilter(nullptr);

  clock->advance(181s);
  net->deliver(a.port, b.port, held[0], false);
  EXPECT_TRUE(eventually([&] { return b.dev->drops().expiredKey == 1; }));
  EXPECT_FALSE(b.tun->delivered().popFor(50ms)) << "a packet under an expired key must not arrive";

  // Sending after 180 s needs a fresh handshake first.
  ASSERT_TRUE(aToB("three"));
  EXPECT_EQ(handshakes(a), 3u);
}

TEST_F(PairTest, RetransmitsThenGivesUp) {
  std::atomic<int> initiations{0};
  net->setFilter([&](uint16_t, uint16_t, std::span<const uint8_t> d) {
    if (noise::classify(d) == noise::MessageKind::kInitiation) initiations++;
    return false;  // B is unreachable
  });
  a.tun->inject(testing::ipv4({10, 0, 0, 1}, {10, 0, 0, 2}, "lost"));
  ASSERT_TRUE(eventually([&] { return initiations == 1; }));
  for (int i = 0; i < 30; ++i) {
    clock->advance(6s);
    a.dev->runTimers();
  }
  // One first try, then one every REKEY_TIMEOUT until 90 s of attempts.
  EXPECT_EQ(initiations, 20);
}

// Both sides initiate at the same moment (as two agents do when each learns
// of the other): the initiations cross, each side answers the other's and
// drops the answer to its own. The side with the larger key starts again
// shortly after instead of both waiting for the five-second retry.
TEST_F(PairTest, CrossedInitiationsRecoverWithoutTheFiveSecondRetry) {
  // Handshake messages are kept off the network and handed over by the test.
  std::mutex mu;
  std::map<std::pair<uint16_t, noise::MessageKind>, Packet> held;  // by sender and kind
  net->setFilter([&](uint16_t from, uint16_t, std::span<const uint8_t> d) {
    auto kind = noise::classify(d);
    if (kind != noise::MessageKind::kInitiation && kind != noise::MessageKind::kResponse) return true;
    std::lock_guard l(mu);
    held[{from, kind}] = Packet(d.begin(), d.end());
    return false;
  });
  auto heldCount = [&] {
    std::lock_guard l(mu);
    return held.size();
  };
  auto take = [&](uint16_t from, noise::MessageKind kind) {
    std::lock_guard l(mu);
    return held.at({from, kind});
  };
  using noise::MessageKind;
  a.tun->inject(testing::ipv4({10, 0, 0, 1}, {10, 0, 0, 2}, "from a"));
  b.tun->inject(testing::ipv4({10, 0, 0, 2}, {10, 0, 0, 1}, "from b"));
  ASSERT_TRUE(eventually([&] { return heldCount() == 2; }));
  // The initiations cross: each side answers the other's...
  net->deliver(a.port, b.port, take(a.port, MessageKind::kInitiation), false);
  net->deliver(b.port, a.port, take(b.port, MessageKind::kInitiation), false);
  ASSERT_TRUE(eventually([&] { return heldCount() == 4; }));
  net->setFilter(nullptr);
  // ...and each answer reaches a side that no longer waits for it.
  net->deliver(a.port, b.port, take(a.port, MessageKind::kResponse), false);
  net->deliver(b.port, a.port, take(b.port, MessageKind::kResponse), false);
  ASSERT_TRUE(eventually([&] { return a.dev->drops().badHandshake == 1 && b.dev->drops().badHandshake == 1; }));

  clock->advance(100ms);
  a.dev->runTimers();
  b.dev->runTimers();
  auto atB = b.tun->delivered().popFor(5s);
  ASSERT_TRUE(atB) << "no session a tenth of a second after the crossing";
  EXPECT_EQ(payloadOf(*atB), "from a");
  auto atA = a.tun->delivered().popFor(5s);
  ASSERT_TRUE(atA);
  EXPECT_EQ(payloadOf(*atA), "from b");
}

TEST_F(PairTest, KeepaliveAfterReceivingData) {
  std::atomic<int> keepalives{0};
  net->setFilter([&](uint16_t from, uint16_t, std::span<const uint8_t> d) {
    if (from == b.port && noise::classify(d) == noise::MessageKind::kTransport && d.size() == 32) keepalives++;
    return true;
  });
  ASSERT_TRUE(aToB("one"));
  EXPECT_EQ(keepalives, 0);
  clock->advance(11s);
  b.dev->runTimers();
  EXPECT_TRUE(eventually([&] { return keepalives == 1; }))
      << "B answers data it did not reply to with a keepalive after 10 s";
}

TEST_F(PairTest, PersistentKeepalive) {
  ASSERT_TRUE(aToB("one"));
  std::atomic<int> keepalives{0};
  net->setFilter([&](uint16_t from, uint16_t, std::span<const uint8_t> d) {
    if (from == a.port && d.size() == 32) keepalives++;
    return true;
  });
  ASSERT_TRUE(a.dev->ipcSet(fmt::format("public_key={}\npersistent_keepalive_interval=25\n", testing::hexKey(b.pub))));
  EXPECT_TRUE(eventually([&] { return keepalives == 1; })) << "turning it on sends one at once";
  for (int i = 0; i < 4; ++i) {
    clock->advance(26s);
    a.dev->runTimers();
    EXPECT_TRUE(eventually([&] { return keepalives >= 2 + i; })) << i;
  }
}

TEST_F(PairTest, ReplayedAndGarbageDatagramsAreDropped) {
  std::mutex mu;
  std::vector<Packet> seen;
  net->setFilter([&](uint16_t from, uint16_t, std::span<const uint8_t> d) {
    std::lock_guard l(mu);
    if (from == a.port) seen.emplace_back(d.begin(), d.end());
    return true;
  });
  ASSERT_TRUE(aToB("original"));
  Packet transport, initiation;
  {
    std::lock_guard l(mu);
    for (auto& p : seen) {
      if (noise::classify(p) == noise::MessageKind::kTransport && p.size() > 32) transport = p;
      if (noise::classify(p) == noise::MessageKind::kInitiation) initiation = p;
    }
  }
  ASSERT_FALSE(transport.empty());
  ASSERT_FALSE(initiation.empty());
  net->setFilter(nullptr);

  Packet badTag = transport;
  badTag.back() ^= 1;
  Packet unknownIndex = transport;
  unknownIndex[4] ^= 0xff;
  Packet badMac = initiation;
  badMac[120] ^= 1;
  Packet random148(148, 0xab);
  noise::storeLE32(random148.data(), 1);
  Packet shortResponse(91, 0);
  noise::storeLE32(shortResponse.data(), 2);
  struct Case {
    const char* name;
    Packet data;
    uint64_t DropCounters::*counter;
  };
  std::vector<Case> cases = {
      {"replayed transport", transport, &DropCounters::replayed},
      {"bad tag", badTag, &DropCounters::decryptFailed},
      {"unknown receiver", unknownIndex, &DropCounters::unknownReceiver},
      {"replayed initiation", initiation, &DropCounters::badHandshake},
      {"initiation with bad mac1", badMac, &DropCounters::badHandshake},
      {"garbage initiation", random148, &DropCounters::badHandshake},
      {"short response", shortResponse, &DropCounters::invalidMessage},
      {"empty", Packet{}, &DropCounters::invalidMessage},
      {"unknown type", Packet(40, 9), &DropCounters::invalidMessage},
  };
  for (auto& c : cases) {
    uint64_t before = b.dev->drops().*c.counter;
    net->deliver(a.port, b.port, c.data, false);
    EXPECT_TRUE(eventually([&] { return b.dev->drops().*c.counter == before + 1; })) << c.name;
  }
  EXPECT_FALSE(b.tun->delivered().popFor(20ms)) << "nothing reached the tunnel";
  ASSERT_TRUE(aToB("still works"));
}

// The endpoint follows a peer only to where an authentic packet came from:
// a forged transport header (its receiver index is sent in clear) or a
// replayed packet from another address, in the same receive batch after a
// real one, leaves it where it was.
TEST_F(PairTest, EndpointRoamsOnlyToAuthenticPackets) {
  ASSERT_TRUE(aToB("warm up"));
  std::mutex mu;
  std::vector<Packet> held;  // A's data packets, kept off the network
  net->setFilter([&](uint16_t from, uint16_t, std::span<const uint8_t> d) {
    if (from != a.port || noise::classify(d) != noise::MessageKind::kTransport || d.size() == 32) return true;
    std::lock_guard l(mu);
    held.emplace_back(d.begin(), d.end());
    return false;
  });
  for (const char* s : {"one", "two", "three"}) a.tun->inject(testing::ipv4({10, 0, 0, 1}, {10, 0, 0, 2}, s));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(mu);
    return held.size() == 3;
  }));
  net->setFilter(nullptr);
  Packet forged(32, 0);
  noise::storeLE32(forged.data(), noise::kTypeTransport);
  std::copy(held[0].begin() + 4, held[0].begin() + 8, forged.begin() + 4);  // the session's receiver index
  noise::storeLE64(forged.data() + 8, 1u << 20);

  auto endpointAtB = [&] { return b.dev->peerStats().at(0).endpoint; };
  struct Case {
    const char* name;
    std::vector<MemDatagram> batch;
    uint64_t DropCounters::*dropped;  // counts the second datagram; null when there is none
    std::string want;
  } cases[] = {
      {"real, then forged from elsewhere", {{held[0], a.port}, {forged, 6666}}, &DropCounters::decryptFailed,
       "mem:51001"},
      {"real, then replayed from elsewhere", {{held[1], a.port}, {held[1], 6667}}, &DropCounters::replayed,
       "mem:51001"},
      {"real from a new address", {{held[2], 6668}}, nullptr, "mem:6668"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t before = c.dropped ? b.dev->drops().*c.dropped : 0;
    ASSERT_TRUE(net->deliverBatch(b.port, c.batch));
    ASSERT_TRUE(b.tun->delivered().popFor(5s)) << "the real packet arrives";
    if (c.dropped) {
      EXPECT_TRUE(eventually([&] { return b.dev->drops().*c.dropped == before + 1; }));
    }
    EXPECT_EQ(endpointAtB(), c.want);
  }
}

TEST_F(PairTest, NewPrivateKeyAtRunTime) {
  ASSERT_TRUE(aToB("before"));
  crypto::Key newPriv = crypto::generatePrivateKey();
  crypto::Key newPub = crypto::publicKey(newPriv);
  ASSERT_TRUE(b.dev->ipcSet("private_key=" + testing::hexKey(newPriv) + "\n"));
  EXPECT_EQ(*b.dev->publicKey(), newPub);
  ASSERT_TRUE(a.dev->ipcSet(fmt::format("public_key={}\nremove=true\npublic_key={}\nendpoint=mem:{}\nallowed_ip=10.0.0.2/32\n",
                                        testing::hexKey(b.pub), testing::hexKey(newPub), b.port)));
  b.pub = newPub;
  clock->advance(6s);
  auto got = aToB("after");
  ASSERT_TRUE(got);
  EXPECT_EQ(payloadOf(*got), "after");
  auto back = bToA("reply");
  ASSERT_TRUE(back);
}

class LoadedPairTest : public PairTest {
 protected:
  void SetUp() override {
    DeviceOptions o;
    o.underLoadQueueLength = 0;  // B always counts as under load
    makePair(o);
  }
};

TEST_F(LoadedPairTest, CookieReplyUnderLoad) {
  a.tun->inject(testing::ipv4({10, 0, 0, 1}, {10, 0, 0, 2}, "through the cookie"));
  ASSERT_TRUE(eventually([&] { return b.dev->drops().cookieRepliesSent == 1; }));
  EXPECT_EQ(handshakes(a), 0u) << "no handshake without the cookie";
  // The retransmission carries MAC2 from the cookie and is accepted.
  std::optional<Packet> got;
  for (int i = 0; i < 5 && !got; ++i) {
    clock->advance(6s);
    a.dev->runTimers();
    got = b.tun->delivered().popFor(500ms);
  }
  ASSERT_TRUE(got);
  EXPECT_EQ(payloadOf(*got), "through the cookie");
  EXPECT_GE(b.dev->drops().cookieRepliesSent, 1u);
}

TEST(Device, InitiationFloodIsAnsweredWithCookies) {
  auto net = std::make_shared<MemNet>();
  auto tun = std::make_shared<MemTun>();
  auto bind = std::make_shared<MemBind>(net);
  DeviceOptions o;
  o.logf = base::Logf::discard();
  o.underLoadQueueLength = 8;
  Device dev(tun, bind, o);
  crypto::Key priv = crypto::generatePrivateKey(), pub = crypto::publicKey(priv);
  ASSERT_TRUE(dev.ipcSet("private_key=" + testing::hexKey(priv) + "\nlisten_port=5000\n"));
  ASSERT_TRUE(dev.up());
  // Initiations from a stranger with valid MAC1 but no cookie, as fast as possible.
  noise::Identity stranger;
  stranger.priv = crypto::generatePrivateKey();
  stranger.pub = crypto::publicKey(stranger.priv);
  stranger.set = true;
  noise::CookieGenerator gen;
  gen.init(pub);
  std::vector<Packet> msgs;
  for (int i = 0; i < 16; ++i) {
    noise::Handshake hs;
    hs.remoteStatic = pub;
    Packet msg(noise::kInitiationSize);
    ASSERT_TRUE(noise::createInitiation(stranger, hs, 1000 + i, std::chrono::system_clock::now(), msg.data()));
    gen.addMacs(msg, std::chrono::steady_clock::now());
    msgs.push_back(msg);
  }
  for (int i = 0; i < 4000; ++i) net->deliver(6000, 5000, msgs[i % msgs.size()], false);
  EXPECT_TRUE(eventually([&] { return dev.drops().cookieRepliesSent > 0; }));
  dev.close();
}

TEST(Device, InitiationsBeyondASourcesRateAreDroppedUnderLoad) {
  auto net = std::make_shared<MemNet>();
  auto clock = std::make_shared<ManualClock>();
  DeviceOptions o;
  o.logf = base::Logf::discard();
  o.clock = clock;
  o.timerThread = false;
  o.underLoadQueueLength = 0;  // always under load
  Device dev(std::make_shared<MemTun>(), std::make_shared<MemBind>(net), o);
  crypto::Key priv = crypto::generatePrivateKey(), pub = crypto::publicKey(priv);
  ASSERT_TRUE(dev.ipcSet("private_key=" + testing::hexKey(priv) + "\nlisten_port=5000\n"));
  ASSERT_TRUE(dev.up());

  // A stranger at port 6000 first earns a cookie, then floods with
  // initiations that carry it.
  MemBind stranger(net);
  auto opened = stranger.open(6000);
  ASSERT_TRUE(opened);
  noise::Identity id;
  id.priv = crypto::generatePrivateKey();
  id.pub = crypto::publicKey(id.priv);
  id.set = true;
  noise::CookieGenerator gen;
  gen.init(pub);
  uint32_t sender = 1000;
  auto initiation = [&] {
    noise::Handshake hs;
    hs.remoteStatic = pub;
    Packet msg(noise::kInitiationSize);
    EXPECT_TRUE(noise::createInitiation(id, hs, sender++, clock->wall(), msg.data()));
    gen.addMacs(msg, clock->mono());
    return msg;
  };
  auto first = initiation();
  ASSERT_TRUE(stranger.send(std::array{std::span<const uint8_t>(first)}, MemEndpoint(5000)));
  Packet reply(noise::kCookieReplySize + 16);
  size_t size = 0;
  EndpointPtr from;
  auto got = opened->receivers[0](std::array{std::span<uint8_t>(reply)}, std::span(&size, 1), std::span(&from, 1));
  ASSERT_TRUE(got);
  ASSERT_EQ(size, noise::kCookieReplySize);
  ASSERT_TRUE(gen.consumeReply(reply.data(), clock->mono()));

  auto flood = [&](int n) {
    for (int i = 0; i < n; ++i) net->deliver(6000, 5000, initiation(), false);
  };
  auto handled = [&] { return dev.drops().badHandshake; };  // unknown peer: opened, then refused
  flood(20);
  ASSERT_TRUE(eventually([&] { return handled() + dev.drops().rateLimited == 20; }));
  EXPECT_EQ(handled(), uint64_t(kRateBurst));
  EXPECT_EQ(dev.drops().rateLimited, uint64_t(20 - kRateBurst));
  // A token comes back every 50 ms.
  clock->advance(50ms);
  flood(3);
  ASSERT_TRUE(eventually([&] { return handled() + dev.drops().rateLimited == 23; }));
  EXPECT_EQ(handled(), uint64_t(kRateBurst) + 1);
  EXPECT_EQ(dev.drops().cookieRepliesSent, 1u);
  (void)stranger.close();
  dev.close();
}

// Each peer may have only so many packets waiting inside the engine in each
// direction: past that, large packets are dropped (the oldest on the way
// out, before decryption on the way in) instead of queueing without end;
// small ones (pings, acknowledgements) are spared up to twice the cap.
class CappedPairTest : public PairTest {
 protected:
  void SetUp() override {
    DeviceOptions o;
    o.queueLimit = 4;
    makePair(o, o);
  }
};

TEST_F(CappedPairTest, PacketsBeyondThePeersCapAreDropped) {
  ASSERT_TRUE(aToB("warm up"));
  std::this_thread::sleep_for(20ms);  // the warm-up batch has left A's queue
  // Six large packets, then two small ones, as the test's eight.
  auto packet = [](const std::string& tag, int i) {
    std::string payload = tag + std::to_string(i);
    if (i < 6) payload += std::string(300, '.');
    return testing::ipv4({10, 0, 0, 1}, {10, 0, 0, 2}, payload);
  };
  auto tagOf = [](const Packet& p) { return payloadOf(p).substr(0, payloadOf(p).find('.')); };

  // Out: all eight read at once from A's tunnel device.
  std::vector<Packet> eight;
  for (int i = 0; i < 8; ++i) eight.push_back(packet("out", i));
  ASSERT_TRUE(a.tun->injectAll(eight));
  for (const char* want : {"out4", "out5", "out6", "out7"}) {
    auto p = b.tun->delivered().popFor(5s);
    ASSERT_TRUE(p);
    EXPECT_EQ(tagOf(*p), want);
  }
  EXPECT_EQ(a.dev->drops().queueFull, 4u);

  // In: eight real packets reach B in one receive batch.
  std::mutex mu;
  std::vector<MemDatagram> held;
  net->setFilter([&](uint16_t from, uint16_t, std::span<const uint8_t> d) {
    if (from != a.port || noise::classify(d) != noise::MessageKind::kTransport || d.size() == 32) return true;
    std::lock_guard l(mu);
    held.push_back({Packet(d.begin(), d.end()), from});
    return false;
  });
  for (int i = 0; i < 8; ++i) {
    a.tun->inject(packet("in", i));
    ASSERT_TRUE(eventually([&] {
      std::lock_guard l(mu);
      return held.size() == size_t(i + 1);
    }));
  }
  net->setFilter(nullptr);
  ASSERT_TRUE(net->deliverBatch(b.port, held));
  for (const char* want : {"in0", "in1", "in2", "in3", "in6", "in7"}) {
    auto p = b.tun->delivered().popFor(5s);
    ASSERT_TRUE(p);
    EXPECT_EQ(tagOf(*p), want);
  }
  EXPECT_TRUE(eventually([&] { return b.dev->drops().queueFull == 2; }));
  EXPECT_FALSE(b.tun->delivered().popFor(20ms));
  ASSERT_TRUE(aToB("still fine"));
}

TEST(Padding, UpToSixteenButNotPastTheMtu) {
  struct Case {
    size_t len, mtu, want;
  } cases[] = {
      {0, 1420, 0},      {1, 1420, 16},    {90, 1420, 96},   {1420, 1420, 1420},
      {1415, 1420, 1420}, {90, 93, 93},    {93, 93, 93},     {90, 0, 96},
      {1505, 1420, 1516},  // larger than the MTU: only its last part is padded
  };
  for (auto& c : cases) EXPECT_EQ(paddedLength(c.len, c.mtu), c.want) << c.len << " bytes, MTU " << c.mtu;
}

TEST_F(PairTest, FollowsTheTunnelDevicesMtuAndUpDown) {
  ASSERT_TRUE(aToB("warm up"));
  EXPECT_EQ(a.dev->mtu(), 1420);
  std::atomic<size_t> lastSize{0};
  net->setFilter([&](uint16_t from, uint16_t, std::span<const uint8_t> d) {
    if (from == a.port && d.size() > 32) lastSize = d.size();
    return true;
  });
  std::string payload(70, 'x');  // a 90-byte IPv4 packet
  auto sendAndMeasure = [&] {
    lastSize = 0;
    if (!aToB(payload)) return size_t(0);
    return lastSize.load();
  };
  EXPECT_EQ(sendAndMeasure(), 16 + 96 + 16u);
  a.tun->setMtu(93);
  ASSERT_TRUE(eventually([&] { return a.dev->mtu() == 93; }));
  EXPECT_EQ(sendAndMeasure(), 16 + 93 + 16u) << "padding stops at the MTU";

  a.tun->events().tryPush(TunEvent::Down);
  ASSERT_TRUE(eventually([&] { return !a.dev->isUp(); }));
  a.tun->inject(testing::ipv4({10, 0, 0, 1}, {10, 0, 0, 2}, "while down"));
  EXPECT_FALSE(b.tun->delivered().popFor(50ms)) << "a down interface sends nothing";
  a.tun->events().tryPush(TunEvent::Up);
  ASSERT_TRUE(eventually([&] { return a.dev->isUp(); }));
  clock->advance(6s);
  auto got = aToB("up again");
  ASSERT_TRUE(got);
  EXPECT_EQ(payloadOf(*got), "up again");
}

}  // namespace
}  // namespace merivane::wg
