// The rules of direct-path discovery that need no socket: timing constants,
// message framing per peer, replay refusal of timed messages, the choice of
// the best path, and the hard-NAT port hint with the spray it leads to.
// Everything here is pure or works on one peerState under the caller's lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <array>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "proto/key.h"
#include "proto/netaddr.h"
#include "wg/bind.h"
#include "wg/clock.h"

namespace merivane::magicsock {

using proto::IPAddr;
using proto::IPPort;
using proto::Key;
using wg::Mono;
using wg::Wall;
using namespace std::chrono_literals;

inline constexpr auto kPathFresh = 12s;          // a pong within this keeps a path
inline constexpr auto kPingBurst = 4s;           // per peer
inline constexpr auto kPendingLife = 5s;         // pings awaiting a pong
inline constexpr auto kCallMeInterval = 8s;      // more than this since the last one
inline constexpr auto kCallMeAccept = 1s;        // at most one accepted per peer per second
inline constexpr auto kClockTolerance = 600s;    // timed messages, either way
inline constexpr auto kNonceLife = 600s;
inline constexpr size_t kMaxNonces = 8192;
inline constexpr auto kNoncePrune = 60s;
inline constexpr auto kTimedHold = 600s;         // untimed sealed refused after a timed one
inline constexpr auto kPrevKeyGrace = 600s;      // previous private key still opens messages
inline constexpr auto kProbeWait = 1500ms;
inline constexpr size_t kProbeBuffer = 1500;
inline constexpr auto kProbeEvery = 10s;
inline constexpr auto kHintLife = 600s;
inline constexpr size_t kMaxPinged = 64;
inline constexpr int kSprayPorts = 256;
inline constexpr auto kSprayFast = 8s;
inline constexpr int kSprayFastCount = 8;
inline constexpr auto kSpraySlow = 60s;
inline constexpr size_t kMaxCandidates = 24;
// Packets the engine sends while a peer has no way yet wait this long at
// most, this many per peer (the oldest go first).
inline constexpr auto kHeldLife = 5s;
inline constexpr size_t kHeldPackets = 64;

using TxID = std::array<uint8_t, 12>;
using Nonce = std::array<uint8_t, 24>;
using DiscoKeyBytes = std::array<uint8_t, 32>;

struct TxIDHash {
  size_t operator()(const TxID& t) const noexcept;
};
struct NonceHash {
  size_t operator()(const Nonce& n) const noexcept;
};

// The endpoint the engine knows a peer by: "pk:" and the key in hex.
class PeerEndpoint final : public wg::Endpoint {
 public:
  explicit PeerEndpoint(const Key& k) : key(k) {}
  std::string dstToString() const override { return "pk:" + key.hex(); }
  std::vector<uint8_t> dstToBytes() const override { return {key.bytes.begin(), key.bytes.end()}; }
  bool sameAs(const wg::Endpoint& other) const override;
  const Key key;
};

// One address and port.
class AddrEndpoint final : public wg::Endpoint {
 public:
  explicit AddrEndpoint(const IPPort& a) : addr(a) {}
  std::string dstToString() const override { return addr.string(); }
  std::vector<uint8_t> dstToBytes() const override;
  std::string dstIP() const override { return addr.addr().string(); }
  bool sameAs(const wg::Endpoint& other) const override;
  const IPPort addr;
};

// A ping awaiting its pong.
struct ping {
  IPPort to;
  Mono sentAt;
};

// Per-peer state of the magic socket; guarded by the Conn lock.
struct peerState {
  Key key;
  std::string id;
  std::unordered_map<IPPort, Mono> candidates;
  std::vector<IPPort> coordEps;
  IPPort bestAddr;
  Mono bestAt{};
  std::chrono::nanoseconds rtt{0};
  std::unordered_map<TxID, ping, TxIDHash> pending;
  Mono lastPingAll{};
  Mono lastCallMe{};
  std::string lastPath;
  IPPort home;
  std::optional<DiscoKeyBytes> discoKey;
  std::optional<DiscoKeyBytes> prevDiscoKey;
  bool sealedMap = false, sealedSeen = false, timedMap = false, timedSeen = false;
  Mono timedAt{};
  std::unordered_map<Nonce, Wall, NonceHash> nonces;
  Mono noncesPruned{};
  bool clockWarned = false;
  Mono lastCallMeIn{};
  IPAddr seenIP;
  // Hard-NAT traversal.
  Mono lastSpray{};
  int sprays = 0;
  std::unique_ptr<std::unordered_set<IPPort>> pinged;
  std::string portHint;
  Mono portHintAt{};
  Mono probeAt{};
  bool probing = false;
  // The engine endpoint for this peer, made once so that the receive path
  // hands out the same object without allocating.
  std::shared_ptr<const PeerEndpoint> ep;
  // Packets sent while there was no way to the peer (no fresh direct path,
  // the home relay not yet acknowledging our hello): they go out as soon as
  // one appears.
  struct Held {
    std::vector<uint8_t> b;
    Mono at;
  };
  std::deque<Held> held;

