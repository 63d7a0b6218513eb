// The administrators' API of the development coordination server: what the
// admin command needs to run an organization end to end on one machine.
// Server administrators sign in with a password and may act on every
// network; organization admins (a "cli" sign-in with the role admin) act on
// their own network. Sub-commands the development server has no use for
// (directory services, storage cluster, shared folders, invitations) answer
// 501.
#include <openssl/evp.h>

#include <algorithm>
#include <set>

#include <boost/json.hpp>

#include "base/text.h"
#include "coord/backupstore.h"
#include "coord/coord.h"
#include "coord/internal.h"
#include "proto/netaddr.h"
#include "release/release.h"

namespace merivane::coord {

using base::Time;
using http::Response;
using http::ServerRequest;
namespace json = boost::json;

// Who acts on an admin request, as adminAuthLocked resolves it: a server administrator with an
// empty network, or an organization admin bound to the network of its cli token.
struct Coord::Actor {
  std::string name;
  bool server = false;  // a server administrator: every network
  std::string network;  // an organization admin's own network
  // Server administrators pass for any name; anyone else passes only for a name equal to their own
  // network.
  bool may(std::string_view net) const { return server || net == network; }
};

namespace {

// Sessions expire 12 hours after sign-in; expired ones are dropped during the next authentication.
constexpr auto kSessionLife = std::chrono::hours(12);
// Each network's audit log keeps at most this many entries, dropping the oldest first.
constexpr size_t kMaxAudit = 1000;
// PBKDF2 iteration count for operator passwords; stored hashes only match as long as it stays the
// same.
constexpr int kPbkdf2Rounds = 100000;

// Derives a 32-byte PBKDF2-HMAC-SHA256 digest of the password and returns it hex encoded. A salt
// that does not decode as hex becomes an empty salt rather than an error, and a failure inside
// OpenSSL aborts the process.
std::string pbkdf2(const std::string& password, const std::string& saltHex) {
  auto salt = base::hexDecode(saltHex).value_or(std::vector<uint8_t>{});
  uint8_t out[32];
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                        static_cast<int>(salt.size()), kPbkdf2Rounds, EVP_sha256(), sizeof out, out) != 1) {
    std::abort();
  }
  return base::hexEncode(out);
}

// Serializes v as the JSON body of the response, with status 200 unless another is given.
Response json200(const json::value& v, int status = 200) { return jsonResponse(json::serialize(v), status); }

// The 501 answer for features left out; handleAdmin also starts from it, so any authenticated
// route that matches no branch gets it.
Response notOffered() { return errorResponse(501, "the development server does not offer this"); }

// The request body as a JSON object.
base::Result<json::object> bodyObject(const ServerRequest& r) {
  // An empty body and a body that is not a JSON object both give 400, each with its own message.
  if (r.body.empty()) return base::fail(httpErr(400, "empty request body; want JSON"));
  boost::system::error_code ec;
  json::value v = json::parse(r.body, ec);
  if (ec || !v.is_object()) return base::fail(httpErr(400, "bad request: want a JSON object"));
  // The parsed object is moved out of the value rather than copied.
  return std::move(v.as_object());
}

// The text at key, or an empty string when the key is missing or holds another type, so callers
// cannot tell a missing text from an empty one.
std::string str(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// The boolean at key, or def when the key is missing or holds another type.
bool boolean(const json::object& o, std::string_view key, bool def = false) {
  const json::value* v = o.if_contains(key);
  return v && v->is_bool() ? v->get_bool() : def;
}

// Accepts any JSON number; a double is truncated toward zero, so 1.9 gives 1, and any non-number
// gives def.
int64_t integer(const json::object& o, std::string_view key, int64_t def = 0) {
  const json::value* v = o.if_contains(key);
  if (!v) return def;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) return static_cast<int64_t>(v->get_uint64());
  if (v->is_double()) return static_cast<int64_t>(v->get_double());
  return def;
}

// Missing or null gives an empty list; a value that is not an array, or any element that is not a
// string, fails the whole read with 400 naming the key.
base::Result<std::vector<std::string>> strings(const json::object& o, std::string_view key) {
  std::vector<std::string> out;
  const json::value* v = o.if_contains(key);
  if (!v || v->is_null()) return out;
  if (!v->is_array()) return base::fail(httpErr(400, fmt::format("\"{}\" must be a list of texts", key)));
  for (const auto& e : v->get_array()) {
    if (!e.is_string()) return base::fail(httpErr(400, fmt::format("\"{}\" must be a list of texts", key)));
    out.emplace_back(e.get_string());
  }
  return out;
}

// One access-rule port: "*", "22", "8000-8100", "tcp:443", "udp:53".
base::Result<proto::PortRange> parsePort(std::string_view p) {
  // Starts as any protocol over the full range, so "*" and "tcp:*" both return 0 to 65535.
  proto::PortRange r{"", 0, 65535};
  std::string_view t = base::trimSpace(p);
  // Only the first colon splits, and the protocol must be exactly lowercase tcp or udp; "tcp:22:1"
  // leaves "22:1", which fails the digit check below.
  if (size_t colon = t.find(':'); colon != std::string_view::npos) {
    r.proto = std::string(t.substr(0, colon));
    if (r.proto != "tcp" && r.proto != "udp") return base::fail(httpErr(400, "port " + base::quote(p) + ": tcp: or udp:"));
    t = t.substr(colon + 1);
  }
  if (t == "*") return r;
  // Accepts one to five decimal digits only, so signs and spaces fail; "99999" passes the length
  // check but fails the 65535 bound.
  auto num = [](std::string_view s, uint16_t& out) {
    if (s.empty() || s.size() > 5) return false;
    uint32_t v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<uint32_t>(c - '0');
    }
    if (v > 65535) return false;
    out = static_cast<uint16_t>(v);
    return true;
  };
  // Without a dash one number fills both ends, "443" giving 443 to 443; otherwise the text splits
  // at the first dash, so "-5" has an empty first half and fails, and "100-10" fails as a reversed
  // range.
  size_t dash = t.find('-');
  bool ok = dash == std::string_view::npos ? num(t, r.first) && num(t, r.last)
                                           : num(t.substr(0, dash), r.first) && num(t.substr(dash + 1), r.last);
  if (!ok || r.first > r.last) return base::fail(httpErr(400, "port " + base::quote(p) + ": want *, 22, 8000-8100 or tcp:443"));
  return r;
}

