/*
 * Decides which packets of the mesh device may pass, from access rules and a table of flows. Set
 * compiles the server's rules into source sets, destination prefixes and port ranges; parse reads
 * IPv4 or IPv6 headers into packetInfo. outbound records each flow this device starts, and
 * allowInbound admits replies to recorded flows, ICMP errors about them, and new packets a rule
 * allows, recording allowed TCP and UDP flows; touch refreshes them and expire drops idle ones.
 * mu_ guards rules and own addresses under a shared lock, flowMu_ guards the flow map and its
 * oldest-to-newest list, and known6_ is replaced whole.
 */
#include "agent/filter.h"

#include <algorithm>
#include <set>

#include "proto/mesh.h"

namespace merivane::agent {
namespace {

using proto::IPAddr;
using proto::IPPrefix;

// Big-endian read: bytes 0x1F 0x90 give 8080.
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

IPAddr addr4(const uint8_t* p) { return IPAddr::from4(std::array<uint8_t, 4>{p[0], p[1], p[2], p[3]}); }

IPAddr addr16(const uint8_t* p) {
  std::array<uint8_t, 16> b;
  std::copy(p, p + 16, b.begin());
  return IPAddr::from16(b);
}

// ICMP messages that carry the header of the packet they are about.
bool icmpIsError(bool v6, uint8_t type) {
  if (v6) return type >= 1 && type <= 4;  // unreachable, too big, time exceeded, parameter problem
  // ICMPv4 destination unreachable, source quench, time exceeded and parameter problem.
  return type == 3 || type == 4 || type == 11 || type == 12;
}

bool icmpIsRedirect(bool v6, uint8_t type) { return v6 ? type == 137 : type == 5; }

// Ports (and for ICMP the kind and echo identifier) of the upper-layer
// header at off; false when it is too short.
bool upperPorts(std::span<const uint8_t> pkt, size_t off, uint8_t proto, bool firstFrag, bool v6,
                packetInfo& out) {
  // Later fragments have no upper header: marked as fragments with no ports, and still parsed.
  if (!firstFrag) {
    out.fragment = true;
    return true;
  }
  // TCP and UDP both start with source then destination port.
  if (proto == kProtoTCP || proto == kProtoUDP) {
    if (pkt.size() < off + 4) return false;
    out.sport = be16(pkt.data() + off);
    out.dport = be16(pkt.data() + off + 2);
  } else if (proto == kProtoICMP) {
    if (pkt.size() < off + 6) return false;
    out.sport = be16(pkt.data() + off + 4);
    uint8_t type = pkt[off];
    out.icmp = icmpIsError(v6, type)      ? icmpKind::error
               : icmpIsRedirect(v6, type) ? icmpKind::redirect
                                          : icmpKind::other;
  }
  return true;
}

// What the IPv6 parse needs besides the packet.
struct v6Context {
  std::optional<IPPrefix> mesh6;
  IPAddr self6;
  const std::unordered_set<IPAddr>* known6 = nullptr;  // null: sources are not checked
};

packetInfo parseV6(std::span<const uint8_t> pkt, const v6Context& cx, bool embedded);

// The flow of the packet an ICMP error carries after its 8-byte header,
// keyed as outbound() records it: a first fragment (or whole packet) of the
// same IP version that is not itself an ICMP error or redirect.
std::optional<flowKey> embeddedFlow(std::span<const uint8_t> pkt, size_t icmpOff, bool v6, const v6Context& cx);

packetInfo parseV4(std::span<const uint8_t> pkt, bool embedded) {
  packetInfo out;
  if (pkt.empty() || pkt[0] >> 4 != 4 || pkt.size() < 20) return out;
  // Header length in 4-byte words: first byte 0x45 gives 20.
  size_t ihl = static_cast<size_t>(pkt[0] & 0x0F) * 4;
  if (ihl < 20 || ihl > pkt.size()) return out;
  out.proto = pkt[9];
  out.src = addr4(pkt.data() + 12);
  out.dst = addr4(pkt.data() + 16);
  // The low 13 bits of bytes 6-7 are the fragment offset; zero means an unfragmented packet or a
  // first fragment.
  bool firstFrag = (be16(pkt.data() + 6) & 0x1FFF) == 0;
  out.ok = upperPorts(pkt, ihl, out.proto, firstFrag, false, out);
  // Only the outer packet looks into an ICMP error's payload; embedded stops an error inside an
  // error from being followed.
  if (out.ok && !embedded && out.icmp == icmpKind::error) out.about = embeddedFlow(pkt, ihl, false, {});
  return out;
}

packetInfo parseV6(std::span<const uint8_t> pkt, const v6Context& cx, bool embedded) {
  packetInfo out;
  if (pkt.size() < 40 || (pkt[0] >> 4) != 6) return out;
  out.src = addr16(pkt.data() + 8);
  out.dst = addr16(pkt.data() + 24);
  auto up = ip6Upper(pkt);
  if (!up.ok) return out;
  // ICMPv6 is treated as kProtoICMP so rules, keys and logs handle both versions alike.
  out.proto = up.next == kProtoICMPv6 ? kProtoICMP : up.next;
  if (!upperPorts(pkt, up.offset, out.proto, up.firstFrag, true, out)) return out;
  // A source inside the mesh prefix that is neither this device nor a known peer leaves ok false,
  // so the packet is never allowed.
  if (cx.known6 && cx.mesh6 && cx.mesh6->contains(out.src) && out.src != cx.self6 &&
      !cx.known6->contains(out.src))
    return out;
  // Read before the mapping below; embeddedFlow maps its own addresses.
  if (!embedded && out.icmp == icmpKind::error) out.about = embeddedFlow(pkt, up.offset, true, cx);
  // Addresses pass through meshAddr4 only after the peer check, which needs the IPv6 source.
  out.src = proto::meshAddr4(cx.mesh6, out.src).first;
  out.dst = proto::meshAddr4(cx.mesh6, out.dst).first;
  out.ok = true;
  return out;
}

std::optional<flowKey> embeddedFlow(std::span<const uint8_t> pkt, size_t icmpOff, bool v6, const v6Context& cx) {
  // The ICMP header is 8 bytes; the carried packet follows.
  if (pkt.size() < icmpOff + 8) return std::nullopt;
  auto inner = pkt.subspan(icmpOff + 8);
  // The embedded packet's source is this device: no peer check.
  v6Context own{cx.mesh6, cx.self6, nullptr};
  packetInfo p = v6 ? parseV6(inner, own, true) : parseV4(inner, true);
  // A fragment has no ports and an error or redirect is never recorded, so none of them can match
  // a flow.
  if (!p.ok || p.fragment || p.icmp == icmpKind::error || p.icmp == icmpKind::redirect) return std::nullopt;
  // The carried packet was sent by this device, so its destination is the remote end; the key is
  // built as outbound() builds it.
  flowKey k{p.proto, p.dst, p.dport, p.src, p.sport};
  if (p.proto == kProtoICMP) k.rport = 0;
  return k;
}

// Names for the drop log; other protocols print as empty.
const char* protoName(uint8_t p) {
  switch (p) {
    case kProtoTCP: return "tcp";
    case kProtoUDP: return "udp";
    case kProtoICMP: return "icmp";
    default: return "";
  }
}

// Empty proto matches any protocol, "tcp" or "udp" must match, and any other text matches nothing;
// {"tcp",22,22} refuses UDP to port 22.
bool portMatches(const proto::PortRange& r, uint8_t proto, uint16_t port) {
  if (!r.proto.empty()) {
    if (r.proto == "tcp" && proto != kProtoTCP) return false;
    if (r.proto == "udp" && proto != kProtoUDP) return false;
    if (r.proto != "tcp" && r.proto != "udp") return false;
  }
  return r.first <= port && port <= r.last;
}

int64_t unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

bool compiledRule::coversDst(const IPAddr& d, const IPAddr& self) const {
  // Only a rule with neither destinations nor "internet" covers this device itself.
  if (d == self) return dsts.empty() && !internet;
  for (const auto& p : dsts) {
    if (p.contains(d)) return true;
  }
  return internet && isInternet(d);
}

bool isInternet(const IPAddr& a) {
  if (a.is6()) {
    // Only global unicast counts for IPv6.
    return (a.as16()[0] & 0xE0) == 0x20;  // 2000::/3
  }
  if (!a.is4()) return false;
  // 0/8, private, shared, loopback, link-local and 224/3 (multicast and above) are not internet;
  // every other IPv4 address is.
  static const IPPrefix kNot[] = {
      IPPrefix(IPAddr::v4(0, 0, 0, 0), 8),     IPPrefix(IPAddr::v4(10, 0, 0, 0), 8),
      IPPrefix(IPAddr::v4(100, 64, 0, 0), 10), IPPrefix(IPAddr::v4(127, 0, 0, 0), 8),
      IPPrefix(IPAddr::v4(169, 254, 0, 0), 16), IPPrefix(IPAddr::v4(172, 16, 0, 0), 12),
      IPPrefix(IPAddr::v4(192, 168, 0, 0), 16), IPPrefix(IPAddr::v4(224, 0, 0, 0), 3),
  };
  for (const auto& p : kNot) {
    if (p.contains(a)) return false;
  }
  return true;
}

std::string filterSummary(const std::optional<proto::PacketFilter>& filter) {
  if (!filter) return "no access rules; every device in the organization may connect to this one";
  if (filter->allow.empty()) return "access rules allow no incoming connections to this device";
  std::set<std::string> srcs;
  // Counts distinct source texts across all rules, unparsed: two rules both from one address count
  // as 1.
  for (const auto& r : filter->allow) srcs.insert(r.srcs.begin(), r.srcs.end());
  return fmt::format("access rules allow incoming connections from {} device(s)", srcs.size());
}

ip6UpperResult ip6Upper(std::span<const uint8_t> pkt) {
  ip6UpperResult r;
  if (pkt.size() < 40) return r;
  uint8_t next = pkt[6];
  size_t off = 40;
  bool sawFrag = false;
  // ext counts headers already passed, so at most nine extension headers are accepted.
  for (int ext = 0;; ++ext) {
    switch (next) {
      case 0:    // hop-by-hop options
      case 43:   // routing
      case 60:   // destination options
      case 44: { // fragment
        if (ext == 9) return r;  // a tenth extension header
        if (pkt.size() < off + 8) return r;
        if (next == 44) {
          if (sawFrag) return r;
          sawFrag = true;
          // The fragment offset is the top 13 bits of bytes 2-3; zero means first fragment.
          r.firstFrag = (be16(pkt.data() + off + 2) >> 3) == 0;
          next = pkt[off];
          off += 8;
        } else {
          uint8_t n = pkt[off];
          // The length byte counts 8-byte units beyond the first 8: a value of 1 means 16 bytes.
          off += (static_cast<size_t>(pkt[off + 1]) + 1) * 8;
          next = n;
        }
        break;
      }
      default:
        r.next = next;
        r.offset = off;
        r.ok = true;
        return r;
    }
  }
}

packetFilter::packetFilter(base::Logf logf, IPAddr self, std::optional<IPPrefix> mesh6, IPAddr self6,
                           Clock clock, size_t maxFlows)
    : logf_(std::move(logf)),
      clock_(std::move(clock)),
      self_(self),
      mesh6_(mesh6 && mesh6->isValid() ? mesh6 : std::nullopt),
      self6_(self6),
      maxFlows_(std::max<size_t>(maxFlows, 1)) {
  // An empty set, not null: until SetKnown6, every mesh source other than self6 is refused.
  known6_.store(std::make_shared<const std::unordered_set<IPAddr>>());
}

std::chrono::system_clock::time_point packetFilter::now() const {
  return clock_ ? clock_() : std::chrono::system_clock::now();
}

// Compiles outside the lock and swaps under it, so a packet sees the old or new rules whole; no
// filter opens everything, and recorded flows are kept across the change.
void packetFilter::Set(const std::optional<proto::PacketFilter>& filter) {
  std::vector<compiledRule> rules;
  std::unordered_set<IPAddr> anySrc;
  if (filter) {
    for (const auto& fr : filter->allow) {
      compiledRule cr;
      for (const auto& d : fr.dsts) {
        if (d == "internet") {
          cr.internet = true;
          continue;
        }
        if (auto p = proto::parseIPPrefix(d)) cr.dsts.push_back(*p);
      }
      // A rule whose destinations all failed to parse is not a rule for
      // this device at all.
      if (!fr.dsts.empty() && cr.dsts.empty() && !cr.internet) continue;
      for (const auto& s : fr.srcs) {
        auto a = proto::parseIPAddr(s);
        if (!a) continue;
        cr.srcs.insert(*a);
        // Sources of rules without destinations may also send ICMP and fragments to this device
        // itself.
        if (fr.dsts.empty()) anySrc.insert(*a);
      }
      cr.ports = fr.ports;
      rules.push_back(std::move(cr));
    }
  }
  std::unique_lock l(mu_);
  open_ = !filter.has_value();
  rules_ = std::move(rules);
  anySrc_ = std::move(anySrc);
}

void packetFilter::SetSelf(const IPAddr& self) {
  std::unique_lock l(mu_);
  self_ = self;
}

void packetFilter::SetKnown6(std::span<const IPAddr> addrs) {
  auto s = std::make_shared<std::unordered_set<IPAddr>>();
  for (const auto& a : addrs) {
    if (a.is6()) s->insert(a);
  }
  // Readers holding the old set keep it alive through their own pointer.
  known6_.store(std::move(s));
}

void packetFilter::SetKnown6(const std::vector<std::string>& texts) {
  std::vector<IPAddr> addrs;
  for (const auto& t : texts) {
    if (auto a = proto::parseIPAddr(t)) addrs.push_back(*a);
  }
  SetKnown6(addrs);
}

packetInfo packetFilter::parse(std::span<const uint8_t> pkt) const {
  if (pkt.empty()) return {};
  if (pkt[0] >> 4 == 6) return parse6(pkt);
  return parseV4(pkt, false);
}

packetInfo packetFilter::parse6(std::span<const uint8_t> pkt) const {
  v6Context cx;
  {
    std::shared_lock l(mu_);
    cx.mesh6 = mesh6_;
    cx.self6 = self6_;
  }
  // The shared pointer copy keeps the set alive while parseV6 uses the raw pointer.
  auto known = known6_.load();
  cx.known6 = known.get();
  return parseV6(pkt, cx, false);
}

flowKey packetFilter::inboundKey(const packetInfo& p) {
  if (p.proto == kProtoICMP) return flowKey{p.proto, p.src, 0, p.dst, p.sport};
  return flowKey{p.proto, p.src, p.sport, p.dst, p.dport};
}

void packetFilter::outbound(std::span<const uint8_t> pkt) {
  auto p = parse(pkt);
  // Errors and redirects never start a flow.
  if (!p.ok || p.icmp == icmpKind::error || p.icmp == icmpKind::redirect) return;
  flowKey k{p.proto, p.dst, p.dport, p.src, p.sport};
  if (p.proto == kProtoICMP) k.rport = 0;
  auto t = now();
  size_t evictedNow;
  {
    std::lock_guard l(flowMu_);
    evictedNow = recordLocked(k, t);
  }
  // Logging is done outside flowMu_.
  if (evictedNow) evicted(evictedNow);
}

bool packetFilter::allowInbound(std::span<const uint8_t> pkt) {
  auto p = parse(pkt);
  if (!p.ok) return false;
  IPAddr self;
  bool open;
  {
    std::shared_lock l(mu_);
    self = self_;
    // A packet claiming this device as its source is refused.
    if (p.src == self_) return false;
    open = open_;
  }
  // ICMP errors are judged by the packet they carry, whatever the rules:
  // one about a flow of this device (a "fragmentation needed" from behind
  // an exit node, say) passes; a forged one does not. Redirects never do.
  if (p.icmp == icmpKind::redirect) return false;
  if (p.icmp == icmpKind::error) {
    // The error must concern a recorded flow whose local end is this packet's destination.
    if (!p.about || p.about->local != p.dst) return false;
    std::lock_guard l(flowMu_);
    return flows_.contains(*p.about);
  }
  // Open mode is judged after ICMP errors, so forged errors are still refused.
  if (open) return true;
  const flowKey key = inboundKey(p);
  {
    std::lock_guard l(flowMu_);
    if (flows_.contains(key)) return true;
  }

  const bool tcpUdp = p.proto == kProtoTCP || p.proto == kProtoUDP;
  // ICMP and non-first fragments have no ports: source and destination decide, and they are not
  // recorded as flows.
  if (p.proto == kProtoICMP || (tcpUdp && p.fragment)) {
    std::shared_lock l(mu_);
    if (p.dst == self) return anySrc_.contains(p.src);
    for (const auto& r : rules_) {
      if (r.srcs.contains(p.src) && r.coversDst(p.dst, self)) return true;
    }
    return false;
  }
  // Other protocols pass only when open or by a matching flow.
  if (!tcpUdp) return false;

  bool allowed = false;
  {
    std::shared_lock l(mu_);
    for (const auto& r : rules_) {
      if (!r.srcs.contains(p.src) || !r.coversDst(p.dst, self)) continue;
      for (const auto& pr : r.ports) {
        if (portMatches(pr, p.proto, p.dport)) {
          allowed = true;
          break;
        }
      }
      if (allowed) break;
    }
  }
  // Recorded so later packets of the flow pass the flow check before any rule is read.
  if (allowed) {
    auto t = now();
    size_t evictedNow;
    {
      std::lock_guard l(flowMu_);
      evictedNow = recordLocked(key, t);
    }
    if (evictedNow) evicted(evictedNow);
  }
  return allowed;
}

void packetFilter::touch(std::span<const uint8_t> pkt) {
  auto p = parse(pkt);
  if (!p.ok || p.icmp == icmpKind::error || p.icmp == icmpKind::redirect) return;
  const flowKey key = inboundKey(p);
  auto t = now();
  std::lock_guard l(flowMu_);
  // Only refreshes an existing flow, keyed as inboundKey builds it; never creates one.
  if (auto it = flows_.find(key); it != flows_.end()) refreshLocked(it->second, t);
}

void packetFilter::dropped(std::span<const uint8_t> pkt) {
  // Every drop is counted; a log line is written at most once per 10 seconds, and the
  // compare-exchange lets only one of racing threads write it.
  uint64_t n = Dropped.fetch_add(1, std::memory_order_relaxed) + 1;
  int64_t t = unixSeconds(now());
  int64_t last = lastLog_.load(std::memory_order_relaxed);
  if (t - last < 10) return;
  if (!lastLog_.compare_exchange_strong(last, t)) return;
  auto p = parse(pkt);
  logf_("access: blocked {} {} \u2192 {}:{} (no access rule allows it; {} blocked so far)",
        protoName(p.proto), p.src.string(), p.dst.string(), p.dport, n);
}

void packetFilter::expire() {
  auto t = now();
  std::lock_guard l(flowMu_);
  for (flowEntry* e = oldest_; e;) {
    // Saved first: erasing the map entry destroys e.
    flowEntry* next = e->newer;
    // TCP flows live 1800 idle seconds, all others 120.
    auto limit = e->key->proto == kProtoTCP ? std::chrono::seconds(1800) : std::chrono::seconds(120);
    if (t - e->last > limit) {
      unlinkLocked(*e);
      flows_.erase(flows_.find(*e->key));
    }
    e = next;
  }
}

size_t packetFilter::flowCount() const {
  std::lock_guard l(flowMu_);
  return flows_.size();
}

size_t packetFilter::recordLocked(const flowKey& k, time_point t) {
  if (auto it = flows_.find(k); it != flows_.end()) {
    refreshLocked(it->second, t);
    return 0;
  }
  size_t n = 0;
  // Evicts from the oldest end until there is room and returns how many went, for evicted().
  while (flows_.size() >= maxFlows_ && oldest_) {
    flowEntry* e = oldest_;
    unlinkLocked(*e);
    flows_.erase(flows_.find(*e->key));
    ++n;
  }
  auto it = flows_.emplace(k, flowEntry{.last = t}).first;
  // The entry points at its own key in the map, which expire and eviction use to erase it.
  it->second.key = &it->first;
  linkNewestLocked(it->second);
  return n;
}

void packetFilter::refreshLocked(flowEntry& e, time_point t) {
  e.last = t;
  // Already newest: nothing to move.
  if (newest_ == &e) return;
  unlinkLocked(e);
  linkNewestLocked(e);
}

void packetFilter::linkNewestLocked(flowEntry& e) {
  e.older = newest_;
  e.newer = nullptr;
  if (newest_) newest_->newer = &e;
  newest_ = &e;
  if (!oldest_) oldest_ = &e;
}

void packetFilter::unlinkLocked(flowEntry& e) {
  (e.older ? e.older->newer : oldest_) = e.newer;
  (e.newer ? e.newer->older : newest_) = e.older;
  e.older = e.newer = nullptr;
}

void packetFilter::evicted(size_t n) {
  uint64_t total = Evicted.fetch_add(n, std::memory_order_relaxed) + n;
  int64_t t = unixSeconds(now());
  // Same 10-second limit as dropped(), with its own timestamp.
  int64_t last = lastEvictLog_.load(std::memory_order_relaxed);
  if (t - last < 10) return;
  if (!lastEvictLog_.compare_exchange_strong(last, t)) return;
  logf_("access: flow table full ({} flows): dropped the longest idle flows ({} so far)", maxFlows_, total);
}

}  // namespace merivane::agent
