/*
 * Implements the per-peer rules of path discovery: the endpoint types the engine compares, and
 * candidate bookkeeping. It also covers the framing of outgoing discovery messages and which
 * incoming framings are accepted, nonce replay refusal, best-path choice, and the parsing and
 * spraying of hard-NAT port hints. Each function reads or changes only the peerState it is given,
 * so the caller's lock covers it.
 */
#include "magicsock/paths.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

namespace merivane::magicsock {

size_t TxIDHash::operator()(const TxID& t) const noexcept {
  size_t h;
  // The first sizeof(size_t) bytes serve as the hash; for an 8-byte size_t this reads inside both
  // the 12-byte and the 24-byte arrays.
  std::memcpy(&h, t.data(), sizeof h);
  return h;
}

size_t NonceHash::operator()(const Nonce& n) const noexcept {
  size_t h;
  std::memcpy(&h, n.data(), sizeof h);
  return h;
}

bool PeerEndpoint::sameAs(const wg::Endpoint& other) const {
  if (this == &other) return true;
  // An endpoint of another type never matches; two distinct PeerEndpoint objects match when their
  // keys are equal.
  auto* o = dynamic_cast<const PeerEndpoint*>(&other);
  return o && o->key == key;
}

std::vector<uint8_t> AddrEndpoint::dstToBytes() const {
  const IPAddr ip = addr.addr();
  std::vector<uint8_t> out(ip.bytes(), ip.bytes() + ip.byteLen());
  // The address's byteLen bytes come first, then the port with its low byte first: port 0x1F90
  // appends 0x90, then 0x1F.
  out.push_back(uint8_t(addr.port()));
  out.push_back(uint8_t(addr.port() >> 8));
  return out;
}

bool AddrEndpoint::sameAs(const wg::Endpoint& other) const {
  if (this == &other) return true;
  auto* o = dynamic_cast<const AddrEndpoint*>(&other);
  return o && o->addr == addr;
}

bool peerState::addCandidate(const IPPort& a, Mono now) {
  if (!a.isValid() || a.port() == 0) return false;
  auto it = candidates.find(a);
  // Refreshing a known address never evicts anything; only a new address arriving when the map is
  // full drops the least recently refreshed one.
  if (it == candidates.end() && candidates.size() >= kMaxCandidates) {
    auto oldest = std::min_element(candidates.begin(), candidates.end(),
                                   [](const auto& x, const auto& y) { return x.second < y.second; });
    candidates.erase(oldest);
  }
  candidates[a] = now;
  return true;
}

Framing outFraming(bool ownKeyZero, bool haveDiscoKey, bool peerTimed, bool peerSealed) {
  Framing f;
  // When our own key is zero only plain goes out, whatever the peer does.
  if (ownKeyZero) {
    f.plain = true;
    return f;
  }
  if (haveDiscoKey) {
    f.sealed = true;
    f.timed = peerTimed;
  }
  // A peer known to seal gets no plain copy; without a disco key that leaves no framing at all.
  f.plain = !peerSealed;
  return f;
}

bool acceptPlain(bool ownKeyZero, bool peerSealed) { return ownKeyZero || !peerSealed; }

bool acceptUntimedSealed(const peerState& p, Mono now) {
  if (p.timedMap) return false;
  // A timed message seen less than kTimedHold ago also refuses untimed sealed ones, and timedMap
  // refuses them at any time.
  return !(p.timedSeen && now - p.timedAt < kTimedHold);
}

std::optional<std::chrono::nanoseconds> clockSkew(Wall sealedAt, Wall wallNow) {
  auto skew = std::chrono::duration_cast<std::chrono::nanoseconds>(wallNow - sealedAt);
  // Exactly 600 s either way is still within tolerance; 601 s yields a value.
  if (skew > kClockTolerance || skew < -std::chrono::nanoseconds(kClockTolerance)) return skew;
  return std::nullopt;
}

bool acceptNonce(peerState& p, const Nonce& n, Wall sealedAt, Wall wallNow, Mono now) {
  if (p.nonces.contains(n)) return false;
  // Pruning runs when more than 60 s have passed since the last prune or when the map is full.
  // Entries are aged against wallNow, so one sealed 601 s earlier is removed.
  if (now - p.noncesPruned > kNoncePrune || p.nonces.size() >= kMaxNonces) {
    p.noncesPruned = now;
    std::erase_if(p.nonces, [&](const auto& e) { return wallNow - e.second > kNonceLife; });
    // When the map is still full after pruning, the nonce is refused and not recorded.
    if (p.nonces.size() >= kMaxNonces) return false;
  }
  p.nonces[n] = sealedAt;
  return true;
}

bool takesPath(const peerState& p, const IPPort& to, std::chrono::nanoseconds sample, Mono now) {
  // With no fresh path any pong takes the path, and a pong over the current best always refreshes
  // it.
  if (!p.fresh(now) || p.bestAddr == to) return true;
  // Another address must be strictly below 3/4 of the current rtt: with 40 ms, 29 ms takes the
  // path and 30 ms does not.
  return sample.count() < p.rtt.count() * 3 / 4;
}

namespace {

bool parseU16(std::string_view s, uint16_t& out) {
  if (s.empty()) return false;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && ptr == s.data() + s.size();
}

}  // namespace

std::optional<HardHint> parseHardHint(std::string_view s) {
  constexpr std::string_view kPrefix = "hard:";
  if (!s.starts_with(kPrefix)) return std::nullopt;
  s.remove_prefix(kPrefix.size());
  auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto ip = proto::parseIPAddr(s.substr(0, colon));
  if (!ip || !ip->is4() || ip->isUnspecified() || ip->isMulticast()) return std::nullopt;
  std::string_view range = s.substr(colon + 1);
  auto dash = range.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  HardHint h{*ip, 0, 0};
  if (!parseU16(range.substr(0, dash), h.first) || !parseU16(range.substr(dash + 1), h.last)) return std::nullopt;
  // Ports must be above 1023 and the range at most 512 wide: 1024-1536 passes and 1100-1613 does
  // not.
  if (h.first <= 1023 || h.last < h.first || h.last - h.first > 512) return std::nullopt;
  return h;
}

std::string formatHardHint(const IPAddr& ip, uint16_t port) {
  return fmt::format("hard:{}:{}-{}", ip.string(), port, port);
}

std::pair<uint16_t, uint16_t> sprayRange(uint16_t lastPort) {
  // The range starts 200 below the hint but not below 1024, and is shifted down if it would pass
  // 65535: 65500 gives 65280-65535 and 1100 gives 1024-1279.
  int start = std::max(int(lastPort) - 200, 1024);
  int end = std::min(start + kSprayPorts - 1, 65535);
  start = end - (kSprayPorts - 1);
  return {uint16_t(start), uint16_t(end)};
}

bool sprayDue(const peerState& p, Mono now) {
  auto gap = now - p.lastSpray;
  // The first kSprayFastCount sprays are spaced by kSprayFast; later ones are spaced by
  // kSpraySlow.
  return p.sprays < kSprayFastCount ? gap >= kSprayFast : gap >= kSpraySlow;
}

bool notePings(peerState& p, const std::vector<IPPort>& targets, bool hard, Mono now) {
  // Once the set holds more than kMaxPinged addresses it is replaced instead of trimmed, so
  // earlier targets count as new again.
  if (!p.pinged || p.pinged->size() > kMaxPinged) p.pinged = std::make_unique<std::unordered_set<IPPort>>();
  std::vector<IPPort> fresh;
  for (const auto& t : targets)
    if (!p.pinged->contains(t)) fresh.push_back(t);
  if (fresh.empty()) return false;
  // A hard case blocked by the rate limit returns before recording, so the same targets are still
  // new on the next call.
  if (hard && (p.probing || now - p.probeAt < kProbeEvery)) return false;
  p.pinged->insert(fresh.begin(), fresh.end());
  // When the NAT is not hard, targets are recorded but no probe starts.
  if (!hard) return false;
  p.probing = true;
  p.probeAt = now;
  return true;
}

}  // namespace merivane::magicsock
