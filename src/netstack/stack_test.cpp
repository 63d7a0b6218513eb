/*
 * Exercises the userspace network stack end to end. StackPair links two stacks so that one can
 * dial what the other listens on, over IPv4 and IPv6. The single-stack tests build IPv4 packets by
 * hand with udp4 and tcp4, feed them in through inject, and read the stack's outbound packets back
 * with readOne. The tests cover half-close, large transfers in both directions at once, dial
 * errors and deadlines, handlers that take connections and flows to any address, per-peer limits,
 * the bounded outbound queue, garbage input, keyed initial sequence numbers and the wg device
 * wrapper.
 */
#include "netstack/stack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <random>
#include <thread>

#include "netstack/internal.h"
#include "netstack/pair.h"
#include "netstack/tun.h"

namespace merivane::netstack {
namespace {

using namespace std::chrono_literals;
using proto::IPAddr;
using proto::IPPort;

// Fixed filler: the same n and seed always give the same bytes, so a failing transfer can be
// repeated. Each byte keeps the low 8 bits of one mt19937 draw.
std::vector<uint8_t> randomBytes(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  std::mt19937 g(seed);
  for (auto& b : v) b = static_cast<uint8_t>(g());
  return v;
}

// Reads until the end of the stream.
std::vector<uint8_t> readAll(Conn& c) {
  std::vector<uint8_t> out, buf(64 * 1024);
  for (;;) {
    auto n = c.read(buf);
    // A failed read is recorded as a test failure, but it still ends the loop below and returns
    // whatever had arrived before it.
    EXPECT_TRUE(n.has_value()) << (n ? "" : n.error().message());
    // A zero-byte read is the end of the stream (the peer's half-close or close), and that is what
    // normally ends the loop.
    if (!n || *n == 0) return out;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<long>(*n));
  }
}

void writeAll(Conn& c, std::span<const uint8_t> d) {
  // Expects one write call to take the whole span. A short count fails the EXPECT_EQ below; it is
  // not retried.
  auto n = c.write(d);
  // ASSERT inside a void helper returns only from writeAll, not from the calling test.
  ASSERT_TRUE(n.has_value()) << n.error().message();
  EXPECT_EQ(*n, d.size());
}

TEST(StackPair, DialAndListenBothWaysWithHalfClose) {
  StackPair pair;
  struct Case {
    const char* name;
    bool fromA;  // A listens, B dials; else the other way round
    bool v6;
  };
  // All four cases share one pair and port 8080, so each iteration closes its listener at the end.
  for (Case c : {Case{"B->A v4", true, false}, Case{"A->B v4", false, false}, Case{"B->A v6", true, true},
                 Case{"A->B v6", false, true}}) {
    SCOPED_TRACE(c.name);
    Stack& server = c.fromA ? *pair.a : *pair.b;
    Stack& client = c.fromA ? *pair.b : *pair.a;
    // The server address follows both flags; for example, fromA with v6 picks pair.a6.
    IPAddr serverIP = c.fromA ? (c.v6 ? pair.a6 : pair.a4) : (c.v6 ? pair.b6 : pair.b4);
    auto ln = server.listenTCP(IPPort(serverIP, 8080));
    ASSERT_TRUE(ln) << ln.error().message();
    // The server runs on its own thread because accept and readAll block until the client below
    // dials and half-closes.
    std::thread srv([&] {
      auto conn = (*ln)->accept();
      ASSERT_TRUE(conn) << conn.error().message();
      auto got = readAll(**conn);  // until the client's half-close
      // Reversing the data shows that the reply was built from the whole message, and not echoed
      // back as chunks arrived.
      std::reverse(got.begin(), got.end());
      writeAll(**conn, got);  // still allowed after the peer's FIN
      (*conn)->close();
    });
    auto conn = client.dialTCP(base::Context::background().withTimeout(5s), IPPort(serverIP, 8080));
    ASSERT_TRUE(conn) << conn.error().message();
    EXPECT_EQ((*conn)->remoteAddr(), IPPort(serverIP, 8080).string());
    std::string msg = "hello over the userspace stack";
    writeAll(**conn, std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()));
    // This half-close is what ends the server's readAll. Without it, each side would wait to read
    // from the other.
    ASSERT_TRUE((*conn)->closeWrite());
    auto back = readAll(**conn);
    srv.join();
    std::string rev(msg.rbegin(), msg.rend());
    EXPECT_EQ(std::string(back.begin(), back.end()), rev);
    (*ln)->close();
  }
}