// A selector is "*" or one of six prefixes followed by at least one character, so a bare "tag:" is
// refused; aclFilterLocked can match only some of these kinds.
bool knownSelector(std::string_view s) {
  if (s == "*") return true;
  for (std::string_view p : {"user:", "group:", "tag:", "device:", "role:", "kind:"}) {
    if (s.starts_with(p) && s.size() > p.size()) return true;
  }
  return false;
}

// A rule as stored: "id", "name", "src", "dst", "ports" (checked).
base::Result<json::object> checkRule(const json::object& in, std::string id) {
  // Each list is read strictly, so a wrongly typed src, dst or ports fails the whole rule with
  // 400.
  auto src = strings(in, "src");
  if (!src) return std::unexpected(src.error());
  auto dst = strings(in, "dst");
  if (!dst) return std::unexpected(dst.error());
  auto ports = strings(in, "ports");
  if (!ports) return std::unexpected(ports.error());
  // Both sides need at least one selector, and every selector on either side must pass
  // knownSelector.
  if (src->empty() || dst->empty()) return base::fail(httpErr(400, "a rule needs \"src\" and \"dst\""));
  for (const auto* list : {&*src, &*dst}) {
    for (const auto& s : *list) {
      if (!knownSelector(s)) return base::fail(httpErr(400, "unknown selector " + base::quote(s)));
    }
  }
  // No ports means every port, and the stored rule then lists "*" explicitly.
  if (ports->empty()) ports->push_back("*");
  // Ports are only validated here; the rule stores the texts as given, and aclFilterLocked parses
  // them again when it builds a filter.
  for (const auto& p : *ports) {
    if (auto r = parsePort(p); !r) return std::unexpected(r.error());
  }
  json::object rule;
  // An id in the input is kept; otherwise the generated one is used, which the caller has already
  // drawn from next_id either way.
  rule["id"] = str(in, "id").empty() ? id : str(in, "id");
  rule["name"] = str(in, "name");
  auto arr = [](const std::vector<std::string>& v) {
    json::array a;
    for (const auto& s : v) a.emplace_back(s);
    return a;
  };
  rule["src"] = arr(*src);
  rule["dst"] = arr(*dst);
  rule["ports"] = arr(*ports);
  return rule;
}

// Finds the network's admin record, appending an empty one on first use; a later append can move
// the vector, so the returned reference should not be held across another call.
NetworkAdminRec& netAdmin(AdminRec& a, const std::string& network) {
  for (auto& n : a.networks) {
    if (n.network == network) return n;
  }
  a.networks.push_back(NetworkAdminRec{network, {}, {}, {}});
  return a.networks.back();
}

// Read-only lookup that returns null instead of creating a record.
const NetworkAdminRec* findNetAdmin(const AdminRec& a, const std::string& network) {
  for (const auto& n : a.networks) {
    if (n.network == network) return &n;
  }
  return nullptr;
}

}  // namespace

// ---- sign-in and authorization ----

void Coord::setOperatorLocked(const std::string& user, const std::string& password) {
  // Creates the operator on first use, otherwise replaces its password; handleAdmin calls it with
  // mu_ held.
  auto& ops = st_.admin.operators;
  auto it = std::find_if(ops.begin(), ops.end(), [&](const OperatorRec& o) { return o.username == user; });
  if (it == ops.end()) {
    ops.push_back(OperatorRec{user, "", "", Time::nowUTC()});
    it = ops.end() - 1;
  }
  // A fresh salt on every set means setting the same password again still changes the stored hash.
  it->salt = randomHex(16);
  it->hash = pbkdf2(password, it->salt);
  // changes_ is bumped for every stored edit in this file, and each route then calls persist()
  // once the lock is released.
  changes_++;
}

// Resolves the bearer token to an Actor by comparing the SHA-256 hex of the token, first with
// operator sessions (server administrators) and then with "cli" API tokens. A matching cli token
// whose role is not admin gets 403; no match at all gets 401. Expired sessions are erased here, so
// this changes state and runs under mu_.
base::Result<Coord::Actor> Coord::adminAuthLocked(const ServerRequest& r) {
  std::string h = r.header.get("Authorization");
  std::string_view v = base::trimSpace(h);
  // The header must start with "Bearer " in any case and be at least 8 characters long, so
  // "Bearer" alone or another scheme gives 401.
  if (v.size() < 8 || !base::equalFold(v.substr(0, 7), "bearer ")) return base::fail(httpErr(401, "not signed in"));
  std::string th = sha256Hex(base::trimSpace(v.substr(7)));
  Time now = Time::nowUTC();
  auto& sessions = st_.admin.sessions;
  // A session expiring exactly now already counts as expired.
  std::erase_if(sessions, [&](const OperatorSessionRec& s) { return s.expires <= now; });
  for (const auto& s : sessions) {
    if (constantTimeEqual(s.hash, th)) return Actor{s.username, true, ""};
  }
  // Sessions are searched first, so a token found among sessions is never looked up as an API
  // token.
  for (const auto& t : st_.api_tokens) {
    if (t.purpose != "cli" || !constantTimeEqual(t.hash, th)) continue;
    if (t.role != "admin") return base::fail(httpErr(403, "organization admins only (this sign-in is a member's)"));
    return Actor{t.user, false, t.network};
  }
  return base::fail(httpErr(401, "not signed in, or the session expired"));
}

void Coord::addAdminRoutes(http::Server& s) {
  // Every admin path goes to handleAdmin, which does its own method and segment matching.
  auto h = [this](const ServerRequest& r) { return handleAdmin(r); };
  for (const char* p : {"/api/v1/operator/", "/api/v1/operators", "/api/v1/operators/", "/api/v1/networks",
                        "/api/v1/networks/", "/api/v1/devices/", "/api/v1/updates/key", "/api/v1/releases",
                        "/api/v1/rollouts", "/api/v1/rollouts/", "/api/v1/cluster", "/api/v1/storage",
                        "/api/v1/storage/"}) {
    s.handle("", p, h);
  }
}

// ---- the network map's share ----

void Coord::fillPoliciesLocked(const NetworkRec& net, proto::NetMap& m) const {
  // Copies the network's stored backup and scan settings into the map only when they are JSON
  // objects, and patch only when it converts to PatchPolicy; anything else leaves the map's field
  // as it was.
  const NetworkAdminRec* na = findNetAdmin(st_.admin, net.name);
  if (!na || !na->settings.value.is_object()) return;
  const json::object& s = na->settings.value.get_object();
  if (const json::value* b = s.if_contains("backup"); b && b->is_object()) m.backup.value = *b;
  if (const json::value* sc = s.if_contains("scan"); sc && sc->is_object()) m.scan.value = *sc;
  if (const json::value* p = s.if_contains("patch"); p && p->is_object()) {
    proto::PatchPolicy pp;
    if (base::rec::fromValue(*p, pp)) m.patch = pp;
  }
}

