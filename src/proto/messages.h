// The records that the device and the coordination server exchange as JSON.
//
// Members are named after their JSON keys. Keys are written in the order
// listed in fields(); "omit" keys are left out when empty, except keys and
// times, which are always written. Readers match keys without regard to
// letter case and ignore keys they do not know (base/record.h).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/record.h"
#include "base/time.h"
#include "proto/key.h"

namespace merivane::proto {

// One device of the network.
struct Peer {
  std::string device_id;
  std::string access;  // "active", "pending", "quarantined", "expired"
  std::vector<std::string> reasons;
  bool no_restart = false;
  std::string hostname;
  std::string user;
  std::string os;
  Key node_key;
  std::string address;  // IPv4 mesh address
  std::vector<std::string> endpoints;
  base::Time last_seen;
  bool online = false;
  std::string home_relay;
  std::string dns_name;
  std::vector<std::string> routes;
  bool exit_node = false;
  std::optional<base::Time> key_expiry;
  bool disco_time = false;
  bool sealed_disco = false;
  std::string seen_ip;
  std::string address6;
  bool exit_ipv6 = false;

  static constexpr std::string_view kName = "Peer";
  static constexpr auto fields() {
    using namespace base::rec;
    return std::make_tuple(
        field("device_id", &Peer::device_id), field("access", &Peer::access, kOmit),
        field("reasons", &Peer::reasons, kOmit), field("no_restart", &Peer::no_restart, kOmit),
        field("hostname", &Peer::hostname), field("user", &Peer::user, kOmit),
        field("os", &Peer::os), field("node_key", &Peer::node_key),
        field("address", &Peer::address), field("endpoints", &Peer::endpoints),
        field("last_seen", &Peer::last_seen), field("online", &Peer::online),
        field("home_relay", &Peer::home_relay, kOmit), field("dns_name", &Peer::dns_name, kOmit),
        field("routes", &Peer::routes, kOmit), field("exit_node", &Peer::exit_node, kOmit),
        field("key_expiry", &Peer::key_expiry, kOmit),
        field("disco_time", &Peer::disco_time, kOmit),
        field("sealed_disco", &Peer::sealed_disco, kOmit),
        field("seen_ip", &Peer::seen_ip, kOmit), field("address6", &Peer::address6, kOmit),
        field("exit_ipv6", &Peer::exit_ipv6, kOmit));
  }
  bool operator==(const Peer&) const = default;
};

struct RelayTunnel {
  std::string relay;  // relay address, host:port
  std::string url;    // HTTPS base URL that tunnels to it
  std::string pin;    // certificate fingerprint

  static constexpr std::string_view kName = "RelayTunnel";
  static constexpr auto fields() {
    using namespace base::rec;
    return std::make_tuple(field("relay", &RelayTunnel::relay), field("url", &RelayTunnel::url),
                           field("pin", &RelayTunnel::pin, kOmit));
  }
  bool operator==(const RelayTunnel&) const = default;
};

struct PortRange {
  std::string proto;
  uint16_t first = 0;
  uint16_t last = 0;

  static constexpr std::string_view kName = "PortRange";
  static constexpr auto fields() {
    using namespace base::rec;
    return std::make_tuple(field("proto", &PortRange::proto, kOmit),
                           field("first", &PortRange::first), field("last", &PortRange::last));
  }
  bool operator==(const PortRange&) const = default;
};

struct FilterRule {
  std::vector<std::string> srcs;
  std::vector<PortRange> ports;
  std::vector<std::string> dsts;

  static constexpr std::string_view kName = "FilterRule";
  static constexpr auto fields() {
    using namespace base::rec;
    return std::make_tuple(field("srcs", &FilterRule::srcs), field("ports", &FilterRule::ports),
                           field("dsts", &FilterRule::dsts, kOmit));
  }
  bool operator==(const FilterRule&) const = default;
};

struct PacketFilter {
  std::vector<FilterRule> allow;

