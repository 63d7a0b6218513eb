// The control interface: what tests and the demo use to play the
// administrator. JSON in and out, below "/control/".
#include <algorithm>

#include "base/text.h"
#include "coord/backupstore.h"
#include "coord/coord.h"
#include "coord/internal.h"
#include "proto/mesh.h"
#include "proto/tasks.h"
#include "proto/validate.h"

namespace merivane::coord {

using base::Time;
using http::Response;
using http::ServerRequest;

namespace {

// Body of POST /control/networks; its fields go unchanged to addNetworkLocked.
struct NetworkIn {
  std::string name;
  std::string cidr;
  bool approval = false;
  static constexpr std::string_view kName = "Network";
  static constexpr auto fields() {
    using namespace base::rec;
    return std::make_tuple(field("name", &NetworkIn::name), field("cidr", &NetworkIn::cidr),
                           field("approval", &NetworkIn::approval));
  }
};

// A network as listed. devices is counted when the list is built and is always 0 in the answer to
// a create.
struct NetworkView {
  std::string name;
  std::string cidr;
  std::string domain;
  uint64_t version = 0;
  bool approval = false;
  int64_t devices = 0;
  static constexpr std::string_view kName = "Network";
  static constexpr auto fields() {
    using namespace base::rec;
    return std::make_tuple(field("name", &NetworkView::name), field("cidr", &NetworkView::cidr),
                           field("domain", &NetworkView::domain), field("version", &NetworkView::version),
                           field("approval", &NetworkView::approval), field("devices", &NetworkView::devices));
  }
};

// Body for making an auth key. A negative expires_in is refused by the handler, and 0 creates no
// expiry.
struct AuthKeyIn {
  bool reusable = false;
  int64_t expires_in = 0;  // seconds; 0: never
  static constexpr std::string_view kName = "AuthKey";
  static constexpr auto fields() {
    using namespace base::rec;
    return std::make_tuple(field("reusable", &AuthKeyIn::reusable), field("expires_in", &AuthKeyIn::expires_in));
  }
};

// keyView never sets key, so the plain key appears only in the answer to the request that made it;
// later listings carry only prefix.
struct AuthKeyView {
  std::string id;
  std::string key;  // only when it was just made
  std::string prefix;
  std::string network;
  bool reusable = false;
  bool used = false;
  bool revoked = false;
  base::Time created;
  std::optional<base::Time> expires;
  static constexpr std::string_view kName = "AuthKey";
  static constexpr auto fields() {
    using namespace base::rec;
    return std::make_tuple(field("id", &AuthKeyView::id), field("key", &AuthKeyView::key, kOmit),
                           field("prefix", &AuthKeyView::prefix), field("network", &AuthKeyView::network),
                           field("reusable", &AuthKeyView::reusable), field("used", &AuthKeyView::used),
                           field("revoked", &AuthKeyView::revoked), field("created", &AuthKeyView::created),
                           field("expires", &AuthKeyView::expires, kOmit));
  }
};

// The control view of a device. address6, access, routes, exit_node and online come from
// peerLocked, not from the stored record, so they reflect the state derived at the time of the
// request.
struct DeviceView {
  std::string id;
  std::string network;
  std::string hostname;
  std::string os;
  std::string user;
  proto::Key node_key;
  std::string address;
  std::string address6;
  std::string dns_name;
  std::string access;
  std::vector<std::string> reasons;
  std::optional<base::Time> key_expiry;
  std::vector<std::string> endpoints;
  std::string home_relay;
  std::vector<std::string> advertise_routes;
  std::vector<std::string> approved_routes;
  std::vector<std::string> routes;
  bool advertise_exit_node = false;
  bool exit_approved = false;
  bool exit_node = false;
  std::string nat;
  bool online = false;
  base::Time last_seen;
  std::string seen_ip;
  bool revoked = false;
  std::string client_version;
  std::string platform;
  base::Time created;
  int64_t queued_tasks = 0;
  static constexpr std::string_view kName = "Device";
  static constexpr auto fields() {
    using namespace base::rec;
    return std::make_tuple(
        field("id", &DeviceView::id), field("network", &DeviceView::network),
        field("hostname", &DeviceView::hostname), field("os", &DeviceView::os),
        field("user", &DeviceView::user, kOmit), field("node_key", &DeviceView::node_key),
        field("address", &DeviceView::address), field("address6", &DeviceView::address6, kOmit),
        field("dns_name", &DeviceView::dns_name), field("access", &DeviceView::access),
        field("reasons", &DeviceView::reasons, kOmit), field("key_expiry", &DeviceView::key_expiry, kOmit),
        field("endpoints", &DeviceView::endpoints), field("home_relay", &DeviceView::home_relay, kOmit),
        field("advertise_routes", &DeviceView::advertise_routes, kOmit),
        field("approved_routes", &DeviceView::approved_routes, kOmit),
        field("routes", &DeviceView::routes, kOmit),
        field("advertise_exit_node", &DeviceView::advertise_exit_node, kOmit),
        field("exit_approved", &DeviceView::exit_approved, kOmit),
        field("exit_node", &DeviceView::exit_node, kOmit), field("nat", &DeviceView::nat, kOmit),
        field("online", &DeviceView::online), field("last_seen", &DeviceView::last_seen),
        field("seen_ip", &DeviceView::seen_ip, kOmit), field("revoked", &DeviceView::revoked, kOmit),
        field("client_version", &DeviceView::client_version, kOmit),
        field("platform", &DeviceView::platform, kOmit), field("created", &DeviceView::created),
        field("queued_tasks", &DeviceView::queued_tasks));
  }
};

// Body of the access command. access must be one of the four states accepted by validAccessState;
// reasons and no_restart replace the stored values.
struct AccessIn {
  std::string access;
  std::vector<std::string> reasons;
  bool no_restart = false;
  static constexpr std::string_view kName = "Access";
  static constexpr auto fields() {
    using namespace base::rec;
    return std::make_tuple(field("access", &AccessIn::access), field("reasons", &AccessIn::reasons),
                           field("no_restart", &AccessIn::no_restart));
  }
};

// A nonzero expires_in sets the expiry to now plus that many seconds; a negative value therefore
// gives a time in the past. With 0, key_expiry is stored as given, and an absent key_expiry clears
// the expiry.
struct KeyExpiryIn {
  std::optional<base::Time> key_expiry;
  int64_t expires_in = 0;  // seconds from now; wins over key_expiry
  static constexpr std::string_view kName = "KeyExpiry";
  static constexpr auto fields() {
    using namespace base::rec;
    return std::make_tuple(field("key_expiry", &KeyExpiryIn::key_expiry),
                           field("expires_in", &KeyExpiryIn::expires_in));
  }
};

// Approved routes and exit-node approval; the list replaces the device's approved routes as a
// whole.
struct RoutesIn {
  std::vector<std::string> routes;
  bool exit_node = false;
  static constexpr std::string_view kName = "Routes";
  static constexpr auto fields() {
    using namespace base::rec;
    return std::make_tuple(field("routes", &RoutesIn::routes), field("exit_node", &RoutesIn::exit_node));
  }
};

// records and split always replace the stored lists, even when they are empty.
struct DNSIn {
  std::optional<std::string> domain;  // absent: unchanged; "" turns names off
  std::vector<proto::DNSRecord> records;
  std::vector<proto::SplitDNS> split;
  static constexpr std::string_view kName = "DNS";
  static constexpr auto fields() {
    using namespace base::rec;
    return std::make_tuple(field("domain", &DNSIn::domain), field("records", &DNSIn::records),
                           field("split", &DNSIn::split));
  }
};

// Used for both the GET answer and the PUT body.
struct CoordinatorsIO {
  std::vector<std::string> coordinators;
  static constexpr std::string_view kName = "Coordinators";
  static constexpr auto fields() {
    using namespace base::rec;
    return std::make_tuple(field("coordinators", &CoordinatorsIO::coordinators));
  }
};

// A device's queued tasks, raw, together with its task reports.
struct TasksView {
  std::vector<base::rec::Raw> queued;
  std::vector<TaskReportRec> reports;
  static constexpr std::string_view kName = "Tasks";
  static constexpr auto fields() {
    using namespace base::rec;
    return std::make_tuple(field("queued", &TasksView::queued), field("reports", &TasksView::reports));
  }
};

// A pending or finished sign-in. expires_in is the number of seconds left, never below 0.
struct LoginView {
  std::string id;
  std::string network;
  std::string purpose;
  std::string hostname;
  std::string url;
  std::string status;
  int64_t expires_in = 0;
  static constexpr std::string_view kName = "Login";
  static constexpr auto fields() {
    using namespace base::rec;
    return std::make_tuple(field("id", &LoginView::id), field("network", &LoginView::network),
                           field("purpose", &LoginView::purpose), field("hostname", &LoginView::hostname, kOmit),
                           field("url", &LoginView::url), field("status", &LoginView::status),
                           field("expires_in", &LoginView::expires_in));
  }
};

// Body for completing or denying a sign-in. user is used only by complete, and error only by deny.
struct CompleteIn {
  std::string user;
  std::string role;
  std::string error;  // for a refusal
  static constexpr std::string_view kName = "Complete";
  static constexpr auto fields() {
    using namespace base::rec;
    return std::make_tuple(field("user", &CompleteIn::user), field("role", &CompleteIn::role),
                           field("error", &CompleteIn::error));
  }
};

// Answer carrying a new task's id.
struct IDView {
  std::string id;
  static constexpr std::string_view kName = "ID";
  static constexpr auto fields() {
    using namespace base::rec;
    return std::make_tuple(field("id", &IDView::id));
  }
};

// An exact, case-sensitive match, so "Active" is refused.
bool validAccessState(std::string_view a) {
  return a == "active" || a == "pending" || a == "quarantined" || a == "expired";
}

template <class T>
Response ok(const T& v) {
  return jsonResponse(base::rec::toJSON(v));
}

// The scan and backup policies of a network's maps.
struct PoliciesIO {
  // scan and backup must always decode as policies; patch is checked only when it is not null.
  base::rec::Raw scan;
  base::rec::Raw backup;
  base::rec::Raw patch;
  static constexpr std::string_view kName = "Policies";
  static constexpr auto fields() {
    using namespace base::rec;
    return std::make_tuple(field("scan", &PoliciesIO::scan), field("backup", &PoliciesIO::backup),
                           field("patch", &PoliciesIO::patch, kOmit));
  }
};

// Faults of the backup store (tests of the device's error handling).
struct BackupFaultsIO {
  // Every field may be absent. chunk_status is narrowed to int when it is handed to the store.
  std::string key;
  int64_t chunk_status = 0;
  int64_t chunks_ok = 0;
  static constexpr std::string_view kName = "BackupFaults";
  static constexpr auto fields() {
    using namespace base::rec;
    return std::make_tuple(field("key", &BackupFaultsIO::key, kOmit),
                           field("chunk_status", &BackupFaultsIO::chunk_status, kOmit),
                           field("chunks_ok", &BackupFaultsIO::chunks_ok, kOmit));
  }
};

// A device's patch reports, raw, in stored order.
struct PatchReportsView {
  std::vector<base::rec::Raw> reports;
  static constexpr std::string_view kName = "PatchReports";
  static constexpr auto fields() {
    using namespace base::rec;
    return std::make_tuple(field("reports", &PatchReportsView::reports));
  }
};

// A device's last posture report and when it was received; received falls back to a default Time
// when none was recorded.
struct PostureView {
  base::rec::Raw report;
  base::Time received;
  static constexpr std::string_view kName = "Posture";
  static constexpr auto fields() {
    using namespace base::rec;
    return std::make_tuple(field("report", &PostureView::report), field("received", &PostureView::received));
  }
};

// For example, notFound("device", "d1") gives a 404 reading "no device" followed by the quoted
// "d1".
Response notFound(std::string_view what, std::string_view id) {
  return errorResponse(404, fmt::format("no {} {}", what, base::quote(id)));
}

}  // namespace

// Returns "" when the task is not an object or its "id" is missing or not a string. Task creation
// requires a non-empty id, so "" never equals a real id in the duplicate check.
std::string taskID(const base::rec::Raw& task) {
  const auto* o = task.value.if_object();
  if (!o) return "";
  const auto* id = o->if_contains("id");
  if (!id || !id->is_string()) return "";
  return std::string(id->as_string());
}

void Coord::addControlRoutes(http::Server& s, std::string token) {
  // Both the presented and the configured token are hashed before constantTimeEqual, so the
  // comparison always runs on two digests of equal length whatever the header holds. An empty
  // configured token refuses every request.
  s.handle("", "/control/", [this, token](const ServerRequest& r) {
    std::string got = r.header.get("X-Control-Token");
    if (token.empty() || !constantTimeEqual(sha256Hex(got), sha256Hex(token))) {
      return errorResponse(401, "missing or wrong X-Control-Token");
    }
    return handleControl(r);
  });
  // The update routes are registered with the same token.
  addUpdateControlRoutes(s, token);
}

Response Coord::handleControl(const ServerRequest& r) {
  std::vector<std::string> seg = pathSegments(r.path);
  // Each segment is percent-decoded on its own, and one bad escape rejects the whole request with
  // 400.
  for (auto& s : seg) {
    auto d = percentDecode(s);
    if (!d) return errorResponse(400, "bad path");
    s = std::move(*d);
  }
  // After "control" is dropped, patterns start at the resource. For example,
  // "/control/devices/d1/tasks" becomes {"devices", "d1", "tasks"}.
  if (seg.empty() || seg[0] != "control") return errorResponse(404, "no such control endpoint");
  seg.erase(seg.begin());
  const std::string& m = r.method;
  // The request matches when the method and the segment count are equal to the pattern's and every
  // non-"*" element equals its segment; "*" matches any one segment.
  auto is = [&](std::string_view method, std::initializer_list<std::string_view> pattern) {
    if (m != method || seg.size() != pattern.size()) return false;
    size_t i = 0;
    for (std::string_view p : pattern) {
      if (p != "*" && p != seg[i]) return false;
      i++;
    }
    return true;
  };

  // Any request that no branch fills in keeps this 404, including an unknown suffix below
  // devices/<id>/.
  Response out = errorResponse(404, "no such control endpoint");
  {
    // All dispatch runs under mu_. The early error returns inside leave before persist(), which
    // runs only after the lock is released.
    std::lock_guard lk(mu_);
    Time now = Time::nowUTC();

    auto deviceView = [&](const DeviceRec& d) {
      proto::Peer p = peerLocked(d, now);
      DeviceView v;
      v.id = d.id;
      v.network = d.network;
      v.hostname = d.hostname;
      v.os = d.os;
      v.user = d.user;
      v.node_key = d.node_key;
      v.address = d.address;
      v.address6 = p.address6;
      v.dns_name = d.dns_name;
      v.access = p.access;
      v.reasons = d.reasons;
      v.key_expiry = d.key_expiry;
      v.endpoints = d.endpoints;
      v.home_relay = d.home_relay;
      v.advertise_routes = d.advertise_routes;
      v.approved_routes = d.approved_routes;
      v.routes = p.routes;
      v.advertise_exit_node = d.advertise_exit_node;
      v.exit_approved = d.exit_approved;
      v.exit_node = p.exit_node;
      v.nat = d.nat;
      v.online = p.online;
      v.last_seen = d.last_seen;
      v.seen_ip = d.seen_ip;
      // A device counts as revoked when it holds no current token hash.
      v.revoked = d.token_hash.empty();
      v.client_version = d.client_version;
      v.platform = d.platform;
      v.created = d.created;
      v.queued_tasks = static_cast<int64_t>(d.tasks.size());
      return v;
    };
    auto keyView = [](const AuthKeyRec& k) {
      AuthKeyView v;
      v.id = k.id;
      v.prefix = k.prefix;
      v.network = k.network;
      v.reusable = k.reusable;
      v.used = k.used;
      v.revoked = k.revoked;
      v.created = k.created;
      v.expires = k.expires;
      return v;
    };

    if (is("GET", {"networks"})) {
      std::vector<NetworkView> list;
      for (const auto& n : st_.networks) {
        NetworkView v{n.name, n.cidr, n.domain, n.version, n.approval, 0};
        // Each network's devices are counted by scanning all devices.
        v.devices = std::count_if(st_.devices.begin(), st_.devices.end(),
                                  [&](const DeviceRec& d) { return d.network == n.name; });
        list.push_back(std::move(v));
      }
      out = ok(list);
    } else if (is("POST", {"networks"})) {
      auto in = decodeBody<NetworkIn>(r);
      if (!in) return errorResponse(in.error());
      auto n = addNetworkLocked(in->name, in->cidr, in->approval);
      if (!n) return errorResponse(n.error());
      out = ok(NetworkView{(*n)->name, (*n)->cidr, (*n)->domain, (*n)->version, (*n)->approval, 0});
    } else if (is("POST", {"networks", "*", "authkeys"})) {
      if (!networkLocked(seg[1])) return notFound("network", seg[1]);
      auto in = decodeBody<AuthKeyIn>(r);
      if (!in) return errorResponse(in.error());
      if (in->expires_in < 0) return errorResponse(400, "expires_in must not be negative");
      // The plain key is handed out once. Only its SHA-256 and its first 10 characters ("mvk-"
      // plus 6 hex digits) are kept.
      std::string key = "mvk-" + randomHex(24);
      AuthKeyRec k;
      k.id = "key-" + randomHex(4);
      k.hash = sha256Hex(key);
      k.prefix = key.substr(0, 10);
      k.network = seg[1];
      k.reusable = in->reusable;
      k.created = now;
      if (in->expires_in > 0) k.expires = now.add(std::chrono::seconds(in->expires_in));
      AuthKeyView v = keyView(k);
      v.key = key;
      st_.auth_keys.push_back(std::move(k));
      changes_++;
      out = ok(v);
    } else if (is("GET", {"networks", "*", "authkeys"})) {
      if (!networkLocked(seg[1])) return notFound("network", seg[1]);
      std::vector<AuthKeyView> list;
      for (const auto& k : st_.auth_keys) {
        if (k.network == seg[1]) list.push_back(keyView(k));
      }
      out = ok(list);
    } else if (is("DELETE", {"authkeys", "*"})) {
      auto it = std::find_if(st_.auth_keys.begin(), st_.auth_keys.end(), [&](const AuthKeyRec& k) { return k.id == seg[1]; });
      if (it == st_.auth_keys.end()) return notFound("auth key", seg[1]);
      // The record is kept and only flagged, so listings still show a revoked key.
      it->revoked = true;
      changes_++;
      out = ok(keyView(*it));
    } else if (is("PUT", {"networks", "*", "filter"}) || is("DELETE", {"networks", "*", "filter"})) {
      NetworkRec* n = networkLocked(seg[1]);
      if (!n) return notFound("network", seg[1]);
      if (m == "PUT") {
        auto f = decodeBody<proto::PacketFilter>(r);
        if (!f) return errorResponse(f.error());
        // The PUT branch replaces the whole filter, and the DELETE branch removes it.
        n->filter = std::move(*f);
      } else {
        n->filter.reset();
      }
      bumpLocked(*n);
      out = jsonResponse("{}");
    } else if (is("GET", {"networks", "*", "dns"}) || is("PUT", {"networks", "*", "dns"})) {
      NetworkRec* n = networkLocked(seg[1]);
      if (!n) return notFound("network", seg[1]);
      if (m == "PUT") {
        auto in = decodeBody<DNSIn>(r);
        if (!in) return errorResponse(in.error());
        // The domain that will be stored is settled first, so split entries are validated against
        // it. A PUT without "domain" checks them against the current domain.
        std::string domain = in->domain.value_or(n->domain);
        if (!domain.empty() && !proto::validDNSDomain(domain)) {
          return errorResponse(400, fmt::format("{} isn't a valid domain", base::quote(domain)));
        }
        for (const auto& rec : in->records) {
          if (auto st = rec.validate(); !st) return errorResponse(400, st.error().message());
        }
        for (const auto& sp : in->split) {
          if (auto st = sp.validate(domain); !st) return errorResponse(400, st.error().message());
        }
        // The assignments come only after every check has passed, so one bad record leaves the
        // network's DNS settings untouched.
        n->domain = std::move(domain);
        n->records = std::move(in->records);
        n->split = std::move(in->split);
        bumpLocked(*n);
      }
      proto::DNSConfig c{n->domain, n->records, n->split};
      out = ok(c);
    } else if (is("PUT", {"backup", "faults"})) {
      auto in = decodeBody<BackupFaultsIO>(r);
      if (!in) return errorResponse(in.error());
      // The body is decoded before this check, so a malformed body is reported even on a server
      // without backups.
      if (!backups_) return errorResponse(404, "this server keeps no backups");
      backups_->setFaults(BackupStore::Faults{in->key, static_cast<int>(in->chunk_status), in->chunks_ok});
      out = ok(*in);
    } else if (is("PUT", {"networks", "*", "policies"})) {
      NetworkRec* n = networkLocked(seg[1]);
      if (!n) return notFound("network", seg[1]);
      auto in = decodeBody<PoliciesIO>(r);
      if (!in) return errorResponse(in.error());
      if (auto p = proto::decodeScanPolicy(in->scan); !p) return errorResponse(400, "scan: " + p.error().message());
      if (auto p = proto::decodeBackupPolicy(in->backup); !p) {
        return errorResponse(400, "backup: " + p.error().message());
      }
      // A null patch skips its checks, and it is still stored as null below.
      if (!in->patch.value.is_null()) {
        proto::PatchPolicy pp;
        if (auto st = base::rec::fromValue(in->patch.value, pp); !st) return errorResponse(400, "patch: " + st.error().message());
        if (auto st = pp.validate(); !st) return errorResponse(400, "patch: " + st.error().message());
      }
      n->scan = in->scan;
      n->backup = in->backup;
      n->patch = in->patch;
      bumpLocked(*n);
      out = ok(PoliciesIO{n->scan, n->backup, n->patch});
    } else if (is("GET", {"devices"})) {
      // Without a "network" query every device is listed; with one, only that network's devices
      // are.
      std::string net = r.queryValue("network");
      std::vector<DeviceView> list;
      for (const auto& d : st_.devices) {
        if (net.empty() || d.network == net) list.push_back(deviceView(d));
      }
      out = ok(list);
    } else if (seg.size() >= 2 && seg[0] == "devices") {
      // Every path below devices/<id> needs an existing device, so an unknown id gets 404 before
      // the method is even matched.
      DeviceRec* d = deviceLocked(seg[1]);
      if (!d) return notFound("device", seg[1]);
      if (is("GET", {"devices", "*"})) {
        out = ok(deviceView(*d));
      } else if (is("DELETE", {"devices", "*"})) {
        // The network is copied first, because d points into st_.devices and is no longer valid
        // after the erase.
        std::string network = d->network;
        opts_.log("coord: device {} ({}) removed", d->id, d->hostname);
        // The index of d is computed from its distance to the start of the vector's data.
        st_.devices.erase(st_.devices.begin() + (d - st_.devices.data()));
        bumpLocked(network);
        out = jsonResponse("{}");
      } else if (is("GET", {"devices", "*", "netmap"})) {
        out = ok(netmapLocked(*d));
      } else if (is("POST", {"devices", "*", "access"})) {
        auto in = decodeBody<AccessIn>(r);
        if (!in) return errorResponse(in.error());
        if (!validAccessState(in->access)) {
          return errorResponse(400, fmt::format("access {}: want active, pending, quarantined or expired",
                                                base::quote(in->access)));
        }
        d->access = in->access;
        d->reasons = in->reasons;
        d->no_restart = in->no_restart;
        bumpLocked(d->network);
        out = ok(deviceView(*d));
      } else if (is("POST", {"devices", "*", "key-expiry"})) {
        auto in = decodeBody<KeyExpiryIn>(r);
        if (!in) return errorResponse(in.error());
        d->key_expiry = in->expires_in != 0 ? std::optional(now.add(std::chrono::seconds(in->expires_in))) : in->key_expiry;
        bumpLocked(d->network);
        visible_[d->network] = "";
        out = ok(deviceView(*d));
      } else if (is("POST", {"devices", "*", "routes"})) {
        auto in = decodeBody<RoutesIn>(r);
        if (!in) return errorResponse(in.error());
        std::vector<std::string> routes;
        for (const auto& rt : in->routes) {
          auto p = proto::parseIPPrefix(rt);
          if (!p) return errorResponse(400, p.error().message());
          routes.push_back(p->masked().string());
        }
        d->approved_routes = std::move(routes);
        d->exit_approved = in->exit_node;
        bumpLocked(d->network);
        out = ok(deviceView(*d));
      } else if (is("POST", {"devices", "*", "revoke"})) {
        // The current hash is moved to old_token_hashes and cleared; revoking again adds nothing,
        // because the hash is already empty.
        if (!d->token_hash.empty()) d->old_token_hashes.push_back(d->token_hash);
        d->token_hash.clear();
        opts_.log("coord: device {} ({}): machine token revoked", d->id, d->hostname);
        bumpLocked(d->network);
        out = ok(deviceView(*d));
      } else if (is("POST", {"devices", "*", "tasks"})) {
        // The task must be a JSON object with a non-empty string "kind". Its "id" is optional, but
        // when given it must be non-empty text; otherwise a "task-" id with a random hex suffix is
        // made.
        if (r.body.empty()) return errorResponse(400, "empty request body; want a task record");
        boost::system::error_code ec;
        boost::json::value v = boost::json::parse(r.body, ec);
        if (ec || !v.is_object()) return errorResponse(400, "bad request: want a task record (a JSON object)");
        boost::json::object& o = v.as_object();
        const auto* kind = o.if_contains("kind");
        if (!kind || !kind->is_string() || kind->as_string().empty()) return errorResponse(400, "the task has no \"kind\"");
        std::string id;
        if (const auto* idv = o.if_contains("id")) {
          if (!idv->is_string() || idv->as_string().empty()) return errorResponse(400, "the task's \"id\" must be text");
          id = std::string(idv->as_string());
        } else {
          id = "task-" + randomHex(6);
        }
        // An id already used by a queued task or by a report of this device is refused with 409.
        bool dup = std::any_of(d->tasks.begin(), d->tasks.end(), [&](const base::rec::Raw& t) { return taskID(t) == id; }) ||
                   std::any_of(d->reports.begin(), d->reports.end(), [&](const TaskReportRec& x) { return x.task_id == id; });
        if (dup) return errorResponse(409, fmt::format("task {} exists for this device", base::quote(id)));
        // The stored task places "id" first and copies every other key unchanged.
        boost::json::object task;
        task["id"] = id;
        for (const auto& kv : o) {
          if (kv.key() != "id") task[kv.key()] = kv.value();
        }
        // The restore bookkeeping is updated before the task is queued, so the backup routes know
        // about the task by the time the device can see it.
        noteTaskLocked(*d, task);
        d->tasks.push_back(base::rec::Raw{boost::json::value(std::move(task))});
        bumpLocked(d->network);
        out = ok(IDView{id});
      } else if (is("GET", {"devices", "*", "tasks"})) {
        out = ok(TasksView{d->tasks, d->reports});
      } else if (is("GET", {"devices", "*", "posture"})) {
        if (d->posture.value.is_null()) return errorResponse(404, "this device has not sent a posture report");
        out = ok(PostureView{d->posture, d->posture_time.value_or(Time{})});
      } else if (is("GET", {"devices", "*", "patch"})) {
        if (d->patch_reports.empty()) return errorResponse(404, "this device has not sent a patch report");
        out = ok(PatchReportsView{d->patch_reports});
      }
    } else if (is("GET", {"coordinators"}) || is("PUT", {"coordinators"})) {
      if (m == "PUT") {
        auto in = decodeBody<CoordinatorsIO>(r);
        if (!in) return errorResponse(in.error());
        for (auto& u : in->coordinators) {
          while (base::endsWith(u, "/")) u.pop_back();
          if (!http::parseURL(u)) return errorResponse(400, fmt::format("{} is not an http:// or https:// URL", base::quote(u)));
        }
        st_.coordinators = std::move(in->coordinators);
        // The coordinator list is global, so every network is bumped.
        for (auto& n : st_.networks) bumpLocked(n);
      }
      // An empty stored list falls back to the list from the options.
      out = ok(CoordinatorsIO{st_.coordinators.empty() ? opts_.coordinators : st_.coordinators});
    } else if (auto ar = accessControlLocked(r, seg, now)) {
      out = std::move(*ar);
    } else if (is("GET", {"logins"})) {
      std::vector<LoginView> list;
      auto t = Clock::now();
      for (const auto& [id, l] : logins_) {
        // The time left is measured with Clock, which is also used for the expiry check in
        // complete and deny.
        int64_t left = std::chrono::duration_cast<std::chrono::seconds>(l.expires - t).count();
        list.push_back(LoginView{l.id, l.network, l.purpose, l.hostname, l.url, l.status, std::max<int64_t>(left, 0)});
      }
      out = ok(list);
    } else if (is("POST", {"logins", "*", "complete"}) || is("POST", {"logins", "*", "deny"})) {
      auto it = logins_.find(seg[1]);
      if (it == logins_.end()) return notFound("sign-in", seg[1]);
      Login& l = it->second;
      // Only a sign-in that is still pending and not yet expired can be completed or denied;
      // anything else gets 409.
      if (l.status != "pending" || Clock::now() >= l.expires) return errorResponse(409, "this sign-in is no longer waiting");
      auto in = decodeBody<CompleteIn>(r);
      if (!in) return errorResponse(in.error());
      if (seg[2] == "deny") {
        l.status = "error";
        l.error = in->error.empty() ? "sign-in refused" : in->error;
      } else {
        // The user name is trimmed, and the role defaults to "member".
        std::string user(base::trimSpace(in->user));
        if (user.empty()) return errorResponse(400, "give the \"user\" who signs in");
        completeLoginLocked(l, user, in->role.empty() ? "member" : in->role);
        // completeLoginLocked can end in a status other than "done"; its error is then returned
        // with 409.
        if (l.status != "done") return errorResponse(409, l.error);
      }
      out = ok(LoginView{l.id, l.network, l.purpose, l.hostname, l.url, l.status, 0});
    }
  }
  // This runs for every request that reaches here, reads included.
  persist();
  return out;
}

}  // namespace merivane::coord
