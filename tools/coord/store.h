// What the development coordination server remembers: networks, auth keys,
// devices with their queued tasks and task reports, and issued API tokens.
// Secrets (machine tokens, auth keys, API tokens) are kept only as SHA-256
// digests, so the state file never holds one that works.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/record.h"
#include "base/time.h"
#include "coord/adminstore.h"
#include "proto/key.h"
#include "proto/access.h"
#include "proto/messages.h"

namespace merivane::coord {

struct NetworkRec {
  std::string name;
  std::string cidr;     // IPv4 mesh prefix
  std::string domain;   // device-names domain
  uint64_t next = 1;    // host number of the next address to hand out
  uint64_t version = 1;
  std::optional<proto::PacketFilter> filter;  // none: every device may reach every other
  std::vector<proto::DNSRecord> records;
  std::vector<proto::SplitDNS> split;
  bool approval = false;  // new devices wait as "pending"
  base::rec::Raw scan;    // the map's scan policy
  base::rec::Raw backup;  // the map's backup policy
  base::rec::Raw patch;   // the map's patch policy

  static constexpr std::string_view kName = "Network";
  static constexpr auto fields() {
    using namespace base::rec;
    return std::make_tuple(field("name", &NetworkRec::name), field("cidr", &NetworkRec::cidr),
                           field("domain", &NetworkRec::domain), field("next", &NetworkRec::next),
                           field("version", &NetworkRec::version),
                           field("filter", &NetworkRec::filter, kOmit),
                           field("records", &NetworkRec::records, kOmit),
                           field("split", &NetworkRec::split, kOmit),
                           field("approval", &NetworkRec::approval, kOmit),
                           field("scan", &NetworkRec::scan, kOmit), field("backup", &NetworkRec::backup, kOmit),
                           field("patch", &NetworkRec::patch, kOmit));
  }
};

struct AuthKeyRec {
  std::string id;
  std::string hash;    // SHA-256 of the key, hex
  std::string prefix;  // the first characters, to recognise it in listings
  std::string network;
  bool reusable = false;
  bool used = false;
  bool revoked = false;
  base::Time created;
  std::optional<base::Time> expires;

  static constexpr std::string_view kName = "AuthKey";
  static constexpr auto fields() {
    using namespace base::rec;
    return std::make_tuple(field("id", &AuthKeyRec::id), field("hash", &AuthKeyRec::hash),
                           field("prefix", &AuthKeyRec::prefix),
                           field("network", &AuthKeyRec::network),
                           field("reusable", &AuthKeyRec::reusable, kOmit),
                           field("used", &AuthKeyRec::used, kOmit),
                           field("revoked", &AuthKeyRec::revoked, kOmit),
                           field("created", &AuthKeyRec::created),
                           field("expires", &AuthKeyRec::expires, kOmit));
  }
};

struct TaskReportRec {
  std::string task_id;
  std::string state;
  std::string detail;
  base::Time time;

  static constexpr std::string_view kName = "TaskReport";
  static constexpr auto fields() {
    using namespace base::rec;
    return std::make_tuple(field("task_id", &TaskReportRec::task_id),
                           field("state", &TaskReportRec::state),
                           field("detail", &TaskReportRec::detail, kOmit),
                           field("time", &TaskReportRec::time));
  }
};

struct DeviceRec {
  std::string id;
  std::string network;
  std::string hostname;
  std::string os;
  std::string user;
  proto::Key node_key;
  std::string address;
  std::string dns_name;
  std::string token_hash;                  // current machine token; empty when revoked
  std::vector<std::string> old_token_hashes;  // earlier tokens, for re-registration only
  // The token a key rotation replaced: still accepted until the new one has
  // been in use for a while, so that requests under way during the rotation,
  // and a device that never got the answer, carry on.
  std::string rotated_token_hash;
  std::optional<base::Time> rotated_until;  // set once the new token is used
  std::string access = "active";
  std::vector<std::string> reasons;
  bool no_restart = false;
  std::optional<base::Time> key_expiry;
  std::vector<std::string> endpoints;
  std::string home_relay;
  std::vector<std::string> advertise_routes;
  std::vector<std::string> approved_routes;
  bool advertise_exit_node = false;
  bool exit_approved = false;
  bool disco_time = false;
  bool sealed_disco = false;
  std::string nat;
  bool ipv6 = false;
  bool exit_ipv6 = false;
  std::string seen_ip;
  std::string auth_key_id;  // the auth key that enrolled it
  std::string client_version;
  std::string platform;
  base::Time created;
  base::Time last_seen;
  std::vector<base::rec::Raw> tasks;  // queued, in order
  std::vector<TaskReportRec> reports;
  base::rec::Raw posture;  // the last posture report it sent
  std::optional<base::Time> posture_time;
  std::vector<base::rec::Raw> patch_reports;  // the last ones it sent, oldest first