  static constexpr std::string_view kName = "PacketFilter";
  static constexpr auto fields() {
    using namespace base::rec;
    return std::make_tuple(field("allow", &PacketFilter::allow));
  }
  bool operator==(const PacketFilter&) const = default;
};

struct DNSRecord {
  std::string name;   // relative to the network's domain
  std::string type;   // "A" or "ALIAS"
  std::string value;  // an IPv4 address for "A", a device's DNS label for "ALIAS"

  // The first failed check, with the message the user sees.
  base::Status validate() const;

  static constexpr std::string_view kName = "DNSRecord";
  static constexpr auto fields() {
    using namespace base::rec;
    return std::make_tuple(field("name", &DNSRecord::name), field("type", &DNSRecord::type),
                           field("value", &DNSRecord::value));
  }
  bool operator==(const DNSRecord&) const = default;
};

struct SplitDNS {
  std::string domain;
  std::vector<std::string> servers;  // IPv4 addresses

  // namesDomain is the network's device-names domain (may be empty, which
  // skips the checks against it).
  base::Status validate(std::string_view namesDomain) const;

  static constexpr std::string_view kName = "SplitDNS";
  static constexpr auto fields() {
    using namespace base::rec;
    return std::make_tuple(field("domain", &SplitDNS::domain),
                           field("servers", &SplitDNS::servers));
  }
  bool operator==(const SplitDNS&) const = default;
};

struct DNSConfig {
  std::string domain;
  std::vector<DNSRecord> records;
  std::vector<SplitDNS> split;

  static constexpr std::string_view kName = "DNSConfig";
  static constexpr auto fields() {
    using namespace base::rec;
    return std::make_tuple(field("domain", &DNSConfig::domain),
                           field("records", &DNSConfig::records, kOmit),
                           field("split", &DNSConfig::split, kOmit));
  }
  bool operator==(const DNSConfig&) const = default;
};

// When patch runs may happen, in the device's local time.
struct PatchWindow {
  std::vector<int> days;  // 0 Sunday to 6 Saturday
  std::string start;      // "HH:MM", 24-hour
  int hours = 0;          // 1 to 12

  // Hours times 60 plus minutes of start; a part that can't be read
  // counts as 0 (start is validated beforehand).
  int startMinutes() const;

  static constexpr std::string_view kName = "PatchWindow";
  static constexpr auto fields() {
    using namespace base::rec;
    return std::make_tuple(field("days", &PatchWindow::days), field("start", &PatchWindow::start),
                           field("hours", &PatchWindow::hours));
  }
  bool operator==(const PatchWindow&) const = default;
};

struct PatchPolicy {
  bool enabled = false;
  std::string scope;  // "security" or "all"
  bool apps = false;  // include application updates
  std::vector<std::string> exclude_apps;  // package IDs
  PatchWindow window;
  std::string restart;  // "auto" or "never"

  // Nothing is checked when the policy is disabled.
  base::Status validate() const;

  static constexpr std::string_view kName = "PatchPolicy";
  static constexpr auto fields() {
    using namespace base::rec;
    return std::make_tuple(field("enabled", &PatchPolicy::enabled),
                           field("scope", &PatchPolicy::scope), field("apps", &PatchPolicy::apps),
                           field("exclude_apps", &PatchPolicy::exclude_apps, kOmit),
                           field("window", &PatchPolicy::window),
                           field("restart", &PatchPolicy::restart));
  }
  bool operator==(const PatchPolicy&) const = default;
};

// The network map: the answer of the netmap poll.
struct NetMap {
  uint64_t version = 0;
  std::string network_name;
  Peer self;
  std::vector<Peer> peers;  // may include this device's own key
  std::string stun;         // host:port
  std::string relay;        // used when relays is empty
  std::string relay_ticket;  // hexadecimal, 40 bytes
  std::vector<std::string> relays;
  std::vector<RelayTunnel> relay_tunnels;
  std::map<std::string, std::string> relay_regions;  // relay address to region
  std::vector<std::string> coordinators;             // base URLs of the cluster
  // The backup, scan and SIEM agent policies, the update offer and the
  // device tasks get their record types with the features that use them;
  // until then they are carried as they came, unchanged.
  base::rec::Raw backup;
  base::rec::Raw scan;
  PatchPolicy patch;
  base::rec::Raw wazuh;
  std::string update_key;
  base::rec::Raw update;
  std::vector<base::rec::Raw> tasks;
  std::optional<PacketFilter> filter;
  std::optional<DNSConfig> dns;

