/*
 * Tests filteredTUN, which sits between the engine and a TUN device. Packets read from the device
 * pass a name-service resolver that answers or consumes queries, packets written toward the OS
 * pass packetFilter and, if set, a packetForwarder, and an optional pump thread merges device
 * reads with injected packets. TunFixture wires an in-memory device, a filter for this device's
 * IPv4 and IPv6 mesh addresses and a fake resolver. Bufs reproduces the engine's buffer layout
 * with headroom before each packet. The last tests check the IPv4 and UDP packet builders against
 * an independently computed ones'-complement sum.
 */
#include "agent/tunwrap.h"

#include <gtest/gtest.h>

#include <future>

#include "wg/memory.h"

namespace merivane::agent {
namespace {

using proto::IPAddr;
using wg::Packet;

// Dereferences the parse result without a check, so only literals known to parse belong here.
IPAddr ip(std::string_view s) { return *proto::parseIPAddr(s); }

const IPAddr kSelf = ip("100.64.0.1");
const IPAddr kPeer = ip("100.64.0.2");
const IPAddr kDNS = ip("100.100.100.100");
const proto::IPPrefix kMesh6 = *proto::parseIPPrefix("fd11:2233:4455::/64");
const IPAddr kSelf6 = ip("fd11:2233:4455::6440:1");
const IPAddr kPeer6 = ip("fd11:2233:4455::6440:2");

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Uses the production builder, so packets the tests expect are byte-identical to those built
// elsewhere with the same arguments.
Packet udp(IPAddr src, IPAddr dst, uint16_t sport, uint16_t dport, std::string_view payload = "x") {
  return buildUDP4(sport, dport, bytes(payload), src, dst);
}

// Builds a minimal 48-byte IPv6 packet by hand: a 40-byte header with version 6, payload length 8,
// next header UDP and hop limit 64, then only the two UDP ports; UDP length and checksum stay
// zero, which is enough for the address and port decisions under test.
Packet udp6(IPAddr src, IPAddr dst, uint16_t sport, uint16_t dport) {
  Packet p(48);
  p[0] = 0x60;
  p[5] = 8;
  p[6] = kProtoUDP;
  p[7] = 64;
  std::copy(src.bytes(), src.bytes() + 16, p.begin() + 8);
  std::copy(dst.bytes(), dst.bytes() + 16, p.begin() + 24);
  p[40] = sport >> 8, p[41] = sport & 0xFF, p[42] = dport >> 8, p[43] = dport & 0xFF;
  return p;
}

// Answers UDP port 53 queries to its address with "answer:" + query; a
// query with the payload "drop" is consumed without an answer.
struct FakeResolver : meshResolver {
  // Offsets assume a 20-byte IPv4 header: destination address at 16..19, UDP destination port at
  // 22..23, payload from 28. Anything shorter, not UDP, to another address or another port returns
  // false, so filteredTUN passes it on.
  bool handlePacket(std::span<const uint8_t> pkt, std::vector<uint8_t>& reply) override {
    if (pkt.size() < 28 || pkt[9] != kProtoUDP) return false;
    if (IPAddr::from4(std::array<uint8_t, 4>{pkt[16], pkt[17], pkt[18], pkt[19]}) != kDNS) return false;
    if ((pkt[22] << 8 | pkt[23]) != 53) return false;
    std::string q(pkt.begin() + 28, pkt.end());
    // Counts every query it consumes, answered or not; the tests compare this with the number of
    // queries injected.
    ++handled;
    if (q == "drop") return true;
    auto src = IPAddr::from4(std::array<uint8_t, 4>{pkt[12], pkt[13], pkt[14], pkt[15]});
    // The answer swaps the endpoints, so a query from source port 5353 gets an answer from port 53
    // addressed to port 5353 at the query's source address.
    reply = buildUDP4(53, static_cast<uint16_t>(pkt[20] << 8 | pkt[21]), bytes("answer:" + q), kDNS, src);
    return true;
  }
  IPAddr address() const override { return kDNS; }
  int handled = 0;
};

struct FakeForwarder : packetForwarder {
  // One of the three prefixes is a /48 that encloses the mesh IPv6 /64, so a mesh address that is
  // not this device's still counts as wanted.
  bool wants(const IPAddr& dst) override {
    return proto::parseIPPrefix("192.168.0.0/16")->contains(dst) ||
           proto::parseIPPrefix("2001:db8::/32")->contains(dst) ||
           proto::parseIPPrefix("fd11:2233:4455::/48")->contains(dst);
  }
  // Keeps a copy of every packet handed over; the tests check only how many arrived.
  void handle(std::span<const uint8_t> pkt) override { got.emplace_back(pkt.begin(), pkt.end()); }
  std::vector<Packet> got;
};

// Buffers as the engine hands them over: packets behind 16 bytes of headroom.
struct Bufs {
  // By default each of the n buffers holds the headroom plus 1500 bytes; each span views a whole
  // buffer, headroom included, and sizes receives the packet length read into it.
  explicit Bufs(size_t n, size_t size = wg::kHeadroom + 1500) : store(n, Packet(size)), sizes(n) {
    for (auto& s : store) spans.emplace_back(s);
  }
  // Buffers holding exactly these packets, for a write.
  static Bufs of(const std::vector<Packet>& pkts) {
    // Starts empty and never fills sizes, so packet() is only meaningful on buffers built by the
    // constructor and filled by read.
    Bufs b(0);
    for (const auto& p : pkts) {
      Packet s(wg::kHeadroom);
      s.insert(s.end(), p.begin(), p.end());
      b.store.push_back(std::move(s));
    }
    // Spans are taken only after store has stopped growing, so each refers to its element's final
    // storage.
    for (auto& s : b.store) b.spans.emplace_back(s);
    return b;
  }
  // Copies out buffer i's packet: sizes[i] bytes starting right after the headroom.
  Packet packet(size_t i) const {
    return Packet(store[i].begin() + wg::kHeadroom, store[i].begin() + wg::kHeadroom + sizes[i]);
  }
  std::vector<Packet> store;
  std::vector<std::span<uint8_t>> spans;
  std::vector<size_t> sizes;
};

struct TunFixture : ::testing::Test {
  // The last argument caps packets per read at 16, enough for all four packets the first test
  // injects; another test passes 1 to get one packet per read.
  std::shared_ptr<wg::MemTun> mem = std::make_shared<wg::MemTun>("mem0", 1280, 16);
  std::shared_ptr<packetFilter> filter =
      std::make_shared<packetFilter>(base::Logf::discard(), kSelf, kMesh6, kSelf6);
  std::shared_ptr<FakeResolver> dns = std::make_shared<FakeResolver>();
  // The tunnel gets both of this device's mesh addresses as well as the filter; forUs is checked
  // against them below.
  std::unique_ptr<filteredTUN> tun = std::make_unique<filteredTUN>(mem, filter, dns, kSelf, kSelf6);