// Builds the filter device d receives from its network's ACL. No admin record, no ACL object, or a
// mode other than "rules" gives nullopt; mode "rules" without a rules array gives a filter with no
// allow rules, which is a different result.
std::optional<proto::PacketFilter> Coord::aclFilterLocked(const NetworkRec& net, const DeviceRec& d) const {
  const NetworkAdminRec* na = findNetAdmin(st_.admin, net.name);
  if (!na || !na->acl.value.is_object()) return std::nullopt;
  const json::object& acl = na->acl.value.get_object();
  if (str(acl, "mode") != "rules") return std::nullopt;
  auto tagsOf = [&](const DeviceRec& x) -> const std::vector<std::string>* {
    auto it = st_.admin.tags.find(x.id);
    return it == st_.admin.tags.end() ? nullptr : &it->second;
  };
  auto matches = [&](const std::string& sel, const DeviceRec& x) {
    if (sel == "*") return true;
    if (sel.starts_with("device:")) {
      std::string_view v = std::string_view(sel).substr(7);
      return v == x.id || v == x.hostname || v == x.dns_name;
    }
    if (sel.starts_with("user:")) return !x.user.empty() && sel.substr(5) == x.user;
    if (sel.starts_with("tag:")) {
      const auto* t = tagsOf(x);
      return t && std::find(t->begin(), t->end(), sel.substr(4)) != t->end();
    }
    if (sel == "kind:client") return true;  // every device here is a client
    return false;  // groups and roles come from directories this server has none of
  };
  proto::PacketFilter f;
  const json::value* rules = acl.if_contains("rules");
  if (!rules || !rules->is_array()) return f;
  // Malformed entries are skipped one by one instead of failing the whole filter.
  for (const auto& rv : rules->get_array()) {
    if (!rv.is_object()) continue;
    const json::object& rule = rv.get_object();
    auto src = strings(rule, "src");
    auto dst = strings(rule, "dst");
    auto ports = strings(rule, "ports");
    if (!src || !dst || !ports) continue;
    // Only rules whose dst selects d apply; their src selectors are expanded to the addresses of
    // matching devices in the same network, so src ["*"] lists every device's address, d's own
    // included.
    bool forMe = std::any_of(dst->begin(), dst->end(), [&](const std::string& s) { return matches(s, d); });
    if (!forMe) continue;
    proto::FilterRule fr;
    for (const auto& x : st_.devices) {
      if (x.network != net.name) continue;
      if (std::any_of(src->begin(), src->end(), [&](const std::string& s) { return matches(s, x); })) {
        fr.srcs.push_back(x.address);
      }
    }
    if (ports->empty()) ports->push_back("*");
    for (const auto& p : *ports) {
      // Ports that no longer parse are dropped, and a rule left with no sources or no ports is
      // omitted.
      if (auto pr = parsePort(p)) fr.ports.push_back(*pr);
    }
    if (!fr.srcs.empty() && !fr.ports.empty()) f.allow.push_back(std::move(fr));
  }
  return f;
}

// ---- the API ----

