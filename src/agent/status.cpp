// The status snapshot: gathered from the socket layer, the state, the engine
// and the current network map, taking one lock at a time and none while the
// engine is asked.
#include "agent/status.h"

#include <charconv>
#include <chrono>

#include "agent/agent.h"
#include "agent/filter.h"
#include "agent/routing.h"
#include "base/text.h"
#include "magicsock/conn.h"
#include "service/version.h"
#include "wazuh/keeper.h"
#include "wg/device.h"

namespace merivane::agent {

namespace {

// Succeeds only when the whole view is a number: "" and "12x" both return false, though for "12x"
// out has already been set to 12.
template <class T>
bool parseNumber(std::string_view s, T& out) {
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// The stored restart record's members that the status shows.
struct restartRec {
  bool pending = false;
  base::Time deferred_until;
  base::Time first_asked;
  static constexpr std::string_view kName = "RestartState";
  // The member names by which base::rec reads these fields from the stored restart JSON.
  static constexpr auto fields() {
    using namespace base::rec;
    return std::make_tuple(field("pending", &restartRec::pending),
                           field("deferred_until", &restartRec::deferred_until),
                           field("first_asked", &restartRec::first_asked));
  }
};

}  // namespace

// Parses the engine's key=value answer line by line, with cur pointing at the map entry of the
// peer being read. For example, "public_key=<64 hex
// digits>\nrx_bytes=10\nlast_handshake_time_sec=0" yields one peer with rx 10 and no handshake.
std::map<proto::Key, wgPeerStats> parseWGStats(std::string_view text) {
  std::map<proto::Key, wgPeerStats> out;
  // Pointing into a std::map is sound because inserting later keys does not move existing nodes.
  wgPeerStats* cur = nullptr;
  int64_t sec = 0;
  int64_t nsec = 0;
  // Commits the pending handshake seconds to the current peer, then clears them so the next peer
  // never inherits them.
  auto finish = [&] {
    if (cur && sec > 0) cur->handshake = base::Time::fromUnix(sec, static_cast<int32_t>(nsec));
    sec = nsec = 0;
  };
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without a newline is still read, and a trailing newline simply ends the loop.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view k = line.substr(0, eq), v = line.substr(eq + 1);
    if (k == "public_key") {
      // The previous peer's handshake must be committed before cur changes, or it would be lost or
      // given to the wrong peer.
      finish();
      auto bytes = base::hexDecode(v);
      cur = nullptr;
      // Only a 32-byte key starts a peer, so lines after a malformed key are dropped by the !cur
      // branch. A repeated key reuses its entry, and later values overwrite earlier ones.
      if (bytes && bytes->size() == 32) {
        proto::Key key;
        std::copy(bytes->begin(), bytes->end(), key.bytes.begin());
        cur = &out[key];
      }
    } else if (!cur) {
      continue;
    } else if (k == "rx_bytes") {
      parseNumber(v, cur->rx);
    } else if (k == "tx_bytes") {
      parseNumber(v, cur->tx);
    } else if (k == "last_handshake_time_sec") {
      parseNumber(v, sec);
    } else if (k == "last_handshake_time_nsec") {
      // A fraction outside one second, such as 1500000000, or one that does not parse becomes 0,
      // so fromUnix always gets a valid nanosecond part.
      if (!parseNumber(v, nsec) || nsec < 0 || nsec > 999999999) nsec = 0;
    }
  }
  // Commits the handshake of the last peer, which no following public_key line would commit.
  finish();
  return out;
}

std::string handshakeAgo(const base::Time& handshake, const base::Time& now) {
  auto d = now.sub(handshake);
  // Adding half a second before truncating rounds to the nearest second, so 64.6 s becomes 65 s.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(d + std::chrono::milliseconds(500));
  // A handshake after now, from clock skew, shows as zero rather than a negative age.
  if (secs.count() < 0) secs = std::chrono::seconds(0);
  return base::formatDuration(secs) + " ago";
}

std::string siemState(const std::string& status, const std::string& error, const std::string& id) {
  wazuh::Fields f;
  f.status = status;
  f.error = error;
  f.id = id;
  return wazuh::statusLine(f);
}

// A record that is an object but fails to read gives an all-default view. A non-object such as
// null skips reading, so r stays default and nothing is pending.
RestartView restartView(const base::rec::Raw& restart, const base::Time& now) {
  RestartView v;
  restartRec r;
  if (restart.value.is_object() && !base::rec::fromValue(restart.value, r)) return v;
  v.pending = r.pending;
  if (!r.deferred_until.isZero()) v.at = r.deferred_until;
  // For example, first asked at 10:00 gives a limit of 10:00 the next day; with no first-asked
  // time the 24 hours count from now.
  if (r.pending) v.limit = (r.first_asked.isZero() ? now : r.first_asked).add(std::chrono::hours(24));
  return v;
}

// For example, "laptop" and "corp" give "laptop.corp"; if either part is empty the result is "".
std::string dnsName(std::string_view label, std::string_view domain) {
  if (label.empty() || domain.empty()) return "";
  return std::string(label) + "." + std::string(domain);
}

// ---- Agent

std::map<proto::Key, wgPeerStats> Agent::wgStats() {
  std::shared_ptr<wg::Device> dev;
  {
    std::lock_guard lk(mu_);
    // Copying the shared pointer keeps the device alive for ipcGet after mu_ is released.
    dev = dev_;
  }
  if (!dev) return {};
  auto text = dev->ipcGet();
  // With no device or no answer, every peer later shows zero counters and no handshake.
  if (!text) return {};
  return parseWGStats(*text);
}

StatusView Agent::Status() {
  StatusView v;
  v.version = std::string(service::kVersion);
  v.hostname = cfg_.Hostname;

  // 1. Without agent locks: the socket layer, the identity, the counters.
  std::map<proto::Key, magicsock::PeerStatus> paths;
  // Without a socket layer, the path and relay fields stay empty and no peer gets a path.
  if (auto c = magicConn()) {
    magicsock::ConnStatus cs = c->Status();
    v.public_addr = cs.PublicAddr;
    v.nat = cs.NAT;
    v.endpoints = std::move(cs.Endpoints);
    v.relay = cs.Relay;
    v.relay_up = cs.RelayUp;
    v.relay_over_https = cs.RelayOverHTTPS;
    for (auto& r : cs.Relays) v.relays.push_back(RelayView{r.Addr, r.RTT, r.Home});
    // Keyed by peer so that step 4 can look up each map peer. If a key repeats, emplace keeps the
    // first entry.
    for (auto& p : cs.Peers) paths.emplace(p.Key, std::move(p));
  }
  {
    std::lock_guard lk(ctlMu_);
    if (addr6_) v.address6 = addr6_->string();
  }
  v.coordinator = coordBase();
  v.control_error = controlErr();

  // 2. Under stateMu: what the state file remembers.
  const base::Time now = base::Time::now();
  struct stored {
    std::string address, network, user;
    base::Time lastBackup, lastScan;
    std::string lastBackupError, lastSnapshot, wazuh;
    base::rec::Raw problems, lastPatch, restart;
    int64_t cloudOnly = 0;
    std::string exitNode;
    bool exitChosen = false, kill = false, killChosen = false;
  };
  // The lambda only copies fields into a local struct, so the state lock is held just for the copy
  // and the SIEM line is formatted in one consistent read.
  stored s = store_.read([](const nodeState& st) {
    stored o;
    o.address = st.address;
    o.network = st.network;
    o.user = st.user;
    o.lastBackup = st.lastBackup;
    o.lastBackupError = st.lastBackupError;
    o.lastSnapshot = st.lastSnapshot;
    o.problems = st.lastBackupProblems;
    o.cloudOnly = st.lastBackupCloudOnly;
    o.lastScan = st.lastScan;
    o.lastPatch = st.lastPatch;
    o.restart = st.restart;
    o.wazuh = siemState(st.wazuhStatus, st.wazuhError, st.wazuhID);
    o.exitNode = st.exitNode;
    o.exitChosen = st.exitNodeChosen;
    o.kill = st.killSwitch;
    o.killChosen = st.killSwitchChosen;
    return o;
  });
  v.address = s.address;
  v.network = s.network;
  v.user = s.user;
  v.last_backup = s.lastBackup;
  v.last_backup_error = s.lastBackupError;
  v.last_snapshot = s.lastSnapshot;
  v.backup_problems = s.problems;
  v.backup_cloud_only = s.cloudOnly;
  v.last_scan = s.lastScan;
  v.patch = s.lastPatch;
  RestartView rv = restartView(s.restart, clock()->now());
  v.restart_pending = rv.pending;
  v.restart_at = rv.at;
  if (rv.pending) v.restart_limit = rv.limit;
  v.restart_ask = restartAsk();
  v.wazuh = s.wazuh;
  // Left unset, and so omitted from the JSON, when no score is available.
  if (auto score = securityScore()) v.security_score = *score;

  // 3. The engine's counters (no agent lock held), then under mu the map,
  // the filter and the home relay's region.
  std::map<proto::Key, wgPeerStats> stats = wgStats();
  std::optional<proto::NetMap> nm;
  std::shared_ptr<packetFilter> filter;
  std::shared_ptr<routeRun> rr;
  {
    std::lock_guard lk(mu_);
    // The map is copied so that step 4 reads it without holding mu_.
    nm = netmap_;
    filter = filter_;
    rr = routes_;
    if (!v.relay.empty()) {
      if (auto it = relayRegions_.find(v.relay); it != relayRegions_.end()) v.relay_region = it->second;
    }
  }
  // The drop counter is atomic and is read after mu_ is released, through the shared filter
  // pointer.
  if (filter) v.blocked_by_access_rules = filter->Dropped.load();

  // 4. With a map: the network's view of this device and its peers.
  if (!nm) return v;
  const std::string domain = nm->dns ? nm->dns->domain : std::string();
  v.network_name = nm->network_name;
  // The patch policy is serialized and parsed back to carry it as raw JSON, and only when enabled.
  if (nm->patch.enabled) v.patch_policy = base::rec::Raw{boost::json::parse(base::rec::toJSON(nm->patch))};
  v.backup_policy = nm->backup;
  v.scan_policy = nm->scan;
  v.access = nm->self.access;
  v.access_reasons = nm->self.reasons;
  v.name = dnsName(nm->self.dns_name, domain);
  // The exit choice and the kill switch: as chosen through the exit-node
  // command, else as the agent was started.
  v.exit_node = s.exitChosen ? s.exitNode : cfg_.ExitNode;
  v.kill_switch = s.killChosen ? s.kill : cfg_.KillSwitch;
  v.key_expiry = nm->self.key_expiry;
  v.login_url = LoginURL();
  v.forwarding = nm->self.routes;
  if (nm->self.exit_node) v.forwarding.push_back("internet");
  std::optional<proto::Key> exitPeer;
  if (!v.exit_node.empty()) {
    // If the chosen exit name does not resolve to a peer, no peer is marked using_as_exit_node.
    if (auto p = exits_->exitPeer(*nm, v.exit_node)) exitPeer = p->node_key;
  }
  // The route state's own lock, after the agent's.
  if (rr && rr->state) v.internet_blocked = rr->state->blocking();

  const proto::Key self = store_.publicKey();
  std::vector<PeerView> peers;
  peers.reserve(nm->peers.size());
  for (const auto& p : nm->peers) {
    // The map may list this device among its peers; it is left out by comparing it with the stored
    // public key.
    if (p.node_key == self) continue;
    PeerView pv;
    pv.hostname = p.hostname;
    pv.name = dnsName(p.dns_name, domain);
    pv.routes = p.routes;
    pv.exit_node = p.exit_node;
    pv.using_as_exit_node = exitPeer && *exitPeer == p.node_key;
    pv.exit_ipv6 = p.exit_ipv6;
    pv.address = p.address;
    pv.address6 = p.address6;
    pv.os = p.os;
    pv.online = p.online;
    if (auto it = paths.find(p.node_key); it != paths.end()) {
      pv.path = it->second.Path;
      // direct_addr is filled only for a direct path; the RTT is taken for any known path.
      if (it->second.Path == "direct") pv.direct_addr = it->second.Addr;
      pv.rtt = it->second.RTT;
    }
    if (auto it = stats.find(p.node_key); it != stats.end()) {
      pv.rx_bytes = it->second.rx;
      pv.tx_bytes = it->second.tx;
      // last_handshake stays empty when the engine has reported no handshake with a positive
      // seconds value.
      if (it->second.handshake) pv.last_handshake = handshakeAgo(*it->second.handshake, now);
    }
    peers.push_back(std::move(pv));
  }
  v.peers = std::move(peers);
  return v;
}

}  // namespace merivane::agent