  // Registers the peer's IPv6 mesh address with the filter before each test runs.
  void SetUp() override { filter->SetKnown6(std::vector<IPAddr>{kPeer6}); }

  // Drains, without waiting, every packet the tunnel has written to the OS side of the in-memory
  // device.
  std::vector<Packet> deliveredToOS() {
    std::vector<Packet> out;
    while (auto p = mem->delivered().tryPop()) out.push_back(std::move(*p));
    return out;
  }
};

TEST_F(TunFixture, DirectReadAnswersNameQueriesAndPassesTheRest) {
  auto q1 = udp(kSelf, kDNS, 5353, 53, "q1");
  auto a = udp(kSelf, kPeer, 5000, 7000, "a");
  auto q2 = udp(kSelf, kDNS, 5354, 53, "drop");
  auto b = udp(kSelf, kPeer, 5001, 7001, "bb");
  // The answered query and the dropped query sit between ordinary packets, so the read must skip
  // both and still return a and b in order.
  for (const auto& p : {q1, a, q2, b}) mem->inject(p);

  Bufs bufs(8);
  // Of the four packets, q1 is answered and q2 consumed, leaving a and b, so the count is 2.
  auto n = tun->read(bufs.spans, bufs.sizes, wg::kHeadroom);
  ASSERT_TRUE(n) << n.error().message();
  ASSERT_EQ(*n, 2u);
  EXPECT_EQ(bufs.packet(0), a);
  EXPECT_EQ(bufs.packet(1), b);
  EXPECT_EQ(dns->handled, 2);
  auto os = deliveredToOS();
  ASSERT_EQ(os.size(), 1u) << "one answer; the dropped query has none";
  EXPECT_EQ(os[0], udp(kDNS, kSelf, 53, 5353, "answer:q1"));

  // The outgoing flows were recorded: answers pass even with no rules.
  filter->Set(proto::PacketFilter{});
  // Worked case: the reads recorded 5000 to 7000 and 5001 to 7001, so replies from 7000 and 7001
  // pass, while the reply from 7002 to 5002 matches no outgoing flow and is dropped.
  auto answers = Bufs::of({udp(kPeer, kSelf, 7000, 5000), udp(kPeer, kSelf, 7001, 5001),
                           udp(kPeer, kSelf, 7002, 5002)});
  auto w = tun->write(answers.spans, wg::kHeadroom);
  ASSERT_TRUE(w);
  // write counts every buffer as handled, the dropped one included; only the OS delivery count and
  // the Dropped counter show the drop.
  EXPECT_EQ(*w, 3u);
  EXPECT_EQ(deliveredToOS().size(), 2u);
  EXPECT_EQ(filter->Dropped.load(), 1u);
}

TEST_F(TunFixture, DirectReadReadsAgainWhenEverythingWasConsumed) {
  auto one = std::make_shared<wg::MemTun>("mem1", 1280, 1);  // one packet per read
  filteredTUN t(one, filter, dns, kSelf, kSelf6);
  auto next = udp(kSelf, kPeer, 1, 2);
  // With one packet per device read, the first read yields only the consumed query, so read must
  // go back to the device rather than return zero packets.
  one->inject(udp(kSelf, kDNS, 5353, 53, "drop"));
  one->inject(next);
  Bufs bufs(4);
  auto n = t.read(bufs.spans, bufs.sizes, wg::kHeadroom);
  ASSERT_TRUE(n);
  ASSERT_EQ(*n, 1u);
  EXPECT_EQ(bufs.packet(0), next);

  // Once the device is closed, read returns its closed error instead of an empty batch.
  one->close();
  auto err = t.read(bufs.spans, bufs.sizes, wg::kHeadroom);
  ASSERT_FALSE(err);
  EXPECT_TRUE(wg::isClosed(err.error()));
}

TEST_F(TunFixture, InboundDecisions) {
  auto fwd = std::make_shared<FakeForwarder>();
  // Judging by the cases, the first rule admits the peer to port 22 on this device and the second
  // admits it to port 80 inside the forwarded subnet; every other port is refused.
  filter->Set(proto::PacketFilter{{proto::FilterRule{{kPeer.string()}, {{"", 22, 22}}, {}},
                                   proto::FilterRule{{kPeer.string()}, {{"", 80, 80}}, {"192.168.1.0/24"}}}});
  // Each case states where one written packet must end up (the OS or the forwarder) and whether
  // the filter's Dropped counter rises by one.
  struct Case {
    std::string name;
    bool withForwarder;
    Packet pkt;
    bool toOS;
    bool forwarded;
    bool counted;
  } cases[] = {
      {"allowed, for this device", false, udp(kPeer, kSelf, 9, 22), true, false, false},
      {"refused, for this device", false, udp(kPeer, kSelf, 9, 23), false, false, true},
      {"another address, no forwarder", false, udp(kPeer, ip("192.168.1.5"), 9, 80), false, false, true},
      {"to the name-service address", false, udp(kPeer, kDNS, 9, 53), false, false, false},
      {"allowed into a forwarded subnet", true, udp(kPeer, ip("192.168.1.5"), 9, 80), false, true, false},
      {"refused into a forwarded subnet", true, udp(kPeer, ip("192.168.1.5"), 9, 81), false, false, true},
      {"foreign but not wanted", true, udp(kPeer, ip("10.1.1.1"), 9, 80), false, false, true},
      {"for this device with a forwarder", true, udp(kPeer, kSelf, 9, 22), true, false, false},
      {"IPv6 to this device", false, udp6(kPeer6, kSelf6, 9, 22), true, false, false},
      {"IPv6 mesh address not ours, forwarder", true, udp6(kPeer6, ip("fd11:2233:4455::6440:7"), 9, 22), false,
       false, true},
      {"IPv6 outside the mesh, no rule", true, udp6(kPeer6, ip("2001:db8::1"), 9, 22), false, false, true},
      {"garbage", false, Packet{0x45, 0, 0}, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The forwarder is set or detached per case; with null, the tunnel can only deliver locally.
    tun->setForwarder(c.withForwarder ? fwd : nullptr);
    fwd->got.clear();
    // Dropped accumulates across cases, so each case checks the difference from this snapshot.
    uint64_t before = filter->Dropped.load();
    auto b = Bufs::of({c.pkt});
    auto w = tun->write(b.spans, wg::kHeadroom);
    ASSERT_TRUE(w);
    // write counts the single buffer as handled whatever happens to the packet, even the
    // three-byte garbage.
    EXPECT_EQ(*w, 1u);
    auto os = deliveredToOS();
    EXPECT_EQ(os.size(), c.toOS ? 1u : 0u);
    if (c.toOS && !os.empty()) {
      EXPECT_EQ(os[0], c.pkt);
    }
    EXPECT_EQ(fwd->got.size(), c.forwarded ? 1u : 0u);
    // The packet to the name-service address is neither delivered nor counted, and the IPv6 mesh
    // address that is not this device's is counted even though the forwarder wants its /48.
    EXPECT_EQ(filter->Dropped.load() - before, c.counted ? 1u : 0u);
  }
}

TEST_F(TunFixture, ForwardDstAndForUs) {
  // Each case pairs a packet with its expected destination, with whether that lies outside this
  // device's ranges (foreign) and with whether it is addressed to this device. The last two are
  // one byte short of a full IPv4 (20) or IPv6 (40) header and yield an empty address with both
  // flags false.
  struct {
    Packet pkt;
    IPAddr dst;
    bool foreign, forUs;
  } cases[] = {
      {udp(kPeer, kSelf, 1, 2), kSelf, false, true},
      {udp(kPeer, ip("192.168.1.5"), 1, 2), ip("192.168.1.5"), true, false},
      {udp6(kPeer6, kSelf6, 1, 2), kSelf6, false, true},
      {udp6(kPeer6, kPeer6, 1, 2), kPeer6, false, false},
      {udp6(kPeer6, ip("2001:db8::9"), 1, 2), ip("2001:db8::9"), true, false},
      {Packet(19, 0x45), IPAddr(), false, false},
      {Packet(39, 0x60), IPAddr(), false, false},
  };
  for (const auto& c : cases) {
    // The peer's own IPv6 mesh address is neither foreign nor for us, so foreign does not simply
    // mean not for this device.
    auto [dst, foreign] = tun->forwardDst(c.pkt);
    EXPECT_EQ(dst, c.dst) << c.dst.string();
    EXPECT_EQ(foreign, c.foreign) << c.dst.string();
    EXPECT_EQ(tun->forUs(c.pkt), c.forUs) << c.dst.string();
  }
  // Without an IPv6 mesh address nothing IPv6 is for this device.
  filteredTUN v4only(mem, filter, nullptr, kSelf, IPAddr());
  EXPECT_FALSE(v4only.forUs(udp6(kPeer6, IPAddr(), 1, 2)));
}

TEST_F(TunFixture, WriteErrorReturnsZero) {
  auto b = Bufs::of({udp(kPeer, kSelf, 1, 2)});
  // Closing the device first makes the device write fail, and write returns that closed error
  // rather than a count.
  mem->close();
  auto w = tun->write(b.spans, wg::kHeadroom);
  ASSERT_FALSE(w);
  EXPECT_TRUE(wg::isClosed(w.error()));
}

TEST_F(TunFixture, PumpCarriesOSAndInjectedPackets) {
  // After startPump, read takes packets the pump gathered from the device together with injected
  // ones.
  tun->startPump();
  auto fromOS = udp(kSelf, kPeer, 1, 2, "os");
  auto query = udp(kSelf, kDNS, 5353, 53, "q");
  mem->inject(query);
  mem->inject(fromOS);
  Bufs bufs(4);
  auto n = tun->read(bufs.spans, bufs.sizes, wg::kHeadroom);
  ASSERT_TRUE(n) << n.error().message();
  // The pump may hand over the query and the packet in one read or two.
  std::vector<Packet> got;
  for (size_t i = 0; i < *n; ++i) got.push_back(bufs.packet(i));
  // A second read is needed only if the first did not end with fromOS; the query never appears
  // because the resolver consumes it.
  if (got.empty() || got.back() != fromOS) {
    n = tun->read(bufs.spans, bufs.sizes, wg::kHeadroom);
    ASSERT_TRUE(n);
    for (size_t i = 0; i < *n; ++i) got.push_back(bufs.packet(i));
  }
  EXPECT_EQ(got, std::vector<Packet>{fromOS});
  EXPECT_EQ(dns->handled, 1);

  // An injected packet skips the name service, even when it looks like a query.
  tun->inject(query);
  tun->inject(udp(kSelf, kPeer, 3, 4, std::string(200, 'x')));  // too big for the first buffer
  auto small = udp(kSelf, kPeer, 3, 4, "s");
  tun->inject(small);
  // Each buffer leaves 100 bytes after the headroom: the 29-byte query and small fit, the 228-byte
  // packet does not, so it is skipped without taking a slot and small lands at index 1.
  Bufs tight(4, wg::kHeadroom + 100);
  n = tun->read(tight.spans, tight.sizes, wg::kHeadroom);
  ASSERT_TRUE(n);
  ASSERT_EQ(*n, 2u);
  EXPECT_EQ(tight.packet(0), query);
  EXPECT_EQ(tight.packet(1), small);
  // Still 1, because the injected query reached the engine as an ordinary packet.
  EXPECT_EQ(dns->handled, 1);

  // A dropped oversized first packet does not end the read.
  tun->inject(udp(kSelf, kPeer, 3, 4, std::string(200, 'y')));
  tun->inject(small);
  // With the oversized packet first, read goes on to small instead of returning zero packets.
  n = tun->read(tight.spans, tight.sizes, wg::kHeadroom);
  ASSERT_TRUE(n);
  ASSERT_EQ(*n, 1u);
  EXPECT_EQ(tight.packet(0), small);

  // After close, read returns the closed error, and a later inject must not block.
  ASSERT_TRUE(tun->close());
  auto err = tun->read(bufs.spans, bufs.sizes, wg::kHeadroom);
  ASSERT_FALSE(err);
  EXPECT_TRUE(wg::isClosed(err.error()));
  tun->inject(small);  // dropped, does not wait
}

// A device whose reads fail: first with the engine's batch error, which the
// pump rides over, then for good.
struct FailingTun : wg::TunDevice {
  // Fails the first read with the engine's too-many-segments error and every later read with a
  // fixed I/O error; reads counts the calls so the test can tell the pump retried exactly once.
  base::Result<size_t> read(std::span<const std::span<uint8_t>>, std::span<size_t>, size_t) override {
    if (reads++ == 0) return base::fail(wg::errTooManySegments());
    return base::fail("read /dev/net/tun: input/output error");
  }
  // Writes and metadata succeed trivially; only the read path matters here.
  base::Result<size_t> write(std::span<const std::span<uint8_t>> b, size_t) override { return b.size(); }
  base::Result<int> mtu() override { return 1280; }
  base::Result<std::string> name() override { return std::string("fail0"); }
  wg::Chan<wg::TunEvent>& events() override { return ev; }
  base::Status close() override { return {}; }
  size_t batchSize() override { return 2; }
  std::atomic<int> reads{0};
  wg::Chan<wg::TunEvent> ev{1};
};

TEST_F(TunFixture, PumpStopsWithTheDeviceError) {
  auto dev = std::make_shared<FailingTun>();
  filteredTUN t(dev, filter, nullptr, kSelf, kSelf6);
  t.startPump();
  Bufs bufs(2);
  // read returns the pump's final error: the batch error was ridden over, so the device saw
  // exactly two reads and the engine sees only the second message.
  auto r = t.read(bufs.spans, bufs.sizes, wg::kHeadroom);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "read /dev/net/tun: input/output error");
  EXPECT_EQ(dev->reads.load(), 2);
}

TEST(TunWrapInjectDirect, InjectWithoutPumpIsDropped) {
  auto mem = std::make_shared<wg::MemTun>();
  auto f = std::make_shared<packetFilter>(base::Logf::discard(), kSelf, std::nullopt, IPAddr());
  filteredTUN t(mem, f, nullptr, kSelf, IPAddr());
  // Without startPump, inject must return at once and drop the packet, and pumping() reports that
  // no pump runs.
  t.inject(udp(kSelf, kPeer, 1, 2));  // must return at once
  EXPECT_FALSE(t.pumping());
}

// Verifies the IPv4 header checksum and returns the UDP checksum over the
// pseudo-header (0 when valid), computed independently of the builder.
uint16_t onesSum(std::span<const uint8_t> d, uint32_t s = 0) {
  // Adds big-endian 16-bit words to the starting sum s, padding an odd last byte with zero; the
  // result of one call can seed the next, which chains a pseudo-header and a packet into one sum.
  for (size_t i = 0; i < d.size(); i += 2) s += (d[i] << 8) | (i + 1 < d.size() ? d[i + 1] : 0);
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  return static_cast<uint16_t>(s);
}

TEST(PacketBuilders, UDP4) {
  // Payload lengths 0, 1, 5 and 1001 cover the empty case and odd lengths, where the checksum pads
  // the last byte.
  for (const std::string& payload : std::vector<std::string>{"", "a", "hello", std::string(1001, 'z')}) {
    SCOPED_TRACE(payload.size());
    auto p = buildUDP4(53, 40000, bytes(payload), kDNS, kSelf);
    ASSERT_EQ(p.size(), 28 + payload.size());
    EXPECT_EQ(p[0], 0x45);
    // The total length covers header and payload: 28 plus the payload size.
    EXPECT_EQ((p[2] << 8 | p[3]), static_cast<int>(p.size()));
    EXPECT_EQ(p[8], 64);
    EXPECT_EQ(p[9], 17);
    EXPECT_EQ(onesSum(std::span(p.data(), 20)), 0xFFFF) << "IPv4 header checksum";
    EXPECT_EQ((p[20] << 8 | p[21]), 53);
    EXPECT_EQ((p[22] << 8 | p[23]), 40000);
    EXPECT_EQ((p[24] << 8 | p[25]), static_cast<int>(8 + payload.size()));
    // The UDP pseudo-header is the source and destination address, a zero byte, protocol 17 and
    // the UDP length; its sum seeds the sum over UDP header and payload, which must come to
    // 0xFFFF.
    std::array<uint8_t, 12> pseudo{p[12], p[13], p[14], p[15], p[16], p[17], p[18], p[19], 0, 17, p[24], p[25]};
    EXPECT_EQ(onesSum(std::span(p.data() + 20, p.size() - 20), onesSum(pseudo)), 0xFFFF) << "UDP checksum";
    EXPECT_EQ(std::string(p.begin() + 28, p.end()), payload);
  }
}

TEST(PacketBuilders, ComputedZeroChecksumIsSentAsAllOnes) {
  // With payload 00 00 the checksum is c; a payload word equal to c makes
  // the sum all ones, whose complement 0 must go out as FFFF.
  auto p = buildUDP4(1, 2, std::vector<uint8_t>{0, 0}, kSelf, kPeer);
  // c is the checksum the builder wrote for the all-zero payload, read from bytes 26 and 27.
  uint16_t c = static_cast<uint16_t>(p[26] << 8 | p[27]);
  auto z = buildUDP4(1, 2, std::vector<uint8_t>{uint8_t(c >> 8), uint8_t(c)}, kSelf, kPeer);
  EXPECT_EQ(z[26], 0xFF);
  EXPECT_EQ(z[27], 0xFF);
}

TEST(PacketBuilders, IPv4) {
  // Protocol 1 with a 4-byte payload gives 20 + 4 = 24 bytes.
  auto p = buildIPv4(1, std::vector<uint8_t>{8, 0, 0, 0}, kSelf, kPeer);
  ASSERT_EQ(p.size(), 24u);
  EXPECT_EQ(p[9], 1);
  EXPECT_EQ(onesSum(std::span(p.data(), 20)), 0xFFFF);
  EXPECT_EQ(IPAddr::from4(std::array<uint8_t, 4>{p[12], p[13], p[14], p[15]}), kSelf);
  EXPECT_EQ(IPAddr::from4(std::array<uint8_t, 4>{p[16], p[17], p[18], p[19]}), kPeer);
  // 65516 payload bytes plus the 20-byte header make 65536, one more than the 16-bit total length
  // can hold, so the builder returns an empty packet.
  EXPECT_TRUE(buildIPv4(6, std::vector<uint8_t>(65516), kSelf, kPeer).empty()) << "too big for IPv4";
}

}  // namespace
}  // namespace merivane::agent
