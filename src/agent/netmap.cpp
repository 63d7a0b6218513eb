/*
 * Turns a network map into engine peer lines, relay settings and log text, using pure functions
 * with no shared state. The caller builds each key's list with allowedIPs. engineUpdate then
 * compares those lists against the comma-joined lists last sent and emits only the differences.
 */
#include "agent/netmap.h"

#include <fmt/format.h>

#include "base/text.h"
#include "proto/mesh.h"

namespace merivane::agent {

namespace {

// Places the separator between items only; an empty vector gives an empty string.
std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

}  // namespace

std::vector<std::string> allowedIPs(bool isExit, const std::string& network, const proto::Peer& p) {
  std::vector<std::string> out;
  // The /32 line is always added, even for an address that does not parse, in which case it is the
  // only address line.
  out.push_back(p.address + "/32");
  if (auto ip = proto::parseIPAddr(p.address)) {
    // The IPv6 mesh address is added only when it can be derived from the network and comes out
    // valid.
    if (auto a6 = proto::meshAddr6(network, *ip); a6 && a6->isValid()) out.push_back(a6->string() + "/128");
  }
  auto mesh6 = proto::meshPrefix6(network);
  for (const auto& r : p.routes) {
    auto pfx = proto::parseIPPrefix(r);
    if (!pfx || pfx->bits() < 1) continue;
    if (pfx->addr().is4In6()) continue;
    if (mesh6 && pfx->overlaps(*mesh6)) continue;
    out.push_back(pfx->masked().string());
  }
  if (isExit) {
    out.push_back("0.0.0.0/0");
    if (p.exit_ipv6) out.push_back("::/0");
  }
  return out;
}

EngineUpdate engineUpdate(const std::map<proto::Key, std::string>& sent,
                          const std::map<proto::Key, std::vector<std::string>>& want) {
  EngineUpdate u;
  // Removals are emitted in a first pass and changes in a second. Each pass follows the maps' key
  // order.
  for (const auto& [key, ips] : sent) {
    if (want.contains(key)) continue;
    u.text += fmt::format("public_key={}\nremove=true\n", key.hex());
    u.removed.push_back(key);
  }
  for (const auto& [key, ips] : want) {
    std::string joined = join(ips, ",");
    auto it = sent.find(key);
    // The comparison is against the comma-joined text. The same IPs in a different order therefore
    // count as a change and are sent again.
    if (it != sent.end() && it->second == joined) continue;
    // replace_allowed_ips makes the lines that follow replace the peer's list instead of extending
    // it.
    u.text += fmt::format("public_key={}\nreplace_allowed_ips=true\n", key.hex());
    for (const auto& ip : ips) u.text += fmt::format("allowed_ip={}\n", ip);
    u.text += fmt::format("endpoint=pk:{}\npersistent_keepalive_interval=25\n", key.hex());
  }
  return u;
}

RelayInfra relayInfra(const proto::NetMap& nm) {
  RelayInfra r;
  r.stun = nm.stun;
  // Hex that does not decode leaves the ticket empty instead of failing the whole map.
  if (auto t = base::hexDecode(nm.relay_ticket)) r.ticket = std::move(*t);
  if (!nm.relays.empty()) {
    r.relays = nm.relays;
  } else if (!nm.relay.empty()) {
    r.relays = {nm.relay};
  }
  return r;
}

std::string peerList(const std::vector<proto::Peer>& peers) {
  std::vector<std::string> parts;
  parts.reserve(peers.size());
  for (const auto& p : peers) parts.push_back(p.hostname + "=" + p.address);
  return join(parts, " ");
}

AccessNotice accessNotice(const proto::Peer& self) {
  AccessNotice n;
  std::string reasons = join(self.reasons, "; ");
  // Access and reasons are concatenated with no separator. A change of reasons alone still changes
  // the key.
  n.key = self.access + reasons;
  if (self.access == "pending") {
    n.line = "agent: waiting for an administrator to approve this device";
  } else if (self.access == "quarantined") {
    n.line = fmt::format(
        "agent: QUARANTINED by your organization's security policy until these are fixed: {} (run `merivane "
        "scan`)",
        reasons);
  } else if (self.access == "active" && !self.reasons.empty()) {
    n.line = fmt::format("agent: security issues must be fixed soon or this device will be quarantined: {}",
                         reasons);
  }
  return n;
}

}  // namespace merivane::agent