TEST(StackPair, LargeTransfersBothDirectionsAtOnceArriveIntact) {
  StackPair pair;
  // 24 << 20 is 25,165,824 bytes each way, so the data crosses in a great many segments.
  const size_t kSize = 24 << 20;
  // Different seeds make the two directions' contents differ, so streams that got crossed would
  // not match.
  auto up = randomBytes(kSize, 1), down = randomBytes(kSize, 2);
  auto ln = pair.a->listenTCP(IPPort(pair.a4, 9000));
  ASSERT_TRUE(ln);
  std::vector<uint8_t> gotUp, gotDown;
  std::thread srv([&] {
    auto conn = (*ln)->accept();
    ASSERT_TRUE(conn);
    // Writing on a separate thread while this thread reads makes the two directions overlap.
    std::thread w([&] {
      writeAll(**conn, down);
      EXPECT_TRUE((*conn)->closeWrite());
    });
    gotUp = readAll(**conn);
    w.join();
  });
  auto conn = pair.b->dialTCP(base::Context::background().withTimeout(5s), IPPort(pair.a4, 9000));
  ASSERT_TRUE(conn) << conn.error().message();
  std::thread w([&] {
    writeAll(**conn, up);
    EXPECT_TRUE((*conn)->closeWrite());
  });
  gotDown = readAll(**conn);
  w.join();
  srv.join();
  // The whole vectors are compared, but only the sizes are printed, since a 24 MiB diff would be
  // unreadable.
  EXPECT_TRUE(gotUp == up) << "sizes " << gotUp.size() << " / " << up.size();
  EXPECT_TRUE(gotDown == down) << "sizes " << gotDown.size() << " / " << down.size();
}

TEST(StackPair, DialErrorsAndDeadlines) {
  StackPair pair;
  // Nobody listens: the peer's stack resets.
  auto refused = pair.b->dialTCP(base::Context::background().withTimeout(5s), IPPort(pair.a4, 1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "dial tcp 100.64.0.1:1: connection refused");

  // No stack owns the address: the handshake never completes.
  auto lost = pair.b->dialTCP(base::Context::background().withTimeout(300ms), IPPort(IPAddr::v4(100, 64, 9, 9), 80));
  ASSERT_FALSE(lost);
  // The 300 ms context timeout ends the dial and is reported as an i/o timeout.
  EXPECT_EQ(lost.error().message(), "dial tcp 100.64.9.9:80: i/o timeout");

  // A read past its deadline fails with a timeout and the connection stays usable.
  auto ln = pair.a->listenTCP(IPPort(IPAddr(), 7000));  // any address of A
  ASSERT_TRUE(ln);
  // Dials A's IPv6 address against a listener bound to the unspecified address, so that listener
  // also takes v6 connections.
  auto conn = pair.b->dialTCP(base::Context::background().withTimeout(5s), IPPort(pair.a6, 7000));
  ASSERT_TRUE(conn) << conn.error().message();
  auto peer = (*ln)->accept();
  ASSERT_TRUE(peer);
  std::array<uint8_t, 16> buf;
  (*conn)->setReadDeadline(Clock::now() + 50ms);
  auto r = (*conn)->read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kKindTimeout));
  (*conn)->setReadDeadline(std::nullopt);
  writeAll(**peer, std::array<uint8_t, 3>{1, 2, 3});
  r = (*conn)->read(buf);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 3u);

  // Closing from another thread wakes a blocked reader.
  std::thread closer([&] {
    // The 20 ms sleep gives the main thread time to block in read before close runs.
    std::this_thread::sleep_for(20ms);
    (*conn)->close();
  });
  r = (*conn)->read(buf);
  closer.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kKindClosed));
  // The peer sees the end of the stream.
  auto rest = readAll(**peer);
  EXPECT_TRUE(rest.empty());
}