  // The path was confirmed by a pong within kPathFresh.
  bool fresh(Mono now) const { return bestAddr.isValid() && now - bestAt < kPathFresh; }
  // The peer times its messages (by the map, or seen lately).
  bool timed(Mono now) const { return timedMap || (timedSeen && now - timedAt < kTimedHold); }
  // The peer seals its messages.
  bool sealed(Mono now) const { return sealedMap || sealedSeen || timed(now); }
  // Adds or refreshes a candidate; evicts the oldest when full. Returns false
  // for an address that cannot be a candidate (invalid or port 0).
  bool addCandidate(const IPPort& a, Mono now);
};

// The framings in which one discovery message goes out to a peer, in send
// order (sealed or timed first, then plain).
struct Framing {
  bool sealed = false;  // secretbox form
  bool timed = false;   // with sealed: the timed variant
  bool plain = false;
};
Framing outFraming(bool ownKeyZero, bool haveDiscoKey, bool peerTimed, bool peerSealed);

// Whether a plain message from the peer is accepted.
bool acceptPlain(bool ownKeyZero, bool peerSealed);
// Whether an untimed sealed message is accepted.
bool acceptUntimedSealed(const peerState& p, Mono now);

// The replay guard of timed messages: the clock check is separate (skew).
// Accepts a nonce once; prunes old entries at most once a minute unless
// full, and refuses when still full after pruning.
bool acceptNonce(peerState& p, const Nonce& n, Wall sealedAt, Wall wallNow, Mono now);
// The difference between our clock and the sealing time when it is beyond
// the tolerance.
std::optional<std::chrono::nanoseconds> clockSkew(Wall sealedAt, Wall wallNow);

// Whether a pong through `to` with round-trip `sample` makes `to` the best
// path of p.
bool takesPath(const peerState& p, const IPPort& to, std::chrono::nanoseconds sample, Mono now);

// A hard-NAT port hint: "hard:" IPv4 ":" first "-" last.
struct HardHint {
  IPAddr ip;
  uint16_t first = 0, last = 0;
};
std::optional<HardHint> parseHardHint(std::string_view s);
std::string formatHardHint(const IPAddr& ip, uint16_t port);

// The 256 consecutive ports sprayed around a hint's last port: start and
// end, both included.
std::pair<uint16_t, uint16_t> sprayRange(uint16_t lastPort);
// Rate limit of sprays to one peer.
bool sprayDue(const peerState& p, Mono now);

// The targets among `targets` not yet pinged; adds them to p.pinged (which is
// renewed when missing or too large). `hard`: our NAT is hard and a STUN
// server or relay is known. Returns whether a port probe should start, and
// marks the peer as probing when it does.
bool notePings(peerState& p, const std::vector<IPPort>& targets, bool hard, Mono now);

}  // namespace merivane::magicsock
