// The access-rule filter: the organization's allow rules for traffic that
// peers send to this device (and, on a forwarding device, to the networks
// behind it). It is stateful: flows this device opens are recorded on the
// way out so that their answers come back in without a rule. Without rules
// in the network map every inbound packet is allowed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/log.h"
#include "proto/messages.h"
#include "proto/netaddr.h"

namespace merivane::agent {

inline constexpr uint8_t kProtoICMP = 1;
inline constexpr uint8_t kProtoTCP = 6;
inline constexpr uint8_t kProtoUDP = 17;
inline constexpr uint8_t kProtoICMPv6 = 58;

// One compiled allow rule.
struct compiledRule {
  std::unordered_set<proto::IPAddr> srcs;
  std::vector<proto::PortRange> ports;  // as received
  std::vector<proto::IPPrefix> dsts;
  bool internet = false;

  // Whether the rule reaches destination d; self is this device's address,
  // which only rules without destinations reach.
  bool coversDst(const proto::IPAddr& d, const proto::IPAddr& self) const;
};

// Whether an address lies on the public internet: 2000::/3 for IPv6; any
// IPv4 address outside the private, shared, loopback, link-local and
// multicast/reserved blocks.
bool isInternet(const proto::IPAddr& a);

// The access summary for the log line "access: %s"; filter is the network
// map's (none: no rules at all).
std::string filterSummary(const std::optional<proto::PacketFilter>& filter);

// The result of the IPv6 extension-header walk.
struct ip6UpperResult {
  uint8_t next = 0;         // upper-layer protocol
  size_t offset = 0;        // where its header starts
  bool firstFrag = true;    // not a later fragment
  bool ok = false;
};

// Walks the IPv6 extension headers of pkt (which must hold at least the 40
// bytes of the fixed header) to the upper-layer header.
ip6UpperResult ip6Upper(std::span<const uint8_t> pkt);

struct flowKey {
  uint8_t proto = 0;       // ICMPv6 is recorded as ICMP
  proto::IPAddr remote;
  uint16_t rport = 0;      // 0 for ICMP
  proto::IPAddr local;
  uint16_t lport = 0;      // for ICMP the echo identifier
  friend bool operator==(const flowKey&, const flowKey&) = default;
};

// What kind of ICMP (or ICMPv6) message a packet is.
enum class icmpKind : uint8_t {
  none,      // not ICMP, or a later fragment
  other,     // echo and the other informational messages
  error,     // destination unreachable (fragmentation needed, packet too
             // big), time exceeded, parameter problem, source quench
  redirect,
};

// What the filter reads from a packet. For ICMP (and ICMPv6, reported as
// ICMP) sport is the echo identifier and dport 0; later fragments have
// ports 0 and fragment set (a first fragment with port 0 is not one).
// Fields are filled as far as parsing got, also when !ok.
struct packetInfo {
  uint8_t proto = 0;
  proto::IPAddr src;
  proto::IPAddr dst;
  uint16_t sport = 0;
  uint16_t dport = 0;
  bool fragment = false;  // a later fragment
  icmpKind icmp = icmpKind::none;
  // For an ICMP error: the flow of the packet it carries (a packet this
  // device sent, seen as outbound() records it); absent when the embedded
  // header is missing, cut short or of the other IP version.
  std::optional<flowKey> about;
  bool ok = false;
};

struct flowKeyHash {
  size_t operator()(const flowKey& k) const noexcept {
    std::hash<proto::IPAddr> h;
    size_t v = h(k.remote) * 1000003u ^ h(k.local);
    v = v * 31 + k.proto;
    v = v * 65599 + k.rport;
    return v * 65599 + k.lport;
  }
};

// Flows kept at most; beyond that the flow idle for longest makes room.
inline constexpr size_t kMaxFlows = 65536;

class packetFilter {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Starts open (everything inbound allowed) with this device's IPv4 mesh
  // address, the network's IPv6 mesh prefix and this device's IPv6 mesh
  // address (either IPv6 value may be absent/invalid). clock defaults to the
  // system clock; maxFlows bounds the flow table.
  packetFilter(base::Logf logf, proto::IPAddr self, std::optional<proto::IPPrefix> mesh6,
               proto::IPAddr self6, Clock clock = {}, size_t maxFlows = kMaxFlows);