TEST(StackPair, ConnectionToAnyAddressReachesTheHandler) {
  StackPair pair;
  // The mutex guards reqs between the handler's calls and the test's read of reqs at the end.
  struct Seen {
    std::mutex mu;
    std::vector<std::pair<IPPort, IPPort>> reqs;
  } seen;
  // A takes connections to 198.51.100.7:443 and [2001:db8::7]:443, refuses others.
  pair.a->setTcpHandler([&](TcpRequest req) {
    {
      std::lock_guard l(seen.mu);
      seen.reqs.emplace_back(req.src(), req.dst());
    }
    if (req.dst().port() != 443) return;  // dropping the request resets it
    // The request is moved onto a detached thread, so the handler returns at once while accept and
    // the write happen elsewhere.
    std::thread([r = std::move(req)]() mutable {
      auto c = r.accept();
      ASSERT_TRUE(c) << c.error().message();
      // The accepted connection's local address is the address the client dialed, and the client
      // checks for exactly that.
      std::string hello = "served as " + (*c)->localAddr();
      writeAll(**c, std::span(reinterpret_cast<const uint8_t*>(hello.data()), hello.size()));
      (*c)->close();
    }).detach();
  });
  // One v4 and one v6 destination; A owns neither of them.
  for (IPPort dst : {IPPort(IPAddr::v4(198, 51, 100, 7), 443), IPPort(*proto::parseIPAddr("2001:db8::7"), 443)}) {
    SCOPED_TRACE(dst.string());
    auto conn = pair.b->dialTCP(base::Context::background().withTimeout(5s), dst);
    ASSERT_TRUE(conn) << conn.error().message();
    auto got = readAll(**conn);
    EXPECT_EQ(std::string(got.begin(), got.end()), "served as " + dst.string());
  }
  // Port 22 reaches the handler, which returns without accepting, so the client sees a refusal.
  auto refused = pair.b->dialTCP(base::Context::background().withTimeout(5s), IPPort(IPAddr::v4(203, 0, 113, 1), 22));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "dial tcp 203.0.113.1:22: connection refused");
  std::lock_guard l(seen.mu);
  ASSERT_EQ(seen.reqs.size(), 3u);  // one request each, retransmitted SYNs included
  // Records are kept in arrival order, so the first one is the v4 dial, made from B's v4 address.
  EXPECT_EQ(seen.reqs[0].first.addr(), pair.b4);
  EXPECT_EQ(seen.reqs[0].second, IPPort(IPAddr::v4(198, 51, 100, 7), 443));
}

// An IPv4/UDP packet (checksum left zero: "none" for IPv4).
std::vector<uint8_t> udp4(IPPort src, IPPort dst, std::string_view payload) {
  // 28 bytes are a 20-byte IPv4 header without options plus the 8-byte UDP header. A 2-byte
  // payload therefore gives a 30-byte packet.
  std::vector<uint8_t> p(28 + payload.size());
  // 0x45 means version 4 with a header length of 5 words. Bytes 2 and 3 hold the total length,
  // big-endian.
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  // TTL 64; protocol 17 is UDP.
  p[8] = 64;
  p[9] = 17;
  auto s = src.addr().as4(), d = dst.addr().as4();
  std::memcpy(&p[12], s.data(), 4);
  std::memcpy(&p[16], d.data(), 4);
  // Header checksum: the one's-complement sum of the ten 16-bit header words, taken while the
  // checksum field is still zero. Carries are folded back in, and the result is complemented.
  uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  p[10] = static_cast<uint8_t>(~sum >> 8);
  p[11] = static_cast<uint8_t>(~sum);
  // UDP source and destination ports go in big-endian at bytes 20 to 23. The length at 24 and 25
  // counts the UDP header plus the payload, for example 8 + 2 = 10 for "hi".
  p[20] = static_cast<uint8_t>(src.port() >> 8);
  p[21] = static_cast<uint8_t>(src.port());
  p[22] = static_cast<uint8_t>(dst.port() >> 8);
  p[23] = static_cast<uint8_t>(dst.port());
  p[24] = static_cast<uint8_t>((8 + payload.size()) >> 8);
  p[25] = static_cast<uint8_t>(8 + payload.size());
  std::memcpy(&p[28], payload.data(), payload.size());
  return p;
}