  static constexpr std::string_view kName = "NetMap";
  static constexpr auto fields() {
    using namespace base::rec;
    return std::make_tuple(
        field("version", &NetMap::version), field("network_name", &NetMap::network_name, kOmit),
        field("self", &NetMap::self), field("peers", &NetMap::peers),
        field("stun", &NetMap::stun), field("relay", &NetMap::relay),
        field("relay_ticket", &NetMap::relay_ticket), field("relays", &NetMap::relays, kOmit),
        field("relay_tunnels", &NetMap::relay_tunnels, kOmit),
        field("relay_regions", &NetMap::relay_regions, kOmit),
        field("coordinators", &NetMap::coordinators, kOmit), field("backup", &NetMap::backup),
        field("scan", &NetMap::scan), field("patch", &NetMap::patch),
        field("wazuh", &NetMap::wazuh), field("update_key", &NetMap::update_key, kOmit),
        field("update", &NetMap::update, kOmit), field("tasks", &NetMap::tasks, kOmit),
        field("filter", &NetMap::filter, kOmit), field("dns", &NetMap::dns, kOmit));
  }
  bool operator==(const NetMap&) const = default;
};

struct RegisterRequest {
  std::string auth_key;
  std::string hostname;
  std::string os;  // always "windows"
  Key node_key;
  std::string machine_token;  // the previous token when enrolling again

  static constexpr std::string_view kName = "RegisterRequest";
  static constexpr auto fields() {
    using namespace base::rec;
    return std::make_tuple(field("auth_key", &RegisterRequest::auth_key),
                           field("hostname", &RegisterRequest::hostname),
                           field("os", &RegisterRequest::os),
                           field("node_key", &RegisterRequest::node_key),
                           field("machine_token", &RegisterRequest::machine_token, kOmit));
  }
  bool operator==(const RegisterRequest&) const = default;
};

struct RegisterResponse {
  std::string device_id;
  std::string machine_token;
  std::string address;  // IPv4 mesh address
  std::string cidr;     // the network's IPv4 mesh prefix
  std::string network;  // network name

  static constexpr std::string_view kName = "RegisterResponse";
  static constexpr auto fields() {
    using namespace base::rec;
    return std::make_tuple(field("device_id", &RegisterResponse::device_id),
                           field("machine_token", &RegisterResponse::machine_token),
                           field("address", &RegisterResponse::address),
                           field("cidr", &RegisterResponse::cidr),
                           field("network", &RegisterResponse::network));
  }
  bool operator==(const RegisterResponse&) const = default;
};

struct LoginStartRequest {
  std::string network;  // organization or network name
  std::string purpose;  // "device", "files" or "cli"
  Key node_key;         // all zero when not a device sign-in
  std::string hostname;
  std::string os;
  std::string machine_token;  // the current token when a device signs in again

  static constexpr std::string_view kName = "LoginStartRequest";
  static constexpr auto fields() {
    using namespace base::rec;
    return std::make_tuple(field("network", &LoginStartRequest::network),
                           field("purpose", &LoginStartRequest::purpose),
                           field("node_key", &LoginStartRequest::node_key),
                           field("hostname", &LoginStartRequest::hostname, kOmit),
                           field("os", &LoginStartRequest::os, kOmit),
                           field("machine_token", &LoginStartRequest::machine_token, kOmit));
  }
  bool operator==(const LoginStartRequest&) const = default;
};

struct LoginStartResponse {
  std::string login_id;
  std::string url;  // the page the user opens
  std::string poll_secret;
  int64_t expires_in = 0;  // seconds

