#include "agent/filter.h"

#include <set>

#include "proto/mesh.h"

namespace merivane::agent {
namespace {

using proto::IPAddr;
using proto::IPPrefix;

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

IPAddr addr4(const uint8_t* p) { return IPAddr::from4(std::array<uint8_t, 4>{p[0], p[1], p[2], p[3]}); }

IPAddr addr16(const uint8_t* p) {
  std::array<uint8_t, 16> b;
  std::copy(p, p + 16, b.begin());
  return IPAddr::from16(b);
}

// Ports of the upper-layer header at off; false when it is too short.
bool upperPorts(std::span<const uint8_t> pkt, size_t off, uint8_t proto, bool firstFrag,
                packetInfo& out) {
  if (!firstFrag) return true;
  if (proto == kProtoTCP || proto == kProtoUDP) {
    if (pkt.size() < off + 4) return false;
    out.sport = be16(pkt.data() + off);
    out.dport = be16(pkt.data() + off + 2);
  } else if (proto == kProtoICMP) {
    if (pkt.size() < off + 6) return false;
    out.sport = be16(pkt.data() + off + 4);
  }
  return true;
}

const char* protoName(uint8_t p) {
  switch (p) {
    case kProtoTCP: return "tcp";
    case kProtoUDP: return "udp";
    case kProtoICMP: return "icmp";
    default: return "";
  }
}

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
  if (d == self) return dsts.empty() && !internet;
  for (const auto& p : dsts) {
    if (p.contains(d)) return true;
  }
  return internet && isInternet(d);
}

bool isInternet(const IPAddr& a) {
  if (a.is6()) {
    return (a.as16()[0] & 0xE0) == 0x20;  // 2000::/3
  }
  if (!a.is4()) return false;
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
  for (const auto& r : filter->allow) srcs.insert(r.srcs.begin(), r.srcs.end());
  return fmt::format("access rules allow incoming connections from {} device(s)", srcs.size());
}

ip6UpperResult ip6Upper(std::span<const uint8_t> pkt) {
  ip6UpperResult r;
  if (pkt.size() < 40) return r;
  uint8_t next = pkt[6];
  size_t off = 40;
  bool sawFrag = false;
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
          r.firstFrag = (be16(pkt.data() + off + 2) >> 3) == 0;
          next = pkt[off];
          off += 8;
        } else {
          uint8_t n = pkt[off];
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
                           Clock clock)
    : logf_(std::move(logf)),
      clock_(std::move(clock)),
      self_(self),
      mesh6_(mesh6 && mesh6->isValid() ? mesh6 : std::nullopt),
      self6_(self6) {
  known6_.store(std::make_shared<const std::unordered_set<IPAddr>>());
}

std::chrono::system_clock::time_point packetFilter::now() const {
  return clock_ ? clock_() : std::chrono::system_clock::now();
}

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
  packetInfo out;
  if (pkt.empty()) return out;
  uint8_t version = pkt[0] >> 4;
  if (version == 6) return parse6(pkt);
  if (version != 4 || pkt.size() < 20) return out;
  size_t ihl = static_cast<size_t>(pkt[0] & 0x0F) * 4;
  if (ihl < 20 || ihl > pkt.size()) return out;
  out.proto = pkt[9];
  out.src = addr4(pkt.data() + 12);
  out.dst = addr4(pkt.data() + 16);
  bool firstFrag = (be16(pkt.data() + 6) & 0x1FFF) == 0;
  out.ok = upperPorts(pkt, ihl, out.proto, firstFrag, out);
  return out;
}

packetInfo packetFilter::parse6(std::span<const uint8_t> pkt) const {
  packetInfo out;
  if (pkt.size() < 40 || (pkt[0] >> 4) != 6) return out;
  out.src = addr16(pkt.data() + 8);
  out.dst = addr16(pkt.data() + 24);
  auto up = ip6Upper(pkt);
  if (!up.ok) return out;
  out.proto = up.next == kProtoICMPv6 ? kProtoICMP : up.next;
  if (!upperPorts(pkt, up.offset, out.proto, up.firstFrag, out)) return out;

  std::optional<IPPrefix> mesh6;
  IPAddr self6;
  {
    std::shared_lock l(mu_);
    mesh6 = mesh6_;
    self6 = self6_;
  }
  if (mesh6 && mesh6->contains(out.src) && out.src != self6) {
    auto known = known6_.load();
    if (!known->contains(out.src)) return out;
  }
  out.src = proto::meshAddr4(mesh6, out.src).first;
  out.dst = proto::meshAddr4(mesh6, out.dst).first;
  out.ok = true;
  return out;
}

flowKey packetFilter::inboundKey(const packetInfo& p) {
  if (p.proto == kProtoICMP) return flowKey{p.proto, p.src, 0, p.dst, p.sport};
  return flowKey{p.proto, p.src, p.sport, p.dst, p.dport};
}

void packetFilter::outbound(std::span<const uint8_t> pkt) {
  auto p = parse(pkt);
  if (!p.ok) return;
  flowKey k{p.proto, p.dst, p.dport, p.src, p.sport};
  if (p.proto == kProtoICMP) k.rport = 0;
  auto t = now();
  std::lock_guard l(flowMu_);
  flows_[k] = t;
}

bool packetFilter::allowInbound(std::span<const uint8_t> pkt) {
  auto p = parse(pkt);
  if (!p.ok) return false;
  IPAddr self;
  {
    std::shared_lock l(mu_);
    self = self_;
    if (p.src == self_) return false;
    if (open_) return true;
  }
  const flowKey key = inboundKey(p);
  {
    std::lock_guard l(flowMu_);
    if (flows_.contains(key)) return true;
  }

  const bool tcpUdp = p.proto == kProtoTCP || p.proto == kProtoUDP;
  if (p.proto == kProtoICMP || (tcpUdp && p.dport == 0)) {
    std::shared_lock l(mu_);
    if (p.dst == self) return anySrc_.contains(p.src);
    for (const auto& r : rules_) {
      if (r.srcs.contains(p.src) && r.coversDst(p.dst, self)) return true;
    }
    return false;
  }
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
  if (allowed) {
    auto t = now();
    std::lock_guard l(flowMu_);
    flows_[key] = t;
  }
  return allowed;
}

void packetFilter::touch(std::span<const uint8_t> pkt) {
  auto p = parse(pkt);
  if (!p.ok) return;
  const flowKey key = inboundKey(p);
  auto t = now();
  std::lock_guard l(flowMu_);
  if (auto it = flows_.find(key); it != flows_.end()) it->second = t;
}

void packetFilter::dropped(std::span<const uint8_t> pkt) {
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
  std::erase_if(flows_, [&](const auto& kv) {
    auto idle = t - kv.second;
    return idle > (kv.first.proto == kProtoTCP ? std::chrono::seconds(1800) : std::chrono::seconds(120));
  });
}

size_t packetFilter::flowCount() const {
  std::lock_guard l(flowMu_);
  return flows_.size();
}

}  // namespace merivane::agent
