// The pure rules of path discovery: framing, acceptance, replay refusal,
// best-path choice, candidates and the hard-NAT hint and spray.
#include "magicsock/paths.h"

#include <gtest/gtest.h>

namespace merivane::magicsock {
namespace {

IPPort ap(uint8_t d, uint16_t port) { return IPPort(IPAddr::v4(192, 0, 2, d), port); }

// Each row gives the four inputs of outFraming and the three expected framings. The last row shows
// that a sealing peer with no disco key gets no framing at all, because plain is off whenever the
// peer seals.
TEST(Paths, OutgoingFraming) {
  struct Case {
    const char* name;
    bool ownZero, haveKey, timed, sealed;
    bool wantSealed, wantTimed, wantPlain;
  } cases[] = {
      {"own key zero: plain only", true, true, true, true, false, false, true},
      {"peer says nothing: sealed and plain", false, true, false, false, true, false, true},
      {"peer seals: sealed only", false, true, false, true, true, false, false},
      {"peer times: timed only", false, true, true, true, true, true, false},
      {"no disco key, peer says nothing: plain", false, false, false, false, false, false, true},
      {"no disco key, peer seals: nothing", false, false, false, true, false, false, false},
  };
  // SCOPED_TRACE puts the row's name into any failure message.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Framing f = outFraming(c.ownZero, c.haveKey, c.timed, c.sealed);
    EXPECT_EQ(f.sealed, c.wantSealed);
    EXPECT_EQ(f.timed, c.wantTimed);
    EXPECT_EQ(f.plain, c.wantPlain);
  }
}

// Walks one peer through the kTimedHold window. A timed message seen at t0 makes the peer timed
// and sealed for 599 s, which refuses plain and untimed sealed messages. At exactly 600 s both
// lapse, and timedMap then refuses untimed sealed messages at any time.
TEST(Paths, SealedAndTimedPredicatesAndAcceptance) {
  // Starting 10000 s past the epoch puts the zero-valued Mono fields of a new peerState far in the
  // past.
  Mono t0 = Mono{} + 10000s;
  peerState p;
  EXPECT_FALSE(p.sealed(t0));
  EXPECT_TRUE(acceptPlain(false, p.sealed(t0)));
  EXPECT_TRUE(acceptUntimedSealed(p, t0));
  p.timedSeen = true;
  p.timedAt = t0;
  EXPECT_TRUE(p.timed(t0 + 599s));
  EXPECT_TRUE(p.sealed(t0 + 599s));
  EXPECT_FALSE(acceptPlain(false, p.sealed(t0 + 599s)));
  EXPECT_TRUE(acceptPlain(true, p.sealed(t0 + 599s))) << "without a key of our own plain is all there is";
  EXPECT_FALSE(acceptUntimedSealed(p, t0 + 599s));
  EXPECT_FALSE(p.timed(t0 + 600s));
  EXPECT_TRUE(acceptUntimedSealed(p, t0 + 600s));
  p.timedMap = true;
  EXPECT_FALSE(acceptUntimedSealed(p, t0 + 5000s));
}

TEST(Paths, ClockSkew) {
  Wall now = Wall{} + 1000000s;
  struct Case {
    std::chrono::seconds offset;
    bool refused;
  } cases[] = {{0s, false}, {600s, false}, {-600s, false}, {601s, true}, {-601s, true}};
  // The bounds of 600 s and -600 s are accepted; one more second either way yields a skew.
  for (auto& c : cases) {
    SCOPED_TRACE(c.offset.count());
    EXPECT_EQ(clockSkew(now - c.offset, now).has_value(), c.refused);
  }
}

TEST(Paths, NonceReplayPruningAndCap) {
  Mono t = Mono{} + 10000s;
  Wall w = Wall{} + 1000000s;
  peerState p;
  Nonce n1{};
  n1[0] = 1;
  // This first call also prunes, because noncesPruned starts at the epoch; it records n1, so the
  // repeat a second later is refused.
  EXPECT_TRUE(acceptNonce(p, n1, w, w, t));
  EXPECT_FALSE(acceptNonce(p, n1, w, w, t + 1s)) << "seen inside the window";
  // Fill up to the cap: refused when nothing can be pruned.
  for (uint32_t i = 1; p.nonces.size() < kMaxNonces; ++i) {
    // The filler entries go straight into the map with a counter at byte 4, so they never equal n1
    // or n2, which differ only in byte 0.
    Nonce n{};
    std::memcpy(n.data() + 4, &i, 4);
    p.nonces[n] = w;
  }
  Nonce n2{};
  n2[0] = 2;
  // Only 2 s have passed since the last prune, but the full map forces one. Every entry was sealed
  // at w, so none is older than kNonceLife and n2 is refused.
  EXPECT_FALSE(acceptNonce(p, n2, w, w, t + 2s));
  // 601 s later the old entries are pruned and there is room again.
  EXPECT_TRUE(acceptNonce(p, n2, w + 601s, w + 601s, t + 601s));
  // Every entry sealed at w, n1 included, is 601 s old and pruned, which leaves only n2.
  EXPECT_EQ(p.nonces.size(), 1u);
}

TEST(Paths, BestPathChoice) {
  Mono t = Mono{} + 10000s;
  peerState p;
  EXPECT_TRUE(takesPath(p, ap(1, 1), 50ms, t)) << "no path yet";
  p.bestAddr = ap(1, 1);
  p.bestAt = t;
  // With an rtt of 40 ms, another address needs a sample strictly under 30 ms.
  p.rtt = 40ms;
  struct Case {
    IPPort to;
    std::chrono::nanoseconds sample;
    Mono at;
    bool takes;
  } cases[] = {
      {ap(2, 2), 31ms, t + 1s, false},
      {ap(2, 2), 30ms, t + 1s, false},
      {ap(2, 2), 29ms, t + 1s, true},
      {ap(1, 1), 90ms, t + 1s, true},    // the same address is always refreshed
      {ap(2, 2), 90ms, t + 12s, true},   // the path lapsed
  };
  // Every row but the last is checked at t+1s against a fresh path; at t+12s the path has lapsed,
  // so even a slow sample takes it.
  for (auto& c : cases) EXPECT_EQ(takesPath(p, c.to, c.sample, c.at), c.takes) << c.to.string() << " " << c.sample.count();
  // Freshness ends exactly at kPathFresh: 11.9 s is fresh and 12 s is not.
  EXPECT_TRUE(p.fresh(t + 11900ms));
  EXPECT_FALSE(p.fresh(t + 12s));
}

TEST(Paths, CandidatesEvictTheOldest) {
  Mono t = Mono{} + 10000s;
  peerState p;
  // An invalid address and port 0 are refused without touching the map.
  EXPECT_FALSE(p.addCandidate(IPPort(), t));
  EXPECT_FALSE(p.addCandidate(ap(1, 0), t));
  // Fills all 24 slots, with ap(1) at t as the oldest and ap(2) at t+1s next.
  for (int i = 0; i < 24; ++i) ASSERT_TRUE(p.addCandidate(ap(uint8_t(i + 1), 1000), t + std::chrono::seconds(i)));
  // Refreshing the oldest keeps it; the next oldest goes instead.
  p.addCandidate(ap(1, 1000), t + 100s);
  p.addCandidate(ap(99, 1000), t + 101s);
  EXPECT_EQ(p.candidates.size(), 24u);
  EXPECT_TRUE(p.candidates.contains(ap(1, 1000)));
  // ap(2), added at t+1s, became the oldest once ap(1) was refreshed, so it was evicted to make
  // room for ap(99).
  EXPECT_FALSE(p.candidates.contains(ap(2, 1000)));
  EXPECT_TRUE(p.candidates.contains(ap(99, 1000)));
}

TEST(Paths, HardHints) {
  struct Case {
    const char* text;
    bool ok;
    uint16_t first, last;
  } cases[] = {
      {"hard:203.0.113.5:40100-40100", true, 40100, 40100},
      {"hard:203.0.113.5:1024-1536", true, 1024, 1536},
      {"hard:203.0.113.5:1023-1100", false, 0, 0},
      {"hard:203.0.113.5:2000-1999", false, 0, 0},
      {"hard:203.0.113.5:1100-1613", false, 0, 0},
      {"hard:0.0.0.0:40100-40100", false, 0, 0},
      {"hard:224.0.0.1:40100-40100", false, 0, 0},
      {"hard:[2001:db8::1]:40100-40100", false, 0, 0},
      {"hard:203.0.113.5:40100", false, 0, 0},
      {"hard:203.0.113.5:40100-70000", false, 0, 0},
      {"203.0.113.5:40100-40100", false, 0, 0},
      {"hard:203.0.113.5:+4010-40100", false, 0, 0},
  };
  // The rows cover the port floor of 1023, a reversed range, a range 513 wide, unspecified and
  // multicast IPs, an IPv6 literal and a missing range. They also cover a port above 65535, a
  // missing prefix and a leading plus sign, which from_chars refuses.
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto h = parseHardHint(c.text);
    ASSERT_EQ(h.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(h->ip, IPAddr::v4(203, 0, 113, 5));
    EXPECT_EQ(h->first, c.first);
    EXPECT_EQ(h->last, c.last);
  }
  // A formatted hint is a one-port range that parseHardHint reads back as 40100-40100.
  EXPECT_EQ(formatHardHint(IPAddr::v4(203, 0, 113, 5), 40100), "hard:203.0.113.5:40100-40100");
}

TEST(Paths, SprayRangeAndRate) {
  struct Case {
    uint16_t last, start, end;
  } cases[] = {{1100, 1024, 1279}, {65500, 65280, 65535}, {40100, 39900, 40155}, {1024, 1024, 1279}};
  // 40100 gives 39900 to 39900+255 = 40155; 1024 cannot start 200 lower, so it stays at 1024-1279.
  for (auto& c : cases) {
    auto [s, e] = sprayRange(c.last);
    EXPECT_EQ(s, c.start) << c.last;
    EXPECT_EQ(e, c.end) << c.last;
  }
  Mono t = Mono{} + 10000s;
  peerState p;
  // A new peer has lastSpray at the epoch, so a spray is due at once.
  EXPECT_TRUE(sprayDue(p, t));
  p.lastSpray = t;
  // Seven sprays is still below kSprayFastCount, so 8 s spacing applies; from the eighth on the
  // spacing is 60 s.
  p.sprays = 7;
  EXPECT_FALSE(sprayDue(p, t + 7s));
  EXPECT_TRUE(sprayDue(p, t + 8s));
  p.sprays = 8;
  EXPECT_FALSE(sprayDue(p, t + 59s));
  EXPECT_TRUE(sprayDue(p, t + 60s));
}

TEST(Paths, ProbeDecision) {
  Mono t = Mono{} + 10000s;
  peerState p;
  std::vector<IPPort> a{ap(1, 1)}, ab{ap(1, 1), ap(2, 2)};
  // Without a hard NAT the targets are still recorded, which is why ap(1,1) is not new in the next
  // call.
  EXPECT_FALSE(notePings(p, a, false, t)) << "easy NAT: never a probe";
  EXPECT_TRUE(notePings(p, ab, true, t)) << "a new target behind a hard NAT";
  EXPECT_TRUE(p.probing);
  // probing is cleared by hand to show that probeAt alone still applies the rate limit.
  p.probing = false;
  EXPECT_FALSE(notePings(p, {ap(3, 3)}, true, t + 9s)) << "within 10 s of the last probe";
  // ap(3,3) was not recorded by the refused call, so it is still new at t+10s.
  EXPECT_TRUE(notePings(p, {ap(3, 3)}, true, t + 10s));
  p.probing = false;
  EXPECT_FALSE(notePings(p, ab, true, t + 30s)) << "nothing new";
  // The memory starts over once it holds more than 64 addresses.
  for (int i = 0; i < 70; ++i) p.pinged->insert(ap(uint8_t(i), 9));
  // The 72 entries exceed kMaxPinged, so the set is renewed and ab counts as new again; 50 s have
  // passed since the last probe.
  EXPECT_TRUE(notePings(p, ab, true, t + 60s));
  EXPECT_EQ(p.pinged->size(), 2u);
}

}  // namespace
}  // namespace merivane::magicsock