// Returns at most one packet. A timeout, an error or zero packets all give an empty vector, which
// callers take to mean that nothing is queued.
std::vector<uint8_t> readOne(Stack& s, std::chrono::milliseconds wait = 2s) {
  std::vector<uint8_t> buf(2000);
  size_t size = 0;
  std::array<std::span<uint8_t>, 1> bufs{std::span(buf)};
  // One buffer and one size slot, so readPackets can deliver only a single packet.
  auto n = s.readPackets(base::Context::background().withTimeout(wait), bufs, std::span(&size, 1));
  if (!n || *n == 0) return {};
  buf.resize(size);
  return buf;
}

TEST(Stack, UdpFlowToAnyAddressReachesTheHandlerAndRepliesFromIt) {
  // The destination used below is not the stack's own address, which shows that the UDP handler
  // takes flows to any address.
  auto st = Stack::create({.addrs = {IPAddr::v4(100, 64, 0, 1)}});
  ASSERT_TRUE(st);
  std::unique_ptr<UdpConn> flow;
  (*st)->setUdpHandler([&](std::unique_ptr<UdpConn> c) { flow = std::move(c); });
  IPPort peer(IPAddr::v4(100, 64, 0, 2), 5000), dst(IPAddr::v4(198, 51, 100, 7), 53);
  ASSERT_TRUE((*st)->inject(udp4(peer, dst, "hi")));
  // The assertion relies on inject having called the handler by the time it returns.
  ASSERT_TRUE(flow);
  EXPECT_EQ(flow->src(), peer);
  EXPECT_EQ(flow->dst(), dst);
  std::array<uint8_t, 64> buf;
  // The deadline makes a missing datagram fail the test instead of hanging it.
  flow->setReadDeadline(Clock::now() + 1s);
  auto n = flow->read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<long>(*n)), "hi");
  // A second datagram of the same flow goes to the same endpoint.
  auto first = flow.get();
  ASSERT_TRUE((*st)->inject(udp4(peer, dst, "again")));
  // A second handler call would have replaced flow, so an unchanged pointer shows that the flow
  // was matched.
  EXPECT_EQ(flow.get(), first);
  ASSERT_TRUE(flow->write(std::span(reinterpret_cast<const uint8_t*>("yo"), 2)));
  // The reply comes out as one outbound packet of 20 + 8 + 2 = 30 bytes. Its source is the
  // original destination, and byte 21 is the low byte of source port 53.
  auto out = readOne(**st);
  ASSERT_EQ(out.size(), 30u);
  EXPECT_EQ(IPAddr::from4({out[12], out[13], out[14], out[15]}), dst.addr());
  EXPECT_EQ(IPAddr::from4({out[16], out[17], out[18], out[19]}), peer.addr());
  EXPECT_EQ(out[21], 53);
  EXPECT_EQ(std::string(out.begin() + 28, out.end()), "yo");
  // "again" is still queued, so this read succeeds. The next read then finds nothing and times out
  // after 20 ms.
  flow->setReadDeadline(Clock::now() + 20ms);
  n = flow->read(buf);
  ASSERT_TRUE(n);
  flow->setReadDeadline(Clock::now() + 20ms);
  n = flow->read(buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().is(kKindTimeout));
}