Response Coord::handleAdmin(const ServerRequest& r) {
  // Decodes each segment, strips api/v1 and dispatches on method and segment pattern. Sign-in and
  // sign-out run before authentication; every other route authenticates and runs under mu_, sets
  // out, and persists after the lock is released. Backup routes gather device IDs under the lock
  // and are served afterwards by adminBackup.
  std::vector<std::string> seg = pathSegments(r.path);
  for (auto& s : seg) {
    auto d = percentDecode(s);
    // Decoding happens after splitting, so an encoded "/" stays inside its own segment.
    if (!d) return errorResponse(400, "bad path");
    s = std::move(*d);
  }
  // At least one segment must follow api/v1.
  if (seg.size() < 3 || seg[0] != "api" || seg[1] != "v1") return errorResponse(404, "404 page not found");
  seg.erase(seg.begin(), seg.begin() + 2);
  const std::string& m = r.method;
  // Matches the method and the exact segment count; "*" matches any one segment, so {"operators",
  // "*"} matches DELETE /api/v1/operators/ops but not /api/v1/operators.
  auto is = [&](std::string_view method, std::initializer_list<std::string_view> pattern) {
    if (m != method || seg.size() != pattern.size()) return false;
    size_t i = 0;
    for (std::string_view p : pattern) {
      if (p != "*" && p != seg[i]) return false;
      i++;
    }
    return true;
  };
  // One timestamp serves the whole request: expiry checks, audit times and new records.
  Time now = Time::nowUTC();

  if (is("POST", {"operator", "login"})) {
    auto in = bodyObject(r);
    if (!in) return errorResponse(in.error());
    std::string user = str(*in, "username");
    std::string pass = str(*in, "password");
    Response resp;
    {
      std::lock_guard lk(mu_);
      // If several operators had the same name, the last one found would be used.
      const OperatorRec* op = nullptr;
      for (const auto& o : st_.admin.operators) {
        if (o.username == user) op = &o;
      }
      // The digest is computed even for an unknown name, so both take as long.
      std::string h = pbkdf2(pass, op ? op->salt : std::string(32, '0'));
      if (!op || !constantTimeEqual(h, op->hash)) {
        opts_.log("coord: server administrator sign-in refused for {}", base::quote(user));
        return errorResponse(401, "wrong user name or password");
      }
      // Only the token's SHA-256 is stored, so the token in this reply cannot be recovered later.
      std::string token = "mvo-" + randomHex(32);
      st_.admin.sessions.push_back(OperatorSessionRec{sha256Hex(token), user, now.add(kSessionLife)});
      changes_++;
      json::object x;
      x["token"] = token;
      x["username"] = user;
      resp = json200(x);
    }
    // Persisting happens after the lock is released; a refused sign-in returns before it.
    persist();
    return resp;
  }
  // Sign-out revokes whatever session or cli token the bearer names, without authenticating first;
  // a missing or malformed header still answers {}.
  if (is("POST", {"operator", "logout"})) {
    std::string h = r.header.get("Authorization");
    std::string_view v = base::trimSpace(h);
    if (v.size() > 7 && base::equalFold(v.substr(0, 7), "bearer ")) {
      std::string th = sha256Hex(base::trimSpace(v.substr(7)));
      std::lock_guard lk(mu_);
      std::erase_if(st_.admin.sessions, [&](const OperatorSessionRec& s) { return constantTimeEqual(s.hash, th); });
      std::erase_if(st_.api_tokens,
                    [&](const ApiTokenRec& t) { return t.purpose == "cli" && constantTimeEqual(t.hash, th); });
      // changes_ is bumped whenever a bearer was given, even if nothing matched.
      changes_++;
    }
    persist();
    return jsonResponse("{}");
  }

  Response out = notOffered();
  // Filled only for backup routes; a nonempty backupRest is what sends the request to adminBackup
  // after the lock is released.
  std::vector<std::pair<std::string, std::string>> backupDevices;  // (ID, host name) for a backup request
  std::vector<std::string> backupRest;
  {
    std::lock_guard lk(mu_);
    auto actor = adminAuthLocked(r);
    if (!actor) return errorResponse(actor.error());
    const Actor& a = *actor;
    // Appends a timestamped entry to the network's log, creating its admin record if needed, and
    // drops the oldest entry beyond kMaxAudit; callers pass names, IDs and keys, not secret
    // values.
    auto audit = [&](const std::string& network, std::string action, std::string target, std::string detail = "") {
      json::object e;
      e["time"] = base::formatRFC3339(now);
      e["actor"] = a.name;
      e["action"] = std::move(action);
      e["target"] = std::move(target);
      e["detail"] = std::move(detail);
      auto& log = netAdmin(st_.admin, network).audit;
      log.push_back(base::rec::Raw{std::move(e)});
      if (log.size() > kMaxAudit) log.erase(log.begin());
      changes_++;
    };
    // Empty for server administrators, a 403 response for organization admins; used as if (auto e
    // = serverOnly()) return *e.
    auto serverOnly = [&]() -> std::optional<Response> {
      if (a.server) return std::nullopt;
      return errorResponse(403, "server administrators only");
    };
    // The network named in the path, when this administrator may act on it.
    auto network = [&](const std::string& name) -> NetworkRec* {
      NetworkRec* n = networkLocked(name);
      // A network the actor may not act on gives the same 404 as one that does not exist.
      return n && a.may(n->name) ? n : nullptr;
    };
    auto noNetwork = [&](const std::string& name) { return errorResponse(404, "no network " + base::quote(name)); };
    auto device = [&](const std::string& id) -> DeviceRec* {
      DeviceRec* d = deviceLocked(id);
      // The same rule holds for devices: a device in another network looks missing.
      return d && a.may(d->network) ? d : nullptr;
    };
    auto noDevice = [&](const std::string& id) { return errorResponse(404, "no device " + base::quote(id)); };

    // Lists names and creation times only, never hashes or salts.
    if (is("GET", {"operators"})) {
      if (auto e = serverOnly()) return *e;
      json::array list;
      for (const auto& o : st_.admin.operators) {
        json::object x;
        x["username"] = o.username;
        x["created"] = base::formatRFC3339(o.created);
        list.push_back(std::move(x));
      }
      out = json200(list);
    } else if (is("PUT", {"operators"})) {
      if (auto e = serverOnly()) return *e;
      auto in = bodyObject(r);
      if (!in) return errorResponse(in.error());
      // The name is trimmed, the password is not.
      std::string user(base::trimSpace(str(*in, "username")));
      std::string pass = str(*in, "password");
      // Lengths are counted in bytes: names of 1 to 64 and passwords of at least 10.
      if (user.empty() || user.size() > 64) return errorResponse(400, "give a user name of 1 to 64 characters");
      if (pass.size() < 10) return errorResponse(400, "the password must have at least 10 characters");
      // Setting an existing name replaces its password, while that operator's sessions stay valid.
      setOperatorLocked(user, pass);
      opts_.log("coord: server administrator {} set by {}", user, a.name);
      json::object x;
      x["username"] = user;
      out = json200(x);
    } else if (is("DELETE", {"operators", "*"})) {
      if (auto e = serverOnly()) return *e;
      auto& ops = st_.admin.operators;
      size_t before = ops.size();
      // Removing an operator also ends all of its sessions, so its tokens stop working at once.
      std::erase_if(ops, [&](const OperatorRec& o) { return o.username == seg[1]; });
      if (ops.size() == before) return errorResponse(404, "no server administrator " + base::quote(seg[1]));
      std::erase_if(st_.admin.sessions, [&](const OperatorSessionRec& s) { return s.username == seg[1]; });
      changes_++;
      out = jsonResponse("{}");
    } else if (is("GET", {"networks"})) {
      // Organization admins see only their own network; each device count is a scan over all
      // devices.
      json::array list;
      for (const auto& n : st_.networks) {
        if (!a.may(n.name)) continue;
        json::object x;
        x["name"] = n.name;
        x["cidr"] = n.cidr;
        x["domain"] = n.domain;
        x["devices"] = std::count_if(st_.devices.begin(), st_.devices.end(),
                                     [&](const DeviceRec& d) { return d.network == n.name; });
        list.push_back(std::move(x));
      }
      out = json200(list);
    } else if (is("POST", {"networks"})) {
      if (auto e = serverOnly()) return *e;
      auto in = bodyObject(r);
      if (!in) return errorResponse(in.error());
      // The creation is audited into the new network's own log.
      auto n = addNetworkLocked(str(*in, "name"), str(*in, "cidr"), false);
      if (!n) return errorResponse(n.error());
      audit((*n)->name, "network.create", (*n)->name);
      json::object x;
      x["name"] = (*n)->name;
      x["cidr"] = (*n)->cidr;
      x["domain"] = (*n)->domain;
      out = json200(x);
    } else if (seg.size() >= 3 && seg[0] == "networks") {
      NetworkRec* n = network(seg[1]);
      if (!n) return noNetwork(seg[1]);
      const std::string net = n->name;
      if (is("POST", {"networks", "*", "keys"})) {
        auto in = bodyObject(r);
        if (!in) return errorResponse(in.error());
        // ttl_hours defaults to 24; zero or a negative value gives a key with no expiry, while 48
        // gives one that expires 48 hours from now.
        int64_t ttl = integer(*in, "ttl_hours", 24);
        std::string key = "mvk-" + randomHex(24);
        AuthKeyRec k;
        k.id = "key-" + randomHex(4);
        // Only the hash and the first 10 characters ("mvk-" plus six hex digits) are stored; the
        // full key appears in this reply only.
        k.hash = sha256Hex(key);
        k.prefix = key.substr(0, 10);
        k.network = net;
        k.reusable = boolean(*in, "reusable");
        k.created = now;
        if (ttl > 0) k.expires = now.add(std::chrono::hours(ttl));
        json::object x;
        x["id"] = k.id;
        x["key"] = key;
        x["network"] = net;
        x["reusable"] = k.reusable;
        if (k.expires) x["expires"] = base::formatRFC3339(*k.expires);
        st_.auth_keys.push_back(std::move(k));
        audit(net, "key.create", x["id"].as_string().c_str(), k.reusable ? "reusable" : "");
        out = json200(x);
      } else if (is("GET", {"networks", "*", "devices"})) {
        json::array list;
        for (const auto& d : st_.devices) {
          if (d.network != net) continue;
          proto::Peer p = peerLocked(d, now);
          json::object x;
          x["device_id"] = d.id;
          x["hostname"] = d.hostname;
          x["user"] = d.user;
          x["kind"] = "client";
          // A device whose access is not "active", such as a pending one, shows that access state;
          // an active one shows online or offline.
          x["status"] = p.access != "active" ? p.access : p.online ? "online" : "offline";
          x["version"] = d.client_version;
          x["address"] = d.address;
          list.push_back(std::move(x));
        }
        out = json200(list);
      } else if (is("GET", {"networks", "*", "settings"}) || is("PATCH", {"networks", "*", "settings"})) {
        NetworkAdminRec& na = netAdmin(st_.admin, net);
        if (!na.settings.value.is_object()) na.settings.value = json::object();
        json::object& s = na.settings.value.as_object();
        if (m == "PATCH") {
          auto in = bodyObject(r);
          if (!in) return errorResponse(in.error());
          for (const auto& kv : *in) {
            // require_approval goes to the network record, not the settings object; every other
            // key is stored verbatim and replaces that key's whole value, so PATCH
            // {"backup":{...}} replaces the whole backup object. A 400 on a later key returns
            // after the earlier keys were applied, with no audit entry and no bump.
            if (kv.key() == "require_approval") {
              if (!kv.value().is_bool()) return errorResponse(400, "\"require_approval\" must be true or false");
              n->approval = kv.value().get_bool();
            } else if ((kv.key() == "backup" || kv.key() == "scan") && !kv.value().is_object()) {
              return errorResponse(400, fmt::format("\"{}\" must be an object", std::string_view(kv.key())));
            } else {
              s[kv.key()] = kv.value();
            }
          }
          std::vector<std::string> keys;
          for (const auto& kv : *in) keys.emplace_back(kv.key());
          audit(net, "settings.update", net, fmt::format("{}", fmt::join(keys, ",")));  // never the values: secrets
          // The network is bumped because fillPoliciesLocked reads these settings into the map.
          bumpLocked(*n);
        }
        // The mask is applied to a copy, so the stored secrets stay intact.
        json::object x = s;
        // Secrets go in, but never come back out.
        for (auto [section, key] : {std::pair{"oidc", "client_secret"}, std::pair{"ldap", "bind_password"}}) {
          json::value* sec = x.if_contains(section);
          if (sec && sec->is_object() && sec->as_object().contains(key)) sec->as_object()[key] = "(set)";
        }
        x["require_approval"] = n->approval;
        out = json200(x);
      } else if (is("GET", {"networks", "*", "acl"}) || is("PUT", {"networks", "*", "acl"}) ||
                 is("POST", {"networks", "*", "acl", "rules"})) {
        // A network with no ACL yet starts open with no rules, and this default is stored even by
        // a GET.
        NetworkAdminRec& na = netAdmin(st_.admin, net);
        if (!na.acl.value.is_object()) {
          json::object fresh;
          fresh["mode"] = "open";
          fresh["rules"] = json::array();
          na.acl.value = std::move(fresh);
        }
        json::object& acl = na.acl.value.as_object();
        // PUT replaces mode and rules together; every rule is checked before anything is written,
        // so one bad rule leaves the ACL unchanged.
        if (m == "PUT") {
          auto in = bodyObject(r);
          if (!in) return errorResponse(in.error());
          std::string mode = str(*in, "mode");
          if (mode != "rules" && mode != "open") return errorResponse(400, "\"mode\" must be rules or open");
          json::array rules;
          if (const json::value* rv = in->if_contains("rules"); rv && !rv->is_null()) {
            if (!rv->is_array()) return errorResponse(400, "\"rules\" must be a list");
            for (const auto& e : rv->get_array()) {
              if (!e.is_object()) return errorResponse(400, "\"rules\" must be a list of objects");
              // Each checked rule draws a number from next_id, the counter rollout IDs also use,
              // even if it keeps its own id or the PUT fails later.
              auto rule = checkRule(e.get_object(), "rule-" + std::to_string(st_.admin.next_id++));
              if (!rule) return errorResponse(rule.error());
              rules.push_back(std::move(*rule));
            }
          }
          acl["mode"] = mode;
          acl["rules"] = std::move(rules);
          audit(net, "acl.update", net, "mode " + mode);
          bumpLocked(*n);
          out = json200(acl);
        } else if (m == "POST") {
          auto in = bodyObject(r);
          if (!in) return errorResponse(in.error());
          auto rule = checkRule(*in, "rule-" + std::to_string(st_.admin.next_id++));
          if (!rule) return errorResponse(rule.error());
          acl["rules"].as_array().push_back(*rule);
          audit(net, "acl.allow", str(*rule, "id"));
          bumpLocked(*n);
          out = json200(*rule);
        } else {
          out = json200(acl);
        }
      } else if (is("GET", {"networks", "*", "audit"})) {
        json::array list;
        // Entries come back oldest first.
        for (const auto& e : netAdmin(st_.admin, net).audit) list.push_back(e.value);
        out = json200(list);
      } else if (is("GET", {"networks", "*", "posture"})) {
        json::array list;
        for (const auto& d : st_.devices) {
          if (d.network != net) continue;
          json::object x;
          x["hostname"] = d.hostname;
          x["address"] = d.address;
          x["user"] = d.user;
          // No posture report is kept here, so every device's report is null.
          x["report"] = nullptr;
          list.push_back(std::move(x));
        }
        out = json200(list);
      } else if (seg[2] == "backup" && seg.size() >= 4) {
        // Served below, without the lock: the store has its own.
        for (const auto& d : st_.devices) {
          if (d.network == net) backupDevices.emplace_back(d.id, d.hostname);
        }
        backupRest.assign(seg.begin() + 3, seg.end());
        // The restore-key hand-out is audited before adminBackup has found the snapshot, with up
        // to 200 bytes of the body as the target.
        if (seg[3] == "restore-key") {
          audit(net, "backup.restore-key", r.body.substr(0, 200));
        }
      }
    } else if (seg.size() >= 2 && seg[0] == "devices") {
      DeviceRec* d = device(seg[1]);
      if (!d) return noDevice(seg[1]);
      // The network and ID are copied because the device record may be erased below.
      const std::string net = d->network;
      const std::string id = d->id;
      if (is("DELETE", {"devices", "*"})) {
        opts_.log("coord: device {} ({}) removed by {}", d->id, d->hostname, a.name);
        // d is turned into its index for the erase and must not be used afterwards, which is why
        // id and net were copied; the device's tags are dropped too.
        st_.devices.erase(st_.devices.begin() + (d - st_.devices.data()));
        st_.admin.tags.erase(id);
        audit(net, "device.remove", id);
        bumpLocked(net);
        out = jsonResponse("{}");
      } else if (is("POST", {"devices", "*", "approve"})) {
        // Approval only moves pending to active; any other state is kept, and the request is still
        // audited and succeeds.
        if (d->access == "pending") d->access = "active";
        audit(net, "device.approve", id);
        bumpLocked(net);
        json::object x;
        x["id"] = id;
        x["access"] = d->access;
        out = json200(x);
      } else if (is("POST", {"devices", "*", "reject"})) {
        // Only a device waiting for approval can be rejected; any other gives 409 with nothing
        // changed.
        if (d->access != "pending") return errorResponse(409, "the device is not waiting for approval");
        st_.devices.erase(st_.devices.begin() + (d - st_.devices.data()));
        audit(net, "device.reject", id);
        bumpLocked(net);
        out = jsonResponse("{}");
      } else if (is("POST", {"devices", "*", "routes"})) {
        auto in = bodyObject(r);
        if (!in) return errorResponse(in.error());
        auto routes = strings(*in, "routes");
        if (!routes) return errorResponse(routes.error());
        std::vector<std::string> approved;
        for (const auto& rt : *routes) {
          auto p = proto::parseIPPrefix(rt);
          if (!p) return errorResponse(400, p.error().message());
          approved.push_back(p->masked().string());
        }
        // The approved list is replaced as a whole, and an omitted exit_node turns exit-node
        // approval off.
        d->approved_routes = approved;
        d->exit_approved = boolean(*in, "exit_node");
        audit(net, "device.routes", id, fmt::format("routes {}{}", fmt::join(approved, ","),
                                                    d->exit_approved ? ", exit node" : ""));
        bumpLocked(net);
        // The reply shows both what the device advertises and what peerLocked now carries for it.
        proto::Peer p = peerLocked(*d, now);
        json::object x;
        x["id"] = id;
        json::array adv, carried;
        for (const auto& s : d->advertise_routes) adv.emplace_back(s);
        for (const auto& s : p.routes) carried.emplace_back(s);
        x["advertise_routes"] = std::move(adv);
        x["routes"] = std::move(carried);
        x["advertise_exit_node"] = d->advertise_exit_node;
        x["exit_node"] = p.exit_node;
        out = json200(x);
      } else if (is("POST", {"devices", "*", "tasks"})) {
        auto in = bodyObject(r);
        if (!in) return errorResponse(in.error());
        std::string kind = str(*in, "kind");
        if (kind.empty()) return errorResponse(400, "the task has no \"kind\"");
        std::string tid = "task-" + randomHex(6);
        json::object task;
        task["id"] = tid;
        // The body is copied into the task except any "id", so the server's task ID cannot be
        // overridden.
        for (const auto& kv : *in) {
          if (kv.key() != "id") task[kv.key()] = kv.value();
        }
        noteTaskLocked(*d, task);
        // The task is queued on the device and also recorded in st_.admin.tasks, which the listing
        // below reads.
        d->tasks.push_back(base::rec::Raw{json::value(std::move(task))});
        st_.admin.tasks.push_back(TaskMetaRec{tid, id, kind, now, a.name});
        audit(net, "device.task", id, kind + " " + tid);
        bumpLocked(net);
        json::object x;
        x["kind"] = kind;
        x["id"] = tid;
        out = json200(x);
      } else if (is("GET", {"devices", "*", "tasks"})) {
        json::array list;
        for (const auto& t : st_.admin.tasks) {
          if (t.device != id) continue;
          json::object x;
          x["id"] = t.id;
          x["requested"] = base::formatRFC3339(t.requested);
          x["kind"] = t.kind;
          x["requested_by"] = t.requested_by;
          // A task still queued on the device shows as queued, otherwise as sent; a device report
          // with the task's ID replaces that, the last such report winning.
          bool queued = std::any_of(d->tasks.begin(), d->tasks.end(),
                                    [&](const base::rec::Raw& q) { return taskID(q) == t.id; });
          std::string state = queued ? "queued" : "sent", detail;
          for (const auto& rep : d->reports) {
            if (rep.task_id == t.id) {
              state = rep.state;
              detail = rep.detail;
            }
          }
          x["state"] = state;
          x["detail"] = detail;
          list.push_back(std::move(x));
        }
        out = json200(list);
      } else if (is("PUT", {"devices", "*", "tags"})) {
        auto in = bodyObject(r);
        if (!in) return errorResponse(in.error());
        auto tags = strings(*in, "tags");
        if (!tags) return errorResponse(tags.error());
        // Tags are replaced as a whole; aclFilterLocked's tag: selectors read them.
        st_.admin.tags[id] = *tags;
        audit(net, "device.tags", id, fmt::format("{}", fmt::join(*tags, ",")));
        bumpLocked(net);
        json::object x;
        x["id"] = id;
        x["tags"] = json::value_from(*tags);
        out = json200(x);
      }
    } else if (is("PUT", {"updates", "key"})) {
      if (auto e = serverOnly()) return *e;
      auto in = bodyObject(r);
      if (!in) return errorResponse(in.error());
      std::string key = str(*in, "public_key");
      // An empty key clears the update key, after which POST releases does not check signatures.
      if (!key.empty() && !release::ParsePublic(key)) return errorResponse(400, "invalid release public key (want base64 Ed25519)");
      updateKey_ = key;
      // Every network is bumped after the key changes.
      for (auto& n : st_.networks) bumpLocked(n);
      json::object x;
      x["public_key"] = key;
      out = json200(x);
    } else if (is("POST", {"releases"})) {
      if (auto e = serverOnly()) return *e;
      // The manifest is parsed from the signed bytes and, when an update key is set, the signature
      // must verify against it.
      auto pkg = release::ReadPackage(r.body);
      if (!pkg) return errorResponse(400, pkg.error().message());
      const auto& mb = pkg->sig.manifest.data;
      auto man = base::rec::fromJSON<release::Manifest>(std::string_view(reinterpret_cast<const char*>(mb.data()), mb.size()));
      if (!man) return errorResponse(400, "manifest: " + man.error().message());
      if (!updateKey_.empty()) {
        auto pub = release::ParsePublic(updateKey_);
        if (!pub || !release::Verify(pkg->sig, {*pub})) {
          return errorResponse(400, "the release is not signed with the update key");
        }
      }
      // The release is kept in releases_ under a new rel- ID, with its binary behind a shared
      // pointer.
      ReleaseRec rel{*man, pkg->sig, std::make_shared<const std::string>(std::move(pkg->binary))};
      std::string rid = "rel-" + randomHex(6);
      releases_[rid] = std::move(rel);
      json::object x;
      x["id"] = rid;
      x["component"] = man->component;
      x["version"] = man->version;
      x["os"] = man->os;
      x["arch"] = man->arch;
      x["key_id"] = pkg->sig.key_id;
      out = json200(x);
    } else if (is("GET", {"releases"})) {
      json::array list;
      for (const auto& [rid, rel] : releases_) {
        json::object x;
        x["id"] = rid;
        x["component"] = rel.manifest.component;
        x["version"] = rel.manifest.version;
        x["os"] = rel.manifest.os;
        x["arch"] = rel.manifest.arch;
        x["key_id"] = rel.sig.key_id;
        x["notes"] = rel.manifest.notes;
        list.push_back(std::move(x));
      }
      out = json200(list);
    } else if (is("POST", {"rollouts"})) {
      auto in = bodyObject(r);
      if (!in) return errorResponse(in.error());
      std::string net = str(*in, "network");
      // An organization admin's rollout defaults to its own network; an empty network, possible
      // only for server administrators, means every device the actor may act on.
      if (!a.server && net.empty()) net = a.network;
      if (!net.empty() && !network(net)) return noNetwork(net);
      std::string component = str(*in, "component").empty() ? "merivane" : str(*in, "component");
      std::string version = str(*in, "version");
      // The release is found by component and version; the first match found is used.
      auto rel = std::find_if(releases_.begin(), releases_.end(), [&](const auto& kv) {
        return kv.second.manifest.component == component && kv.second.manifest.version == version;
      });
      if (rel == releases_.end()) return errorResponse(404, fmt::format("no release {} {}", component, version));
      std::string target = str(*in, "target").empty() ? "all" : str(*in, "target");
      auto listed = strings(*in, "devices");
      if (!listed) return errorResponse(listed.error());
      std::vector<DeviceRec*> targets;
      // "devices" takes the listed IDs, each checked with the actor's rights, and one unknown ID
      // fails the whole rollout. "all" and "clients" choose the same devices; "servers" chooses
      // none, since every device here is a client.
      if (target == "devices") {
        for (const auto& id : *listed) {
          DeviceRec* d = device(id);
          if (!d) return noDevice(id);
          targets.push_back(d);
        }
      } else if (target == "all" || target == "clients" || target == "servers") {
        for (auto& d : st_.devices) {
          if ((net.empty() ? a.may(d.network) : d.network == net) && target != "servers") targets.push_back(&d);
        }
      } else {
        return errorResponse(400, "\"target\" must be all, clients, servers or devices");
      }
      std::string id = "ro-" + std::to_string(st_.admin.next_id++);
      json::object ro;
      ro["id"] = id;
      ro["network"] = net;
      ro["component"] = component;
      ro["version"] = version;
      ro["target"] = target;
      ro["stage"] = 0;
      // stages defaults to [100], a single stage.
      ro["stages"] = in->contains("stages") ? (*in)["stages"] : json::value(json::array{100});
      ro["stage_hours"] = integer(*in, "stage_hours", 24);
      ro["auto_advance"] = boolean(*in, "auto_advance", true);
      ro["state"] = "running";
      ro["state_reason"] = "";
      ro["release_id"] = rel->first;
      json::array devs;
      // Each chosen device gets an install offer at once, whatever the stage, replacing any
      // earlier offer for that device.
      for (DeviceRec* d : targets) {
        devs.emplace_back(d->id);
        proto::UpdateOffer o;
        o.rollout_id = id;
        o.action = "install";
        o.component = component;
        o.version = version;
        o.release_id = rel->first;
        o.manifest = rel->second.sig.manifest;
        o.signature = rel->second.sig.signature;
        o.key_id = rel->second.sig.key_id;
        offers_[d->id] = o;
        bumpLocked(d->network);
      }
      ro["devices"] = std::move(devs);
      st_.admin.rollouts.push_back(base::rec::Raw{ro});
      // A rollout without a network gets no audit entry.
      if (!net.empty()) audit(net, "rollout.create", id, component + " " + version);
      changes_++;
      out = json200(ro);
    } else if (is("GET", {"rollouts"}) || (seg.size() == 3 && seg[0] == "rollouts" && m == "POST")) {
      // Gathers update reports for this rollout keyed by device; a later report from the same
      // device replaces an earlier one.
      auto results = [&](const json::object& ro) {
        json::object res;
        std::string id = str(ro, "id");
        for (const auto& rep : updateReports_) {
          if (rep.report.rollout_id != id) continue;
          json::object x;
          x["state"] = rep.report.state;
          x["version"] = rep.report.version;
          if (!rep.report.error.empty()) x["error"] = rep.report.error;
          res[rep.device] = std::move(x);
        }
        return res;
      };
      if (m == "GET") {
        std::string net = r.queryValue("network");
        json::array list;
        for (const auto& raw : st_.admin.rollouts) {
          json::object ro = raw.value.as_object();
          std::string rn = str(ro, "network");
          if (!a.may(rn) && !(a.server)) continue;
          if (!net.empty() && rn != net) continue;
          ro["results"] = results(ro);
          list.push_back(std::move(ro));
        }
        out = json200(list);
      } else {
        auto it = std::find_if(st_.admin.rollouts.begin(), st_.admin.rollouts.end(),
                               [&](const base::rec::Raw& x) { return str(x.value.as_object(), "id") == seg[1]; });
        // A rollout outside the actor's rights is reported as missing to organization admins only.
        if (it == st_.admin.rollouts.end() || !a.may(str(it->value.as_object(), "network")) ) {
          if (it == st_.admin.rollouts.end() || !a.server) return errorResponse(404, "no rollout " + base::quote(seg[1]));
        }
        json::object& ro = it->value.as_object();
        const std::string& step = seg[2];
        // Removes every offer belonging to this rollout and bumps each affected device's network.
        auto withdraw = [&] {
          for (auto o = offers_.begin(); o != offers_.end();) {
            if (o->second.rollout_id == seg[1]) {
              if (DeviceRec* d = deviceLocked(o->first)) bumpLocked(d->network);
              o = offers_.erase(o);
            } else {
              ++o;
            }
          }
        };
        json::object res = results(ro);
        // Offers again to the rollout's listed devices that still exist. Install skips devices
        // that already reported for this rollout and offers nothing once the release is gone;
        // revert offers carry no release data.
        auto offer = [&](const std::string& action) {
          const json::value* devs = ro.if_contains("devices");
          if (!devs || !devs->is_array()) return;
          auto rel = releases_.find(str(ro, "release_id"));
          for (const auto& dv : devs->get_array()) {
            std::string did(dv.as_string());
            DeviceRec* d = deviceLocked(did);
            if (!d) continue;
            proto::UpdateOffer o;
            o.rollout_id = seg[1];
            o.action = action;
            o.component = str(ro, "component");
            o.version = str(ro, "version");
            if (action == "install") {
              if (res.contains(did) || rel == releases_.end()) continue;
              o.release_id = rel->first;
              o.manifest = rel->second.sig.manifest;
              o.signature = rel->second.sig.signature;
              o.key_id = rel->second.sig.key_id;
            }
            offers_[did] = o;
            bumpLocked(d->network);
          }
        };
        if (step == "pause") {
          withdraw();
          ro["state"] = "paused";
        } else if (step == "resume") {
          offer("install");
          ro["state"] = "running";
        } else if (step == "cancel") {
          withdraw();
          ro["state"] = "cancelled";
        } else if (step == "advance") {
          // Advance only raises the stage, capped at the last index, so with stages [10,50,100]
          // stage 2 stays 2; offers are left as they are.
          size_t stages = ro["stages"].is_array() ? ro["stages"].as_array().size() : 1;
          ro["stage"] = std::min<int64_t>(integer(ro, "stage") + 1, static_cast<int64_t>(stages) - 1);
        } else if (step == "revert") {
          withdraw();
          offer("revert");
          ro["state"] = "reverting";
        } else {
          // An unknown step gives 404 before anything is audited or changed.
          return errorResponse(404, "404 page not found");
        }
        if (!str(ro, "network").empty()) audit(str(ro, "network"), "rollout." + step, seg[1]);
        changes_++;
        json::object view = ro;
        view["results"] = res;
        out = json200(view);
      }
    }
  }
  // Every authenticated request persists here once the lock is released, reads included; early
  // returns inside the block skip it.
  persist();
  if (!backupRest.empty()) return adminBackup(backupDevices, r, backupRest);
  return out;
}