  static constexpr std::string_view kName = "LoginStartResponse";
  static constexpr auto fields() {
    using namespace base::rec;
    return std::make_tuple(field("login_id", &LoginStartResponse::login_id),
                           field("url", &LoginStartResponse::url),
                           field("poll_secret", &LoginStartResponse::poll_secret),
                           field("expires_in", &LoginStartResponse::expires_in));
  }
  bool operator==(const LoginStartResponse&) const = default;
};

struct LoginPollRequest {
  std::string login_id;
  std::string poll_secret;

  static constexpr std::string_view kName = "LoginPollRequest";
  static constexpr auto fields() {
    using namespace base::rec;
    return std::make_tuple(field("login_id", &LoginPollRequest::login_id),
                           field("poll_secret", &LoginPollRequest::poll_secret));
  }
  bool operator==(const LoginPollRequest&) const = default;
};

struct LoginPollResponse {
  std::string status;  // "done", "error", anything else: still waiting
  std::string error;
  std::string user;
  std::string role;
  std::optional<RegisterResponse> register_;  // key "register"
  std::string api_token;  // for the "files" and "cli" sign-ins

  static constexpr std::string_view kName = "LoginPollResponse";
  static constexpr auto fields() {
    using namespace base::rec;
    return std::make_tuple(field("status", &LoginPollResponse::status),
                           field("error", &LoginPollResponse::error, kOmit),
                           field("user", &LoginPollResponse::user, kOmit),
                           field("role", &LoginPollResponse::role, kOmit),
                           field("register", &LoginPollResponse::register_, kOmit),
                           field("api_token", &LoginPollResponse::api_token, kOmit));
  }
  bool operator==(const LoginPollResponse&) const = default;
};

struct EndpointsRequest {
  std::vector<std::string> endpoints;  // ip:port
  std::string home_relay;
  std::vector<std::string> advertise_routes;  // CIDR text
  bool advertise_exit_node = false;
  bool disco_time = false;
  bool sealed_disco = false;
  std::string nat;  // "easy" or "hard"
  bool ipv6 = false;  // the device has an IPv6 mesh address
  bool exit_ipv6 = false;

  static constexpr std::string_view kName = "EndpointsRequest";
  static constexpr auto fields() {
    using namespace base::rec;
    return std::make_tuple(field("endpoints", &EndpointsRequest::endpoints),
                           field("home_relay", &EndpointsRequest::home_relay, kOmit),
                           field("advertise_routes", &EndpointsRequest::advertise_routes, kOmit),
                           field("advertise_exit_node", &EndpointsRequest::advertise_exit_node,
                                 kOmit),
                           field("disco_time", &EndpointsRequest::disco_time, kOmit),
                           field("sealed_disco", &EndpointsRequest::sealed_disco, kOmit),
                           field("nat", &EndpointsRequest::nat, kOmit),
                           field("ipv6", &EndpointsRequest::ipv6, kOmit),
                           field("exit_ipv6", &EndpointsRequest::exit_ipv6, kOmit));
  }
  bool operator==(const EndpointsRequest&) const = default;
};

struct RotateKeyRequest {
  Key node_key;

  static constexpr std::string_view kName = "RotateKeyRequest";
  static constexpr auto fields() {
    using namespace base::rec;
    return std::make_tuple(field("node_key", &RotateKeyRequest::node_key));
  }
  bool operator==(const RotateKeyRequest&) const = default;
};

struct RotateKeyResponse {
  std::string machine_token;

  static constexpr std::string_view kName = "RotateKeyResponse";
  static constexpr auto fields() {
    using namespace base::rec;
    return std::make_tuple(field("machine_token", &RotateKeyResponse::machine_token));
  }
  bool operator==(const RotateKeyResponse&) const = default;
};

}  // namespace merivane::proto