// An IPv4/TCP segment with only flags set (no options, no payload).
std::vector<uint8_t> tcp4(IPPort src, IPPort dst, uint8_t flags) {
  // Reusing udp4 gives 40 bytes with both ports already in place. The protocol byte then changes
  // to 6 (TCP), and because the header checksum covers that byte it is recomputed.
  auto p = udp4(src, dst, std::string(12, '\0'));  // 20 + 20 bytes with ports in place
  p[9] = 6;
  p[10] = p[11] = 0;
  uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  p[10] = static_cast<uint8_t>(~sum >> 8);
  p[11] = static_cast<uint8_t>(~sum);
  // Clears the UDP length and everything after it. The sequence number is then 1 at bytes 24 to
  // 27, the data offset of 5 words sits in the high nibble of byte 32, and the window byte 34
  // gives 0xff00.
  std::fill(p.begin() + 24, p.end(), 0);
  p[27] = 1;            // sequence number
  p[32] = 5 << 4;       // header length
  p[33] = flags;
  p[34] = 0xff;         // window
  return p;
}

TEST(Stack, OnePeerCannotTakeEverySlot) {
  // Per-peer caps of 2 against totals of 8 for pending TCP requests and UDP flows, plus a cap of 2
  // half-open connections per peer.
  auto st = Stack::create({.addrs = {IPAddr::v4(100, 64, 0, 1)},
                           .maxPendingTcp = 8,
                           .maxPendingTcpPerPeer = 2,
                           .maxUdpFlows = 8,
                           .maxUdpFlowsPerPeer = 2,
                           .maxHalfOpenPerPeer = 2});
  ASSERT_TRUE(st);
  const IPAddr greedy = IPAddr::v4(100, 64, 0, 2), other = IPAddr::v4(100, 64, 0, 3);
  const IPPort far(IPAddr::v4(198, 51, 100, 7), 443);
  std::vector<TcpRequest> reqs;
  std::vector<std::unique_ptr<UdpConn>> flows;
  (*st)->setTcpHandler([&](TcpRequest r) { reqs.push_back(std::move(r)); });
  (*st)->setUdpHandler([&](std::unique_ptr<UdpConn> c) { flows.push_back(std::move(c)); });
  // Both counters match on the address only, so every port the peer used counts toward its total.
  auto reqsFrom = [&](IPAddr a) { return std::ranges::count_if(reqs, [&](auto& r) { return r.src().addr() == a; }); };
  auto flowsFrom = [&](IPAddr a) { return std::ranges::count_if(flows, [&](auto& f) { return f->src().addr() == a; }); };

  // Connection attempts and UDP flows that nobody answers yet, from many ports.
  for (uint16_t port = 1000; port < 1010; port++) {
    // Flag 0x02 is SYN alone. Ten attempts from distinct ports, with only 2 expected to reach the
    // handlers.
    ASSERT_TRUE((*st)->inject(tcp4(IPPort(greedy, port), far, 0x02)));
    ASSERT_TRUE((*st)->inject(udp4(IPPort(greedy, port), far, "q")));
  }
  EXPECT_EQ(reqsFrom(greedy), 2);
  EXPECT_EQ(flowsFrom(greedy), 2);
  // Greedy holds only 2 of the 8 total slots, so another peer is still let in.
  ASSERT_TRUE((*st)->inject(tcp4(IPPort(other, 1000), far, 0x02)));
  ASSERT_TRUE((*st)->inject(udp4(IPPort(other, 1000), far, "q")));
  EXPECT_EQ(reqsFrom(other), 1);
  EXPECT_EQ(flowsFrom(other), 1);
  // A request answered and a flow closed give their slot back.
  reqs.front().reset();
  flows.front()->close();
  ASSERT_TRUE((*st)->inject(tcp4(IPPort(greedy, 2000), far, 0x02)));
  ASSERT_TRUE((*st)->inject(udp4(IPPort(greedy, 2000), far, "q")));
  EXPECT_EQ(reqs.back().src(), IPPort(greedy, 2000));
  EXPECT_EQ(flows.back()->src(), IPPort(greedy, 2000));

  // Half-open connections to the stack's own listener: each SYN that is
  // let in is answered with a SYN-ACK.
  auto ln = (*st)->listenTCP(IPPort(IPAddr::v4(100, 64, 0, 1), 80));
  ASSERT_TRUE(ln);
  // Drains whatever the earlier injections left queued, so that synAcks counts only the replies to
  // the SYNs below.
  while (!readOne(**st, 100ms).empty()) {
  }
  auto synAcks = [&] {
    int n = 0;
    for (auto p = readOne(**st, 100ms); !p.empty(); p = readOne(**st, 100ms)) {
      // Counts IPv4/TCP packets of at least 40 bytes with both SYN and ACK (0x12) set in flags
      // byte 33.
      if (p.size() >= 40 && p[9] == 6 && (p[33] & 0x12) == 0x12) n++;
    }
    return n;
  };
  for (uint16_t port = 3000; port < 3010; port++) {
    ASSERT_TRUE((*st)->inject(tcp4(IPPort(greedy, port), IPPort(IPAddr::v4(100, 64, 0, 1), 80), 0x02)));
  }
  // Ten SYNs to the stack's own listener, but with maxHalfOpenPerPeer at 2 only two of them get a
  // SYN-ACK.
  EXPECT_EQ(synAcks(), 2);
  ASSERT_TRUE((*st)->inject(tcp4(IPPort(other, 3000), IPPort(IPAddr::v4(100, 64, 0, 1), 80), 0x02)));
  EXPECT_EQ(synAcks(), 1);
}