  // Recompiles from the network map's filter; none opens the filter.
  // Recorded flows are kept.
  void Set(const std::optional<proto::PacketFilter>& filter);
  void SetSelf(const proto::IPAddr& self);
  // The peers' IPv6 mesh addresses; invalid ones are left out.
  void SetKnown6(std::span<const proto::IPAddr> addrs);
  // The same from the texts of the map's "address6" fields; texts that are
  // not IPv6 addresses are skipped.
  void SetKnown6(const std::vector<std::string>& texts);

  // A packet leaving towards the mesh: records its flow (ICMP errors and
  // redirects open none). A full table first drops the flow idle for
  // longest, counted in Evicted and logged at most once every 10 seconds.
  void outbound(std::span<const uint8_t> pkt);
  // A packet arriving from a peer: whether it may pass. ICMP redirects
  // never pass; an ICMP error passes exactly when the packet it carries
  // belongs to a recorded flow, with or without rules.
  bool allowInbound(std::span<const uint8_t> pkt);
  // Refreshes the flow of an allowed inbound packet, when there is one
  // (ICMP errors refresh nothing).
  void touch(std::span<const uint8_t> pkt);
  // Counts a refused packet and logs it at most once every 10 seconds.
  void dropped(std::span<const uint8_t> pkt);
  // Removes flows idle for more than 1800 s (TCP) or 120 s (others).
  void expire();

  packetInfo parse(std::span<const uint8_t> pkt) const;
  packetInfo parse6(std::span<const uint8_t> pkt) const;

  size_t flowCount() const;
  std::optional<proto::IPPrefix> mesh6() const {
    std::shared_lock l(mu_);
    return mesh6_;
  }

  // Packets refused so far.
  std::atomic<uint64_t> Dropped{0};
  // Flows dropped from a full table so far.
  std::atomic<uint64_t> Evicted{0};

 private:
  using time_point = std::chrono::system_clock::time_point;
  // A flow's last packet and its place in the list of flows from least to
  // most recently used (map nodes never move, so the links stay valid).
  struct flowEntry {
    time_point last;
    const flowKey* key = nullptr;
    flowEntry* older = nullptr;
    flowEntry* newer = nullptr;
  };

  time_point now() const;
  static flowKey inboundKey(const packetInfo& p);
  // Records or refreshes a flow; the number of flows dropped for room.
  // flowMu_ held.
  size_t recordLocked(const flowKey& k, time_point t);
  // Moves a flow to the most recently used end. flowMu_ held.
  void refreshLocked(flowEntry& e, time_point t);
  void linkNewestLocked(flowEntry& e);
  void unlinkLocked(flowEntry& e);
  void evicted(size_t n);

  base::Logf logf_;
  Clock clock_;

  mutable std::shared_mutex mu_;  // guards open_, self_, rules_, mesh6_, self6_, anySrc_
  bool open_ = true;
  proto::IPAddr self_;
  std::vector<compiledRule> rules_;
  std::optional<proto::IPPrefix> mesh6_;
  std::atomic<std::shared_ptr<const std::unordered_set<proto::IPAddr>>> known6_;
  proto::IPAddr self6_;
  std::unordered_set<proto::IPAddr> anySrc_;

  mutable std::mutex flowMu_;  // guards flows_, oldest_, newest_
  std::unordered_map<flowKey, flowEntry, flowKeyHash> flows_;
  flowEntry* oldest_ = nullptr;
  flowEntry* newest_ = nullptr;
  const size_t maxFlows_;

  std::atomic<int64_t> lastLog_{0};       // Unix second of the last blocked-packet line
  std::atomic<int64_t> lastEvictLog_{0};  // and of the last full-table line
};

}  // namespace merivane::agent
