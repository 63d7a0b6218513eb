// The status snapshot that the local API serves: this device, its paths and
// relays, what it stores about backups, scans and patches, and one entry per
// peer of the current network map with the engine's counters.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/record.h"
#include "base/time.h"
#include "proto/key.h"

namespace merivane::agent {

// One relay as the socket layer sees it.
struct RelayView {
  std::string addr;
  std::string rtt;
  bool home = false;

  static constexpr std::string_view kName = "RelayView";
  static constexpr auto fields() {
    using namespace base::rec;
    return std::make_tuple(field("addr", &RelayView::addr), field("rtt", &RelayView::rtt, kOmit),
                           field("home", &RelayView::home));
  }
  bool operator==(const RelayView&) const = default;
};

// One peer of the current network map.
struct PeerView {
  std::string hostname;
  std::string name;  // DNS name: its label and the network's domain
  std::vector<std::string> routes;
  bool exit_node = false;
  bool using_as_exit_node = false;
  bool exit_ipv6 = false;
  std::string address;
  std::string address6;
  std::string os;
  bool online = false;
  std::string path;  // the socket layer's path; empty when it does not know the peer
  std::string direct_addr;
  std::string rtt;
  uint64_t rx_bytes = 0;
  uint64_t tx_bytes = 0;
  std::string last_handshake;  // "1m5s ago"; empty: none yet

  static constexpr std::string_view kName = "PeerView";
  static constexpr auto fields() {
    using namespace base::rec;
    using P = PeerView;
    return std::make_tuple(
        field("hostname", &P::hostname), field("name", &P::name, kOmit), field("routes", &P::routes, kOmit),
        field("exit_node", &P::exit_node, kOmit), field("using_as_exit_node", &P::using_as_exit_node, kOmit),
        field("exit_ipv6", &P::exit_ipv6, kOmit), field("address", &P::address),
        field("address6", &P::address6, kOmit), field("os", &P::os), field("online", &P::online),
        field("path", &P::path), field("direct_addr", &P::direct_addr, kOmit), field("rtt", &P::rtt, kOmit),
        field("rx_bytes", &P::rx_bytes), field("tx_bytes", &P::tx_bytes),
        field("last_handshake", &P::last_handshake, kOmit));
  }
  bool operator==(const PeerView&) const = default;
};

// What "GET /status" answers. Records that belong to features of their own
// (backup problems, the patch report and policies) are carried as the JSON
// they are stored or sent as.
struct StatusView {
  std::string hostname;
  std::string name;
  std::string exit_node;
  bool kill_switch = false;
  bool internet_blocked = false;
  std::vector<std::string> forwarding;
  std::optional<base::Time> key_expiry;
  std::string login_url;
  std::string address;
  std::string network;
  std::string public_addr;
  std::string nat;
  std::vector<std::string> endpoints;
  std::string relay;
  bool relay_up = false;
  std::string relay_region;
  std::string address6;
  bool relay_over_https = false;
  std::vector<RelayView> relays;
  // Null before the first map, an empty list for a map without peers.
  std::optional<std::vector<PeerView>> peers;
  uint64_t blocked_by_access_rules = 0;
  std::string coordinator;
  std::string network_name;
  std::string control_error;
  std::string user;
  base::Time last_backup;  // zero when never (times are always written)
  std::string last_backup_error;
  std::string last_snapshot;
  base::rec::Raw backup_problems;
  int64_t backup_cloud_only = 0;
  base::rec::Raw patch;
  base::rec::Raw patch_policy;
  bool restart_pending = false;
  std::optional<base::Time> restart_at;
  bool restart_ask = false;
  std::optional<base::Time> restart_limit;
  std::string wazuh;
  base::Time last_scan;    // zero when never
  std::optional<int64_t> security_score;
  base::rec::Raw backup_policy;
  std::string access;
  std::vector<std::string> access_reasons;
  std::string version;
  base::rec::Raw scan_policy;