TEST(Stack, OutboundQueueIsBoundedAndCloseWakesReaders) {
  auto st = Stack::create({.addrs = {IPAddr::v4(100, 64, 0, 1)}, .queueLen = 4});
  ASSERT_TRUE(st);
  std::vector<std::unique_ptr<UdpConn>> flows;
  (*st)->setUdpHandler([&](std::unique_ptr<UdpConn> c) { flows.push_back(std::move(c)); });
  ASSERT_TRUE((*st)->inject(udp4(IPPort(IPAddr::v4(100, 64, 0, 2), 1), IPPort(IPAddr::v4(10, 0, 0, 1), 2), "x")));
  ASSERT_EQ(flows.size(), 1u);
  // All ten writes report success even though only 4 packets fit the queue. The other 10 - 4 = 6
  // are dropped and counted.
  for (int i = 0; i < 10; i++) ASSERT_TRUE(flows[0]->write(std::span(reinterpret_cast<const uint8_t*>("p"), 1)));
  EXPECT_EQ((*st)->droppedOutbound(), 6u);
  for (int i = 0; i < 4; i++) EXPECT_FALSE(readOne(**st).empty());
  std::thread closer([&] {
    std::this_thread::sleep_for(20ms);
    (*st)->close();
  });
  std::vector<uint8_t> buf(2000);
  size_t size;
  std::array<std::span<uint8_t>, 1> bufs{std::span(buf)};
  // The background context has no timeout, so only the close on the other thread can end this
  // read. Its failure shows that close wakes readers.
  auto n = (*st)->readPackets(base::Context::background(), bufs, std::span(&size, 1));
  closer.join();
  ASSERT_FALSE(n);
  // Once the stack is closed, inject reports failure even for a well-formed packet.
  EXPECT_FALSE((*st)->inject(udp4(IPPort(IPAddr::v4(1, 1, 1, 1), 1), IPPort(IPAddr::v4(2, 2, 2, 2), 2), "")));
}

