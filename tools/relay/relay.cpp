/*
 * Turns each incoming datagram into zero or more datagrams to send. handle spends a rate token for
 * the source, then dispatches on the first byte to a STUN answer, hello registration, a probe
 * echo, local delivery or a forward to a peer relay. regs_ maps a device key to where it is
 * delivered, and byAddr_ maps each client address back to the key that last said hello from it.
 * senderOf uses byAddr_ to name a sender, so a frame never picks its own sender key. Entries past
 * registrationTTL are ignored by lookup and senderOf, but only expire erases them; forget drops a
 * closed tunnel and moves its registrations to the device's other path.
 */
#include "relay/relay.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "proto/relayaddr.h"
#include "relay/ticket.h"
#include "stun/stun.h"

namespace merivane::relay {

namespace {

constexpr size_t kKeyLen = proto::Key::kSize;
constexpr size_t kHelloLen = 1 + kKeyLen;                                        // without a ticket
constexpr size_t kHelloTicketLen = kHelloLen + kTicketLen;                       // with one in full
constexpr size_t kHelloProofFrameLen = kHelloLen + kHelloProofLen;               // with a proof of one
// A probe is exactly nine bytes, and its answer echoes them with only the type byte changed.
constexpr size_t kProbeLen = 9;
constexpr size_t kDeliverMin = 1 + kKeyLen;                                      // type, destination
constexpr size_t kForwardMin = 1 + kKeyLen + proto::kRelayAddrLen;               // type, destination, relay
constexpr size_t kRelayForwardMin = kForwardMin + kKeyLen;                       // ... and the sender

// Precondition: b holds at least off + kKeyLen bytes, so each caller checks the frame length
// first.
proto::Key keyAt(std::span<const uint8_t> b, size_t off) {
  return proto::Key(b.subspan(off).first<kKeyLen>());
}

}  // namespace

std::string toString(const ClientAddr& a) {
  if (a.isTunnel()) {
    return fmt::format("tunnel#{}", a.tunnel);
  }
  return fmt::format("{}:{}", a.ep.address().to_string(), a.ep.port());
}

// The entries must follow the order of Drop, since the enum value is the index.
std::string_view dropName(Drop d) {
  static constexpr std::string_view names[kDropKinds] = {
      "size", "type", "stun", "ticket", "sender", "destination", "relay", "rate", "stale"};
  return names[static_cast<size_t>(d)];
}

uint64_t Stats::droppedTotal() const {
  uint64_t n = 0;
  for (auto d : drops) {
    n += d;
  }
  return n;
}

Relay::Relay(Options opts, base::Logf logf) : opts_(std::move(opts)), logf_(std::move(logf)) {
  if (!opts_.unixNow) {
    opts_.unixNow = [] {
      return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
  }
  // A burst of zero or less defaults to the rate, so with a rate of 10 a new source may send 10
  // datagrams at once.
  if (opts_.burst <= 0) {
    opts_.burst = opts_.rate;
  }
}

bool Relay::isPeer(const ClientAddr& from) const {
  // A tunnel is never a peer, and a peer must match one configured endpoint exactly, port
  // included.
  return !from.isTunnel() && std::find(opts_.peers.begin(), opts_.peers.end(), from.ep) != opts_.peers.end();
}

bool Relay::isSelf(const udp::endpoint& ep) const {
  return ep.port() == opts_.self.port() &&
         (opts_.self.address().is_unspecified() || ep.address() == opts_.self.address());
}

// Token bucket: a new source starts with burst tokens, and each datagram costs one. Elapsed
// seconds times rate are added back, capped at burst. With rate 10 and burst 10, 15 quick probes
// let 10 through; 500 ms later 5 tokens are back. Negative elapsed time adds nothing.
bool Relay::allow(const ClientAddr& from, Clock::time_point now) {
  if (opts_.rate <= 0 || isPeer(from)) {
    return true;
  }
  auto [it, fresh] = buckets_.try_emplace(from, Bucket{opts_.burst, now});
  Bucket& bk = it->second;
  if (!fresh) {
    double secs = std::chrono::duration<double>(now - bk.last).count();
    bk.tokens = std::min(opts_.burst, bk.tokens + std::max(0.0, secs) * opts_.rate);
    bk.last = now;
  }
  if (bk.tokens < 1) {
    return false;
  }
  bk.tokens -= 1;
  return true;
}

const Relay::Registration* Relay::lookup(const proto::Key& k, Clock::time_point now) const {
  auto it = regs_.find(k);
  // An expired registration counts as absent here even while it is still in regs_.
  if (it == regs_.end() || now - it->second.lastHello > opts_.registrationTTL) {
    return nullptr;
  }
  return &it->second;
}

std::optional<proto::Key> Relay::senderOf(const ClientAddr& from, Clock::time_point now) const {
  auto it = byAddr_.find(from);
  // Both the address's own hello and the key's registration must be fresh. The registration may
  // point at the device's other path, so a device can send on either.
  if (it == byAddr_.end() || now - it->second.at > opts_.registrationTTL || !lookup(it->second.key, now)) {
    return std::nullopt;
  }
  return it->second.key;
}

void Relay::handle(std::span<const uint8_t> b, const ClientAddr& from, Clock::time_point now,
                   std::vector<Outgoing>& out) {
  stats_.received++;
  // The rate check comes before any parsing, so malformed datagrams also spend tokens.
  if (!allow(from, now)) {
    drop(Drop::kRate);
    return;
  }
  if (b.empty()) {
    drop(Drop::kSize);
    return;
  }
  switch (b[0]) {
    case 0: {  // STUN: the two top bits of a STUN type are zero
      auto tx = stun::ParseRequest(b);
      if (!tx || from.isTunnel()) {
        drop(Drop::kStun);
        return;
      }
      // Never a larger answer than the request: a request from a forged
      // address would otherwise turn this relay into an amplifier.
      auto answer = stun::SuccessResponse(*tx, from.ep);
      if (answer.size() > b.size()) {
        drop(Drop::kStun);
        return;
      }
      stats_.stun++;
      out.push_back({from, std::move(answer)});
      return;
    }
    case kHello:
      hello(b, from, now, out);
      return;
    case kProbe: {
      if (b.size() != kProbeLen) {
        drop(Drop::kSize);
        return;
      }
      stats_.probes++;
      // The answer has the request's length, so probes cannot amplify.
      std::vector<uint8_t> ans(b.begin(), b.end());
      ans[0] = kProbeAnswer;
      out.push_back({from, std::move(ans)});
      return;
    }
    case kDeliver: {
      if (b.size() < kDeliverMin) {
        drop(Drop::kSize);
        return;
      }
      auto sender = senderOf(from, now);
      if (!sender) {
        drop(Drop::kSender);
        return;
      }
      // The destination key sits at offset 1, and the sender key comes from senderOf. The payload
      // may be empty.
      deliver(keyAt(b, 1), *sender, b.subspan(kDeliverMin), now, out);
      return;
    }
    case kForward: {
      // A peer's frame carries the original sender key after the relay address. The same bytes
      // from anyone else are read as a device's forward, and that embedded key is ignored.
      if (isPeer(from)) {
        // From a peer relay: destination, relay address field, the original
        // sender's key, payload.
        if (b.size() < kRelayForwardMin) {
          drop(Drop::kSize);
          return;
        }
        deliver(keyAt(b, 1), keyAt(b, kForwardMin), b.subspan(kRelayForwardMin), now, out);
        return;
      }
      if (b.size() < kForwardMin) {
        drop(Drop::kSize);
        return;
      }
      auto sender = senderOf(from, now);
      if (!sender) {
        drop(Drop::kSender);
        return;
      }
      // If the relay address field does not parse, target is empty and the frame is dropped as
      // kRelay.
      auto target = proto::ReadRelayAddr(b.subspan(1 + kKeyLen));
      bool peer = target && std::find(opts_.peers.begin(), opts_.peers.end(), *target) != opts_.peers.end();
      if (!peer) {
        // A forward naming this relay is delivered here rather than sent out again.
        if (target && isSelf(*target)) {
          deliver(keyAt(b, 1), *sender, b.subspan(kForwardMin), now, out);
        } else {
          drop(Drop::kRelay);
        }
        return;
      }
      // Keeps type, destination and relay address, then inserts the sender key before the payload.
      // That is the layout the peer branch above reads, one key longer.
      std::vector<uint8_t> fwd;
      fwd.reserve(b.size() + kKeyLen);
      fwd.insert(fwd.end(), b.begin(), b.begin() + kForwardMin);
      fwd.insert(fwd.end(), sender->bytes.begin(), sender->bytes.end());
      fwd.insert(fwd.end(), b.begin() + kForwardMin, b.end());
      stats_.forwarded++;
      out.push_back({ClientAddr::ofUDP(*target), std::move(fwd)});
      return;
    }
    default:
      drop(Drop::kType);
      return;
  }
}

void Relay::hello(std::span<const uint8_t> b, const ClientAddr& from, Clock::time_point now,
                  std::vector<Outgoing>& out) {
  // Three lengths are accepted: key only, key with a full ticket, or key with a proof.
  if (b.size() != kHelloLen && b.size() != kHelloTicketLen && b.size() != kHelloProofFrameLen) {
    drop(Drop::kSize);
    return;
  }
  proto::Key key = keyAt(b, 1);
  const bool checked = !opts_.ticketSecret.empty();
  uint64_t stamp = 0;
  if (checked) {
    // A ticket shown in full may be anyone's copy of it: only a proof counts.
    std::optional<uint64_t> s;
    // With a secret, only the proof length is checked, so a full-ticket hello always drops as
    // kTicket.
    if (b.size() == kHelloProofFrameLen) {
      s = checkHelloProof(opts_.ticketSecret, key, b.subspan(kHelloLen), opts_.unixNow());
    }
    if (!s) {
      drop(Drop::kTicket);
      return;
    }
    stamp = *s;
  }
  auto it = regs_.find(key);
  const bool live = it != regs_.end() && now - it->second.lastHello <= opts_.registrationTTL;
  if (checked && live && stamp <= it->second.stamp) {
    // No newer than the hello the registration rests on: a device's hello
    // that arrived after a later one (over its other path), or a copy sent
    // again. The first comes from an address the registration uses and
    // keeps it alive there; the second must not move it anywhere.
    auto seen = byAddr_.find(from);
    // A replay is refreshed only when this address already maps to the same key and is still
    // fresh.
    if (seen == byAddr_.end() || seen->second.key != key || now - seen->second.at > opts_.registrationTTL) {
      drop(Drop::kStale);
      return;
    }
    seen->second.at = now;
    // A hello from the other path refreshes only that path's byAddr_ entry, so delivery stays
    // where the newest hello came from.
    if (it->second.addr == from) {
      it->second.lastHello = now;
    }
    stats_.hellos++;
    out.push_back({from, {kHello}});
    return;
  }
  if (!live) {
    // An expired entry still in regs_ is reused and overwritten below.
    if (it == regs_.end()) {
      it = regs_.emplace(key, Registration{from, now, stamp}).first;
    }
    logf_("relay: {} registered at {}", key.shortString(), toString(from));
  } else if (!(it->second.addr == from) && !it->second.addr.isTunnel() && !from.isTunnel()) {
    logf_("relay: {} moved from {} to {}", key.shortString(), toString(it->second.addr), toString(from));
  }
  Registration& r = it->second;
  r.addr = from;
  r.lastHello = now;
  r.stamp = stamp;
  // Overwrites any key this address had, so another device saying hello here takes the address
  // over.
  byAddr_[from] = Seen{key, now};
  stats_.hellos++;
  out.push_back({from, {kHello}});
}

void Relay::deliver(const proto::Key& dst, const proto::Key& sender, std::span<const uint8_t> payload,
                    Clock::time_point now, std::vector<Outgoing>& out) {
  const Registration* r = lookup(dst, now);
  if (!r) {
    drop(Drop::kDestination);
    return;
  }
  // The output frame is the type byte, the sender key in place of the destination, then the
  // payload.
  std::vector<uint8_t> f(1 + kKeyLen + payload.size());
  f[0] = kDeliver;
  std::memcpy(f.data() + 1, sender.data(), kKeyLen);
  if (!payload.empty()) {
    std::memcpy(f.data() + 1 + kKeyLen, payload.data(), payload.size());
  }
  stats_.delivered++;
  out.push_back({r->addr, std::move(f)});
}

void Relay::forget(const ClientAddr& who) {
  // Erased first so that the search below cannot pick the departing address as the other path.
  byAddr_.erase(who);
  buckets_.erase(who);
  for (auto it = regs_.begin(); it != regs_.end();) {
    if (!(it->second.addr == who)) {
      ++it;
      continue;
    }
    // Deliver on the device's other path, if it has said hello there too.
    auto other = std::find_if(byAddr_.begin(), byAddr_.end(), [&](const auto& e) { return e.second.key == it->first; });
    if (other != byAddr_.end()) {
      it->second.addr = other->first;
      // The other path's hello time becomes lastHello, so a stale other path makes lookup treat
      // the registration as expired.
      it->second.lastHello = other->second.at;
      ++it;
      continue;
    }
    logf_("relay: {} left ({})", it->first.shortString(), toString(who));
    it = regs_.erase(it);
  }
}

void Relay::expire(Clock::time_point now) {
  for (auto it = regs_.begin(); it != regs_.end();) {
    if (now - it->second.lastHello > opts_.registrationTTL) {
      logf_("relay: {} expired ({})", it->first.shortString(), toString(it->second.addr));
      it = regs_.erase(it);
    } else {
      ++it;
    }
  }
  std::erase_if(byAddr_, [&](const auto& e) { return now - e.second.at > opts_.registrationTTL; });
  // A bucket idle long enough to be full again carries no information.
  auto full = std::chrono::duration<double>(opts_.rate > 0 ? opts_.burst / opts_.rate + 1 : 0);
  std::erase_if(buckets_, [&](const auto& e) { return now - e.second.last > full; });
}

}  // namespace merivane::relay