  static constexpr std::string_view kName = "Device";
  static constexpr auto fields() {
    using namespace base::rec;
    return std::make_tuple(
        field("id", &DeviceRec::id), field("network", &DeviceRec::network),
        field("hostname", &DeviceRec::hostname), field("os", &DeviceRec::os),
        field("user", &DeviceRec::user, kOmit), field("node_key", &DeviceRec::node_key),
        field("address", &DeviceRec::address), field("dns_name", &DeviceRec::dns_name),
        field("token_hash", &DeviceRec::token_hash, kOmit),
        field("old_token_hashes", &DeviceRec::old_token_hashes, kOmit),
        field("rotated_token_hash", &DeviceRec::rotated_token_hash, kOmit),
        field("rotated_until", &DeviceRec::rotated_until, kOmit),
        field("access", &DeviceRec::access), field("reasons", &DeviceRec::reasons, kOmit),
        field("no_restart", &DeviceRec::no_restart, kOmit),
        field("key_expiry", &DeviceRec::key_expiry, kOmit),
        field("endpoints", &DeviceRec::endpoints, kOmit),
        field("home_relay", &DeviceRec::home_relay, kOmit),
        field("advertise_routes", &DeviceRec::advertise_routes, kOmit),
        field("approved_routes", &DeviceRec::approved_routes, kOmit),
        field("advertise_exit_node", &DeviceRec::advertise_exit_node, kOmit),
        field("exit_approved", &DeviceRec::exit_approved, kOmit),
        field("disco_time", &DeviceRec::disco_time, kOmit),
        field("sealed_disco", &DeviceRec::sealed_disco, kOmit), field("nat", &DeviceRec::nat, kOmit),
        field("ipv6", &DeviceRec::ipv6, kOmit), field("exit_ipv6", &DeviceRec::exit_ipv6, kOmit),
        field("seen_ip", &DeviceRec::seen_ip, kOmit),
        field("auth_key_id", &DeviceRec::auth_key_id, kOmit),
        field("client_version", &DeviceRec::client_version, kOmit),
        field("platform", &DeviceRec::platform, kOmit), field("created", &DeviceRec::created),
        field("last_seen", &DeviceRec::last_seen), field("tasks", &DeviceRec::tasks, kOmit),
        field("reports", &DeviceRec::reports, kOmit), field("posture", &DeviceRec::posture, kOmit),
        field("posture_time", &DeviceRec::posture_time, kOmit),
        field("patch_reports", &DeviceRec::patch_reports, kOmit));
  }
};

struct ApiTokenRec {
  std::string hash;
  std::string purpose;  // "files" or "cli"
  std::string network;
  std::string user;
  std::string role;
  base::Time created;

  static constexpr std::string_view kName = "ApiToken";
  static constexpr auto fields() {
    using namespace base::rec;
    return std::make_tuple(field("hash", &ApiTokenRec::hash),
                           field("purpose", &ApiTokenRec::purpose),
                           field("network", &ApiTokenRec::network), field("user", &ApiTokenRec::user),
                           field("role", &ApiTokenRec::role, kOmit),
                           field("created", &ApiTokenRec::created));
  }
};

struct StateRec {
  std::vector<NetworkRec> networks;
  std::vector<AuthKeyRec> auth_keys;
  std::vector<DeviceRec> devices;
  std::vector<ApiTokenRec> api_tokens;
  std::vector<std::string> coordinators;  // set through the control interface
  std::vector<proto::AccessRequest> access_requests;
  AdminRec admin;                          // the administrators' API (admin.cpp)

  static constexpr std::string_view kName = "State";
  static constexpr auto fields() {
    using namespace base::rec;
    return std::make_tuple(field("networks", &StateRec::networks),
                           field("auth_keys", &StateRec::auth_keys),
                           field("devices", &StateRec::devices),
                           field("api_tokens", &StateRec::api_tokens, kOmit),
                           field("coordinators", &StateRec::coordinators, kOmit),
                           field("access_requests", &StateRec::access_requests, kOmit),
                           field("admin", &StateRec::admin));
  }
};

// Reads a state file; a missing file gives an empty state.
base::Result<StateRec> loadState(const std::string& path);

// Writes text to path through a temporary file in the same folder, synced and
// renamed into place, readable by the owner only.
base::Status writeFileAtomic(const std::string& path, std::string_view text);

// Random bytes as lower-case hex (aborts if the system cannot supply them).
std::string randomHex(size_t bytes);

// SHA-256 of text, lower-case hex.
std::string sha256Hex(std::string_view text);

// Compares two texts in time that does not depend on where they differ.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace merivane::coord