TEST(Stack, GarbageAndMangledPacketsAreDroppedWithoutHarm) {
  StackPair pair;
  // The handlers drop every request and flow, so whatever gets through parsing goes no further.
  pair.a->setTcpHandler([](TcpRequest) {});
  pair.a->setUdpHandler([](std::unique_ptr<UdpConn>) {});
  auto ln = pair.a->listenTCP(IPPort(pair.a4, 80));
  ASSERT_TRUE(ln);
  std::mt19937 g(42);
  auto good4 = udp4(IPPort(pair.b4, 1000), IPPort(pair.a4, 80), "payload");
  // 40-byte IPv6 header plus 20 zero bytes. Payload length is 20, next header 6 is TCP, and the
  // hop limit is 64.
  std::vector<uint8_t> good6(60);
  good6[0] = 0x60;
  good6[5] = 20;
  good6[6] = 6;
  good6[7] = 64;
  std::memcpy(&good6[8], pair.b6.bytes(), 16);
  std::memcpy(&good6[24], pair.a6.bytes(), 16);
  // 20000 packets cycle through four kinds. The fixed seed 42 makes any failing packet come back
  // on a rerun.
  for (int i = 0; i < 20000; i++) {
    std::vector<uint8_t> p;
    switch (i % 4) {
      case 0:  // noise
        p.resize(g() % 1500 + 1);
        for (auto& b : p) b = static_cast<uint8_t>(g());
        break;
      case 1:  // an IPv4 header that looks right, mangled
      case 2:  // the same for IPv6
        p = i % 4 == 1 ? good4 : good6;
        // Overwrites four random bytes. In about a third of cases the packet is then cut to
        // 1..size bytes, and in about a third it is extended by up to 63 copies of one random
        // byte.
        for (int k = 0; k < 4; k++) p[g() % p.size()] = static_cast<uint8_t>(g());
        if (g() % 3 == 0) p.resize(g() % p.size() + 1);
        if (g() % 3 == 0) p.resize(p.size() + g() % 64, static_cast<uint8_t>(g()));
        break;
      default:  // valid version nibble, random rest
        p.resize(g() % 100 + 1);
        for (auto& b : p) b = static_cast<uint8_t>(g());
        // Keeps the low nibble and forces the version nibble to 4 or 6, so parsing gets past the
        // version check.
        p[0] = static_cast<uint8_t>((g() % 2 ? 0x40 : 0x60) | (p[0] & 0x0f));
    }
    // A malformed packet is dropped silently: inject still succeeds for every packet.
    ASSERT_TRUE(pair.a->inject(p));
  }
  // Still serving.
  auto conn = pair.b->dialTCP(base::Context::background().withTimeout(5s), IPPort(pair.a4, 80));
  ASSERT_TRUE(conn) << conn.error().message();
}

TEST(InitialSequence, KeyedPerConnectionAndGrowingWithTime) {
  std::array<uint8_t, 16> key{1, 2, 3}, other{4, 5, 6};
  IPPort local(IPAddr::v4(100, 64, 0, 1), 40000), remote(IPAddr::v4(198, 51, 100, 7), 443);
  // The last argument counts microseconds. 400 of them are 100 steps of 4, and 2^34 of them are
  // 2^32 steps, which wraps back to the same number modulo 2^32.
  uint32_t a = initialSequence(key, local, remote, 1'000'000);
  // The same connection later: one step per 4 microseconds, across the wrap too.
  EXPECT_EQ(initialSequence(key, local, remote, 1'000'400) - a, 100u);
  EXPECT_EQ(initialSequence(key, local, remote, 1'000'000 + (uint64_t{1} << 34)) - a, 0u);
  // Any other port, address or secret gives an unrelated number.
  for (uint32_t b : {initialSequence(key, IPPort(local.addr(), 40001), remote, 1'000'000),
                     initialSequence(key, local, IPPort(remote.addr(), 444), 1'000'000),
                     initialSequence(key, local, IPPort(IPAddr::v4(198, 51, 100, 8), 443), 1'000'000),
                     initialSequence(other, local, remote, 1'000'000)}) {
    // Taking the smaller of the two unsigned differences gives the circular distance, which must
    // exceed 2^20 for every variant.
    EXPECT_GT(std::min(b - a, a - b), 1u << 20);
  }
}