Response Coord::adminBackup(const std::vector<std::pair<std::string, std::string>>& devices, const ServerRequest& r,
                            const std::vector<std::string>& rest) {
  // Routes are answered by forwarding to backups_ per device, without mu_; without a store every
  // backup route gives 501.
  if (!backups_) return notOffered();
  auto snapsOf = [&](const std::string& dev) {
    Response resp = backups_->handle(dev, "GET", "/snapshots", "");
    boost::system::error_code ec;
    json::value v = json::parse(resp.body, ec);
    // A listing that fails to parse or is not an array counts as no snapshots.
    return !ec && v.is_array() ? std::move(v.as_array()) : json::array();
  };
  // Finds the device whose store lists the snapshot, at one listing call per device; an empty
  // result means none does.
  auto owner = [&](const std::string& snap) -> std::string {
    for (const auto& [id, host] : devices) {
      for (const auto& s : snapsOf(id)) {
        if (s.is_object() && str(s.get_object(), "id") == snap) return id;
      }
    }
    return "";
  };
  const std::string& m = r.method;
  if (m == "GET" && rest.size() == 1 && rest[0] == "snapshots") {
    // ?device= limits the list to one device; snapshots are sorted newest first by comparing their
    // "created" texts, and equal times keep the device order.
    std::string only = r.queryValue("device");
    json::array list;
    for (const auto& [id, host] : devices) {
      if (!only.empty() && id != only) continue;
      for (auto& s : snapsOf(id)) {
        if (!s.is_object()) continue;
        s.as_object()["device_id"] = id;
        s.as_object()["hostname"] = host;
        list.push_back(std::move(s));
      }
    }
    std::stable_sort(list.begin(), list.end(), [](const json::value& x, const json::value& y) {
      return str(x.as_object(), "created") > str(y.as_object(), "created");
    });
    return json200(list);
  }
  if (m == "POST" && rest.size() == 1 && rest[0] == "restore-key") {
    auto in = bodyObject(r);
    if (!in) return errorResponse(in.error());
    // The key comes from the store of the device that owns the snapshot; an unknown snapshot gives
    // 404.
    std::string dev = owner(str(*in, "snapshot"));
    if (dev.empty()) return errorResponse(404, "no snapshot " + base::quote(str(*in, "snapshot")));
    opts_.log("coord: restore key of {} handed out for snapshot {}", dev, str(*in, "snapshot"));
    return backups_->handle(dev, "GET", "/key", "");
  }
  if (m == "GET" && rest.size() == 3 && rest[0] == "snapshots" && rest[2] == "manifest") {
    std::string dev = owner(rest[1]);
    if (dev.empty()) return errorResponse(404, "no such snapshot");
    return backups_->handle(dev, "GET", "/snapshots/" + rest[1] + "/manifest", "");
  }
  // The first device whose store answers HEAD with 200 serves the chunk; a 400 from any store is
  // returned at once, and no holder at all gives 404.
  if ((m == "GET" || m == "HEAD") && rest.size() == 2 && rest[0] == "chunks") {
    for (const auto& [id, host] : devices) {
      Response has = backups_->handle(id, "HEAD", "/chunks/" + rest[1], "");
      if (has.status == 400) return has;
      if (has.status != 200) continue;
      return m == "HEAD" ? has : backups_->handle(id, "GET", "/chunks/" + rest[1], "");
    }
    return errorResponse(404, "no such chunk");
  }
  return errorResponse(404, "404 page not found");
}

}  // namespace merivane::coord