  static constexpr std::string_view kName = "StatusView";
  static constexpr auto fields() {
    using namespace base::rec;
    using S = StatusView;
    return std::make_tuple(
        field("hostname", &S::hostname), field("name", &S::name, kOmit), field("exit_node", &S::exit_node, kOmit),
        field("kill_switch", &S::kill_switch, kOmit), field("internet_blocked", &S::internet_blocked, kOmit),
        field("forwarding", &S::forwarding, kOmit), field("key_expiry", &S::key_expiry, kOmit),
        field("login_url", &S::login_url, kOmit), field("address", &S::address), field("network", &S::network),
        field("public_addr", &S::public_addr, kOmit), field("nat", &S::nat, kOmit),
        field("endpoints", &S::endpoints), field("relay", &S::relay, kOmit), field("relay_up", &S::relay_up),
        field("relay_region", &S::relay_region, kOmit), field("address6", &S::address6, kOmit),
        field("relay_over_https", &S::relay_over_https, kOmit), field("relays", &S::relays, kOmit),
        field("peers", &S::peers), field("blocked_by_access_rules", &S::blocked_by_access_rules, kOmit),
        field("coordinator", &S::coordinator), field("network_name", &S::network_name, kOmit),
        field("control_error", &S::control_error, kOmit), field("user", &S::user, kOmit),
        field("last_backup", &S::last_backup, kOmit), field("last_backup_error", &S::last_backup_error, kOmit),
        field("last_snapshot", &S::last_snapshot, kOmit), field("backup_problems", &S::backup_problems, kOmit),
        field("backup_cloud_only", &S::backup_cloud_only, kOmit), field("patch", &S::patch, kOmit),
        field("patch_policy", &S::patch_policy, kOmit), field("restart_pending", &S::restart_pending, kOmit),
        field("restart_at", &S::restart_at, kOmit), field("restart_ask", &S::restart_ask, kOmit),
        field("restart_limit", &S::restart_limit, kOmit), field("wazuh", &S::wazuh, kOmit),
        field("last_scan", &S::last_scan, kOmit), field("security_score", &S::security_score, kOmit),
        field("backup_policy", &S::backup_policy, kOmit), field("access", &S::access, kOmit),
        field("access_reasons", &S::access_reasons, kOmit), field("version", &S::version),
        field("scan_policy", &S::scan_policy, kOmit));
  }
};

// The engine's counters for one peer.
struct wgPeerStats {
  uint64_t rx = 0;
  uint64_t tx = 0;
  std::optional<base::Time> handshake;  // none before the first handshake
};

// Reads the engine's "get" answer: "public_key=" (hexadecimal) starts a
// peer, followed by its "rx_bytes=", "tx_bytes=", "last_handshake_time_sec="
// and "last_handshake_time_nsec=" lines. A handshake time counts only when
// its seconds are above zero. Lines it does not know are skipped.
std::map<proto::Key, wgPeerStats> parseWGStats(std::string_view text);

// The time since a handshake, rounded to whole seconds, as "1m5s ago".
std::string handshakeAgo(const base::Time& handshake, const base::Time& now);

// The SIEM agent's state as the status shows it: empty without a status,
// "status: error" with an error, "running (Wazuh agent ID)" when running,
// else the status itself.
std::string siemState(const std::string& status, const std::string& error, const std::string& id);

// What the status shows of the stored restart record: whether a restart is
// pending, the time it was put off to, and the limit for putting it off
// (first asked, or now, plus 24 hours).
struct RestartView {
  bool pending = false;
  std::optional<base::Time> at;
  std::optional<base::Time> limit;
};
RestartView restartView(const base::rec::Raw& restart, const base::Time& now);

// The text form of a network's DNS name for a device: label "." domain, when
// both exist.
std::string dnsName(std::string_view label, std::string_view domain);

}  // namespace merivane::agent