TEST(Stack, SynSequenceNumbersAreUnpredictable) {
  auto st = Stack::create({.addrs = {IPAddr::v4(100, 64, 0, 1)}});
  ASSERT_TRUE(st);
  // Connection attempts in a row to a host that never answers; their SYNs
  // stay in the outbound queue.
  for (int i = 0; i < 8; i++) {
    // The 5 ms timeout makes each dial fail quickly, and nothing reads the stack's packets, so the
    // SYNs stay queued.
    auto c = (*st)->dialTCP(base::Context::background().withTimeout(5ms), IPPort(IPAddr::v4(198, 51, 100, 7), 80));
    ASSERT_FALSE(c);
  }
  std::vector<uint32_t> isn;
  for (auto p = readOne(**st); !p.empty(); p = readOne(**st)) {
    // SYN set and ACK (0x10) clear, which excludes SYN-ACKs and every other segment.
    if (p.size() < 40 || p[9] != 6 || (p[33] & 0x12) != 0x02) continue;  // SYNs only
    // The sequence number is read big-endian from bytes 24 to 27.
    uint32_t seq = static_cast<uint32_t>(p[24]) << 24 | p[25] << 16 | p[26] << 8 | p[27];
    if (isn.empty() || isn.back() != seq) isn.push_back(seq);  // a retransmission repeats it
    if (isn.size() == 8) break;
  }
  ASSERT_EQ(isn.size(), 8u);
  // A counter (or a clock alone) puts each close to the one before; keyed
  // per connection they are spread over the whole range.
  int close = 0;
  for (size_t i = 1; i < isn.size(); i++) {
    uint32_t d = isn[i] - isn[i - 1];
    // Circular distance again. Consecutive numbers within 2^20 count as close, and at most one
    // close pair is tolerated.
    if (std::min(d, 0u - d) < (1u << 20)) close++;
  }
  EXPECT_LT(close, 2) << "sequence numbers follow each other";
}

TEST(UserspaceDevice, EngineSideReadsAndWritesAtTheHeadroomOffset) {
  auto dev = createTUN({IPAddr::v4(100, 64, 0, 1)}, {IPAddr::v4(100, 100, 100, 100)}, 1280);
  ASSERT_TRUE(dev) << dev.error().message();
  EXPECT_EQ(*dev->tun->mtu(), 1280);
  // StackTun's constructor queued Up, so tryPop finds it without blocking.
  auto ev = dev->tun->events().tryPop();
  ASSERT_TRUE(ev);
  EXPECT_EQ(*ev, wg::TunEvent::Up);
  std::unique_ptr<UdpConn> flow;
  dev->net->setUdpHandler([&](std::unique_ptr<UdpConn> c) { flow = std::move(c); });
  auto pkt = udp4(IPPort(IPAddr::v4(100, 64, 0, 2), 7), IPPort(IPAddr::v4(192, 0, 2, 1), 9), "ping");
  // Engine-side buffers carry kHeadroom bytes ahead of the packet, and the offset argument tells
  // write to skip them.
  std::vector<uint8_t> in(wg::kHeadroom + pkt.size());
  std::copy(pkt.begin(), pkt.end(), in.begin() + wg::kHeadroom);
  std::array<std::span<uint8_t>, 1> wb{std::span(in)};
  ASSERT_EQ(*dev->tun->write(wb, wg::kHeadroom), 1u);
  ASSERT_TRUE(flow);
  ASSERT_TRUE(flow->write(std::span(reinterpret_cast<const uint8_t*>("pong"), 4)));
  std::vector<uint8_t> out(wg::kHeadroom + 1280);
  std::array<std::span<uint8_t>, 1> rb{std::span(out)};
  std::array<size_t, 1> sizes{};
  auto n = dev->tun->read(rb, sizes, wg::kHeadroom);
  ASSERT_TRUE(n);
  ASSERT_EQ(*n, 1u);
  // 20 + 8 + 4 bytes of "pong" = 32.
  EXPECT_EQ(sizes[0], 32u);
  EXPECT_EQ(out[wg::kHeadroom], 0x45);
  ASSERT_TRUE(dev->tun->close());
  auto r = dev->tun->read(rb, sizes, wg::kHeadroom);
  ASSERT_FALSE(r);
  // After close, StackTun::read turns the stack's failure into wg's closed error.
  EXPECT_TRUE(wg::isClosed(r.error()));
}

}  // namespace
}  // namespace merivane::netstack
