/*
 * Runs the coordinator's core. It keeps the stored state of networks, devices, auth keys and API
 * tokens, hands out mesh addresses and machine tokens, and answers devices with network maps. The
 * device handlers validate input first, then take mu_, check the bearer token with authLocked,
 * change st_, and call bumpLocked when something peers see has changed; bumpLocked raises the
 * network version and wakes long-polling netmap requests through cv_. Edits to st_ raise changes_,
 * and after a handler drops mu_, persist writes a JSON snapshot of st_. A housekeeper thread
 * started by open bumps versions when online or expiry states drift, drops stale sign-ins and
 * persists; close and the destructor stop it.
 */
#include "coord/coord.h"
#include "coord/files.h"

#include <algorithm>
#include <set>

#include "base/text.h"
#include "tlspin/tlspin.h"
#include "coord/internal.h"
#include "proto/endpoints.h"
#include "proto/mesh.h"
#include "proto/validate.h"
#include "proto/wazuh.h"
#include "relay/ticket.h"

#include <openssl/rand.h>

namespace merivane::coord {

using base::Time;
using http::Response;
using http::ServerRequest;

namespace {

// The longest host name, endpoint list and the like that a device may report.
constexpr size_t kMaxText = 256;
// Caps the endpoint and advertised-route lists that handleEndpoints accepts.
constexpr size_t kMaxList = 64;
// When a device has more reports than this, handleTaskReport drops the oldest one.
constexpr size_t kMaxReports = 200;  // task reports kept per device

// The JSON body of every error answer, as in {"error":"..."}; the test's Reply::error() reads this
// field.
struct ErrorBody {
  std::string error;
  static constexpr std::string_view kName = "Error";
  static constexpr auto fields() {
    using namespace base::rec;
    return std::make_tuple(field("error", &ErrorBody::error));
  }
};

// The body a device posts to /api/v1/tasks/<id>. The detail may be left out.
struct TaskReportIn {
  std::string state;
  std::string detail;
  static constexpr std::string_view kName = "TaskReport";
  static constexpr auto fields() {
    using namespace base::rec;
    return std::make_tuple(field("state", &TaskReportIn::state),
                           field("detail", &TaskReportIn::detail, base::rec::kOmit));
  }
};

// Escapes the five HTML-special characters so that user names, host names and sign-in ids can go
// into the sign-in page as text or attribute values. For example, <b> becomes &lt;b&gt;.
std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// The Content-Security-Policy permits no scripts or outside resources, only inline styles, and
// lets forms post only back to this origin.
Response htmlResponse(int status, std::string body) {
  Response r;
  r.status = status;
  r.header.set("Content-Type", "text/html; charset=utf-8");
  r.header.set("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'");
  r.body = std::move(body);
  return r;
}

}  // namespace

// ---- helpers shared by the handlers (internal.h) ----

std::string bearerHash(const ServerRequest& r) {
  // Takes the token from an "Authorization: Bearer <token>" header, matching the scheme in any
  // case, and returns its SHA-256 hex. Only hashes are compared with st_, never raw tokens. For
  // example, "bearer  abc " trims to "abc". A missing header or another scheme gives "", which
  // callers treat as no token.
  std::string h = r.header.get("Authorization");
  std::string_view v = base::trimSpace(h);
  if (v.size() < 7 || !base::equalFold(v.substr(0, 7), "bearer ")) return "";
  return sha256Hex(base::trimSpace(v.substr(7)));
}

Response errorResponse(int status, std::string_view msg) {
  Response r;
  r.status = status;
  r.header.set("Content-Type", "application/json");
  r.body = base::rec::toJSON(ErrorBody{std::string(msg)});
  return r;
}

Response jsonResponse(std::string body, int status) {
  Response r;
  r.status = status;
  r.header.set("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

// An error with no HTTP status of its own is answered as 400.
Response errorResponse(const base::Error& e) { return errorResponse(e.httpStatus().value_or(400), e.message()); }

base::Error httpErr(int status, std::string msg) { return base::Error(std::move(msg)).withHttpStatus(status); }

// Decodes %XX escapes and leaves every other byte as it is, so "a%2Fb" becomes "a/b". A '%' with
// fewer than two characters after it, or with non-hex digits, makes the whole input invalid.
std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    auto b = base::hexDecode(s.substr(i + 1, 2));
    if (!b) return std::nullopt;
    out += static_cast<char>((*b)[0]);
    i += 2;
  }
  return out;
}

std::vector<std::string> pathSegments(std::string_view path) {
  std::vector<std::string> out;
  for (auto& p : base::split(path, '/')) {
    if (!p.empty()) out.push_back(std::move(p));
  }
  return out;
}

// Two relay addresses count as the same relay when their texts match, or when both parse as
// ip:port with equal port and equal address after unmapping. So an IPv4-mapped IPv6 form and the
// plain IPv4 form of one address match.
bool sameRelay(std::string_view a, std::string_view b) {
  if (a == b) return true;
  auto pa = proto::parseIPPort(a);
  auto pb = proto::parseIPPort(b);
  return pa && pb && pa->addr().unmap() == pb->addr().unmap() && pa->port() == pb->port();
}

// ---- flag values ----

base::Result<RelaySpec> parseRelaySpec(std::string_view text) {
  RelaySpec s;
  std::string_view t = base::trimSpace(text);
  if (size_t eq = t.find('='); eq != std::string_view::npos) {
    s.region = std::string(base::trimSpace(t.substr(eq + 1)));
    t = base::trimSpace(t.substr(0, eq));
    if (s.region.empty()) return base::failf("relay {}: empty region after \"=\"", base::quote(text));
  }
  size_t colon = t.rfind(':');
  if (t.empty() || colon == std::string_view::npos || colon == 0 || colon + 1 == t.size()) {
    return base::failf("relay {}: want host:port or host:port=region", base::quote(text));
  }
  for (char c : t.substr(colon + 1)) {
    if (c < '0' || c > '9') return base::failf("relay {}: bad port", base::quote(text));
  }
  s.addr = std::string(t);
  return s;
}

base::Result<proto::RelayTunnel> parseRelayTunnelSpec(std::string_view text) {
  std::string_view t = base::trimSpace(text);
  size_t eq = t.find('=');
  if (eq == std::string_view::npos) return base::failf("relay tunnel {}: want relay=URL[,pin]", base::quote(text));
  proto::RelayTunnel rt;
  auto relay = parseRelaySpec(t.substr(0, eq));
  if (!relay || !relay->region.empty()) {
    return base::failf("relay tunnel {}: want relay=URL[,pin]", base::quote(text));
  }
  rt.relay = relay->addr;
  std::string_view rest = t.substr(eq + 1);
  if (size_t comma = rest.find(','); comma != std::string_view::npos) {
    rt.pin = std::string(base::trimSpace(rest.substr(comma + 1)));
    rest = rest.substr(0, comma);
    // The pin must pass tlspin::Valid; anything else, such as "notapin", is refused.
    if (!tlspin::Valid(rt.pin)) {
      return base::failf("relay tunnel {}: {} is not a certificate fingerprint", base::quote(text),
                         base::quote(rt.pin));
    }
  }
  rt.url = std::string(base::trimSpace(rest));
  while (base::endsWith(rt.url, "/")) rt.url.pop_back();
  auto u = http::parseURL(rt.url);
  if (!u) return base::wrapErr("relay tunnel", u.error());
  if (!u->tls()) return base::failf("relay tunnel {}: the URL must be https://", base::quote(text));
  return rt;
}

// ---- construction ----

Coord::Coord(Options opts) : opts_(std::move(opts)) {}

// Builds a Coord. It loads the saved state when a path is set, fills in defaults, makes sure the
// configured network and auth key exist, then persists and starts the housekeeper. The order
// matters: the thread starts last, after all setup done under mu_, and it receives the raw pointer
// of an object that the unique_ptr keeps alive until the destructor joins it.
base::Result<std::unique_ptr<Coord>> Coord::open(Options opts) {
  std::unique_ptr<Coord> c(new Coord(std::move(opts)));
  if (!c->opts_.statePath.empty()) {
    auto st = loadState(c->opts_.statePath);
    if (!st) return std::unexpected(st.error());
    c->st_ = std::move(*st);
  }
  // With no STUN address given, the first relay serves for STUN as well.
  if (c->opts_.stun.empty() && !c->opts_.relays.empty()) c->opts_.stun = c->opts_.relays.front().addr;
  // Devices take a relay list only together with a ticket, so maps always
  // carry one: without a shared secret it is made under a secret of this
  // run, and relays without a secret of their own accept any ticket.
  if (c->opts_.ticketSecret.empty()) {
    c->opts_.ticketSecret.resize(32);
    RAND_bytes(c->opts_.ticketSecret.data(), static_cast<int>(c->opts_.ticketSecret.size()));
  }
  {
    std::lock_guard lk(c->mu_);
    // The network from the options is created only when the loaded state lacks it, so a restart
    // keeps its version, filter and DNS settings.
    if (!c->opts_.network.empty() && !c->networkLocked(c->opts_.network)) {
      auto n = c->addNetworkLocked(c->opts_.network, c->opts_.cidr, false);
      if (!n) return std::unexpected(n.error());
    }
    if (!c->opts_.authKey.empty()) {
      // The auth key from the options is stored only as its hash, plus its first 8 characters as a
      // prefix, and is added once. On later runs its hash is already in the loaded state.
      std::string h = sha256Hex(c->opts_.authKey);
      bool known = std::any_of(c->st_.auth_keys.begin(), c->st_.auth_keys.end(),
                               [&](const AuthKeyRec& k) { return k.hash == h; });
      if (!known) {
        AuthKeyRec k;
        k.id = "key-" + randomHex(4);
        k.hash = h;
        k.prefix = c->opts_.authKey.substr(0, std::min<size_t>(8, c->opts_.authKey.size()));
        k.network = c->opts_.network;
        k.reusable = true;
        k.created = Time::nowUTC();
        c->st_.auth_keys.push_back(std::move(k));
        c->changes_++;
      }
    }
    if (!c->opts_.adminPassword.empty()) c->setOperatorLocked(c->opts_.adminUser, c->opts_.adminPassword);
    Time now = Time::nowUTC();
    // Seeds each network's online/expiry picture. Without it, the housekeeper's first pass would
    // only record pictures, and a change made in that gap would cause no bump.
    for (const auto& n : c->st_.networks) c->visible_[n.name] = c->visibleLocked(n, now);
  }
  c->persist();
  c->housekeeper_ = std::thread([p = c.get()] { p->housekeeping(); });
  return c;
}

// Signals the housekeeper, waits for it, then writes any changes still unsaved.
Coord::~Coord() {
  close();
  if (housekeeper_.joinable()) housekeeper_.join();
  persist();
}

// closing_ is set under mu_ so that waiters check it under the same lock. The notify wakes the
// housekeeper and every held netmap poll, and both then return.
void Coord::close() {
  {
    std::lock_guard lk(mu_);
    closing_ = true;
  }
  cv_.notify_all();
}

// Returns 0 for an unknown network.
uint64_t Coord::version(std::string_view network) const {
  std::lock_guard lk(mu_);
  for (const auto& n : st_.networks) {
    if (n.name == network) return n.version;
  }
  return 0;
}

// Device-facing routes. baseURL is worked out per request so that sign-in links point at the
// address the client used. handleLoginPage is given every method and sorts them itself.
void Coord::addRoutes(http::Server& s, std::function<std::string(const ServerRequest&)> baseURL) {
  s.handle("POST", std::string(proto::kRegisterPath), [this](const ServerRequest& r) { return handleRegister(r); });
  s.handle("POST", std::string(proto::kLoginStartPath),
           [this, baseURL](const ServerRequest& r) { return handleLoginStart(r, baseURL(r)); });
  s.handle("POST", std::string(proto::kLoginPollPath), [this](const ServerRequest& r) { return handleLoginPoll(r); });
  s.handle("GET", "/api/v1/netmap", [this](const ServerRequest& r) { return handleNetmap(r); });
  addUpdateRoutes(s);
  addBackupRoutes(s);
  addAccessRoutes(s);
  addAdminRoutes(s);
  addFilesRoutes(s);
  s.handle("POST", std::string(proto::kEndpointsPath), [this](const ServerRequest& r) { return handleEndpoints(r); });
  s.handle("POST", std::string(proto::kRotateKeyPath), [this](const ServerRequest& r) { return handleRotateKey(r); });
  s.handle("POST", "/api/v1/tasks/", [this](const ServerRequest& r) { return handleTaskReport(r); });
  s.handle("POST", std::string(proto::kPosturePath), [this](const ServerRequest& r) { return handlePosture(r); });
  s.handle("POST", std::string(proto::kPatchReportPath), [this](const ServerRequest& r) { return handlePatchReport(r); });
  s.handle("GET", "/api/v1/relay-tunnel", [this](const ServerRequest& r) { return handleRelayTunnel(r); });
  s.handle("POST", std::string(proto::kWazuhEnrollPath), [this](const ServerRequest& r) { return handleWazuhEnroll(r); });
  s.handle("GET", std::string(proto::kWazuhTunnelPath), [this](const ServerRequest& r) { return handleWazuhTunnel(r); });
  s.handle("", "/login/", [this](const ServerRequest& r) { return handleLoginPage(r); });
}

// ---- shared folders ----

void Coord::addFilesRoutes(http::Server& s) {
  // Shared folders run only when a directory is configured. FileShares is started once and kept in
  // files_, so later calls only add routes. A start failure is logged, and the coordinator runs
  // without folders.
  if (opts_.filesDir.empty()) return;
  if (!files_) {
    auto f = FileShares::start(
        opts_.filesDir,
        [this](const ServerRequest& r) {
          // A request to the folders passes with a valid machine token, or with an API token whose
          // sign-in purpose was "files".
          std::lock_guard lk(mu_);
          if (authLocked(r)) return true;
          std::string th = bearerHash(r);
          if (th.empty()) return false;
          for (const auto& t : st_.api_tokens) {
            if (t.purpose == "files" && t.hash == th) return true;
          }
          return false;
        },
        opts_.log);
    if (!f) {
      opts_.log("coord: {} (no shared folders)", f.error().message());
      return;
    }
    files_ = *f;
  }
  files_->addRoutes(s);
}

// ---- state ----

NetworkRec* Coord::networkLocked(std::string_view name) {
  for (auto& n : st_.networks) {
    if (n.name == name) return &n;
  }
  return nullptr;
}

DeviceRec* Coord::deviceLocked(std::string_view id) {
  for (auto& d : st_.devices) {
    if (d.id == id) return &d;
  }
  return nullptr;
}

// Compares each token hash with constantTimeEqual. An empty hash never matches, so devices with no
// token are never picked.
DeviceRec* Coord::deviceByTokenLocked(std::string_view tokenHash) {
  if (tokenHash.empty()) return nullptr;
  for (auto& d : st_.devices) {
    if (!d.token_hash.empty() && constantTimeEqual(d.token_hash, tokenHash)) return &d;
  }
  return nullptr;
}

base::Result<NetworkRec*> Coord::addNetworkLocked(std::string name, std::string cidr, bool approval) {
  if (name.empty() || proto::dnsLabel(name) != name) {
    return base::fail(httpErr(400, fmt::format("network name {}: use lower-case letters, digits and hyphens",
                                               base::quote(name))));
  }
  if (networkLocked(name)) return base::fail(httpErr(409, fmt::format("network {} exists", base::quote(name))));
  if (cidr.empty()) cidr = "100.64.0.0/10";
  auto p = proto::parseIPPrefix(cidr);
  if (!p) return base::fail(httpErr(400, p.error().message()));
  if (!p->addr().is4() || p->bits() > 30 || p->masked() != *p) {
    return base::fail(httpErr(400, fmt::format("network prefix {}: want an IPv4 network such as 100.64.0.0/10",
                                               base::quote(cidr))));
  }
  NetworkRec n;
  n.name = std::move(name);
  n.cidr = p->string();
  // The default names domain is <network>.merivane, for example "default.merivane".
  n.domain = n.name + ".merivane";
  n.approval = approval;
  st_.networks.push_back(std::move(n));
  changes_++;
  return &st_.networks.back();
}

// Every change that devices must see goes through here. The raised version makes held netmap polls
// whose "since" differs answer at once.
void Coord::bumpLocked(NetworkRec& net) {
  net.version++;
  changes_++;
  cv_.notify_all();
}

void Coord::bumpLocked(std::string_view network) {
  if (NetworkRec* n = networkLocked(network)) bumpLocked(*n);
}

// A rotated-out token still works only while its grace time runs. rotated_until is unset until the
// new token is first used (see authLocked), so until then there is no time limit.
bool Coord::rotatedTokenLocked(const DeviceRec& d, std::string_view tokenHash, Time now) const {
  return !d.token_hash.empty() && !d.rotated_token_hash.empty() && constantTimeEqual(d.rotated_token_hash, tokenHash) &&
         (!d.rotated_until || now < *d.rotated_until);
}

// A device that was never seen is offline.
bool Coord::onlineLocked(const DeviceRec& d, Time now) const {
  return !d.last_seen.isZero() && now.sub(d.last_seen) < opts_.onlineWindow;
}

// Records that a device was seen: the time, the source IP, and the version and platform headers,
// each cut to 64 characters. Only a device coming back online or changing IP bumps the network.
void Coord::touchLocked(DeviceRec& d, const ServerRequest& r) {
  Time now = Time::nowUTC();
  bool wasOnline = onlineLocked(d, now);
  d.last_seen = now;
  std::string ip = r.remoteAddr;
  if (size_t colon = ip.rfind(':'); colon != std::string::npos) ip = ip.substr(0, colon);
  if (base::startsWith(ip, "[") && base::endsWith(ip, "]")) ip = ip.substr(1, ip.size() - 2);
  if (auto a = proto::parseIPAddr(ip)) ip = a->unmap().string();
  std::string ver(base::trimSpace(r.header.get("X-Merivane-Version")).substr(0, 64));
  std::string plat(base::trimSpace(r.header.get("X-Merivane-Platform")).substr(0, 64));
  if (!ver.empty()) d.client_version = ver;
  if (!plat.empty()) d.platform = plat;
  bool changed = !wasOnline || ip != d.seen_ip;
  d.seen_ip = ip;
  if (changed) {
    bumpLocked(d.network);
    // An empty picture makes the housekeeper store a new one without bumping again, since this
    // call has just bumped.
    visible_[d.network] = "";  // the housekeeper takes a fresh picture
  }
}

// Tries, in order: the current token, a rotated-out token still within its grace time, and an
// older revoked token. The last two errors differ so that a device can tell a revoked token from a
// deleted device.
base::Result<DeviceRec*> Coord::authLocked(const ServerRequest& r) {
  std::string th = bearerHash(r);
  if (th.empty()) return base::fail(httpErr(401, "missing machine token"));
  Time now = Time::nowUTC();
  if (DeviceRec* d = deviceByTokenLocked(th)) {
    // The new token of a key rotation is in use: the one it replaced is
    // left a little time for requests still under way.
    if (!d->rotated_token_hash.empty() && !d->rotated_until) d->rotated_until = now.add(opts_.rotatedTokenGrace);
    return d;
  }
  for (auto& d : st_.devices) {
    if (rotatedTokenLocked(d, th, now)) return &d;
  }
  for (const auto& d : st_.devices) {
    if (std::find(d.old_token_hashes.begin(), d.old_token_hashes.end(), th) != d.old_token_hashes.end()) {
      return base::fail(httpErr(401, "machine token revoked"));
    }
  }
  return base::fail(httpErr(401, "device removed"));
}

base::Result<std::string> Coord::allocAddressLocked(NetworkRec& net) {
  auto p = proto::parseIPPrefix(net.cidr);
  if (!p) return base::fail(httpErr(500, "network " + net.name + ": bad prefix"));
  uint64_t size = uint64_t{1} << (32 - p->bits());
  uint64_t hosts = size - 2;  // without the network and broadcast addresses
  proto::IPAddr resolver = proto::resolverAddr(*p);
  std::set<std::string> used;
  for (const auto& d : st_.devices) {
    if (d.network == net.name) used.insert(d.address);
  }
  uint32_t base = p->addr().as4Uint();
  for (uint64_t i = 0; i < hosts; i++) {
    // net.next wraps back to 1 past the last host. That is how freed addresses are reused: once .1
    // to .5 are taken and .2 is freed, the next call wraps, skips .1 and returns .2.
    if (net.next < 1 || net.next > hosts) net.next = 1;
    uint64_t h = net.next++;
    proto::IPAddr a = proto::IPAddr::from4(static_cast<uint32_t>(base + h));
    if (a == resolver || used.count(a.string())) continue;
    return a.string();
  }
  return base::fail(httpErr(503, fmt::format("network {} has no free addresses", net.name)));
}

// Makes the device's DNS label unique in its network, ignoring the device exceptID. A taken "nas"
// becomes "nas-2", then "nas-3". The stem is cut so that stem plus suffix fits in 63 characters,
// and trailing hyphens are dropped so that no "--" appears.
std::string Coord::uniqueDNSNameLocked(const NetworkRec& net, const std::string& hostname,
                                       std::string_view exceptID) {
  std::string label = proto::dnsLabel(hostname);
  auto taken = [&](const std::string& name) {
    for (const auto& d : st_.devices) {
      if (d.network == net.name && d.id != exceptID && d.dns_name == name) return true;
    }
    return false;
  };
  if (!taken(label)) return label;
  for (int i = 2;; i++) {
    std::string suffix = "-" + std::to_string(i);
    std::string stem = label.substr(0, 63 - suffix.size());
    while (base::endsWith(stem, "-")) stem.pop_back();
    if (!taken(stem + suffix)) return stem + suffix;
  }
}

// Enrolls a device, or re-enrolls one. When prevTokenHash matches a device's current or an old
// token in this network, that device keeps its id and address and gets a new token. Otherwise a
// new device gets an address. Either way the node key must not belong to another device of the
// network.
base::Result<proto::RegisterResponse> Coord::registerLocked(NetworkRec& net, const std::string& hostnameIn,
                                                            const std::string& os, const proto::Key& nodeKey,
                                                            const std::string& prevTokenHash,
                                                            const std::string& user,
                                                            const std::string& authKeyID) {
  if (nodeKey.isZero()) return base::fail(httpErr(400, "node_key is missing"));
  std::string hostname(base::trimSpace(hostnameIn));
  if (hostname.size() > kMaxText || os.size() > kMaxText) return base::fail(httpErr(400, "hostname or os too long"));
  if (hostname.empty()) hostname = "device";

  DeviceRec* d = nullptr;
  if (!prevTokenHash.empty()) {
    for (auto& x : st_.devices) {
      if (x.network != net.name) continue;
      bool match = (!x.token_hash.empty() && constantTimeEqual(x.token_hash, prevTokenHash)) ||
                   std::find(x.old_token_hashes.begin(), x.old_token_hashes.end(), prevTokenHash) !=
                       x.old_token_hashes.end();
      if (match) {
        d = &x;
        break;
      }
    }
  }
  for (const auto& x : st_.devices) {
    if (x.network == net.name && x.node_key == nodeKey && (!d || x.id != d->id)) {
      return base::fail(httpErr(409, "this node key belongs to another device"));
    }
  }

  std::string token = "mt-" + randomHex(32);
  Time now = Time::nowUTC();
  std::optional<Time> expiry;
  // A key expiry is set only for user sign-ins and only when signInExpiry is positive. Enrollments
  // with an auth key have no expiry.
  if (opts_.signInExpiry.count() > 0 && !user.empty()) expiry = now.add(opts_.signInExpiry);

  if (d) {
    // The replaced token goes to old_token_hashes, so a later request with it gets "machine token
    // revoked" and not "device removed".
    if (!d->token_hash.empty()) d->old_token_hashes.push_back(d->token_hash);
    d->token_hash = sha256Hex(token);
    d->node_key = nodeKey;
    if (d->hostname != hostname) {
      d->hostname = hostname;
      d->dns_name = uniqueDNSNameLocked(net, hostname, d->id);
    }
    if (!os.empty()) d->os = os;
    if (!user.empty()) {
      d->user = user;
      d->key_expiry = expiry;
      // A user signing in again lifts an "expired" access state.
      if (d->access == "expired") d->access = "active";
    }
    opts_.log("coord: device {} ({}) enrolled again in {} at {}", d->id, d->hostname, net.name, d->address);
  } else {
    auto addr = allocAddressLocked(net);
    if (!addr) return std::unexpected(addr.error());
    DeviceRec n;
    // Draws ids until one is not in use.
    do {
      n.id = "dev-" + randomHex(5);
    } while (deviceLocked(n.id));
    n.network = net.name;
    n.hostname = hostname;
    n.os = os;
    n.user = user;
    n.node_key = nodeKey;
    n.address = *addr;
    n.dns_name = uniqueDNSNameLocked(net, hostname, "");
    n.token_hash = sha256Hex(token);
    // Networks that need approval start new devices as "pending".
    n.access = net.approval ? "pending" : "active";
    n.key_expiry = expiry;
    n.auth_key_id = authKeyID;
    n.created = now;
    st_.devices.push_back(std::move(n));
    d = &st_.devices.back();
    opts_.log("coord: device {} ({}) joined {} at {}", d->id, d->hostname, net.name, d->address);
  }
  bumpLocked(net);
  proto::RegisterResponse resp;
  resp.device_id = d->id;
  resp.machine_token = token;
  resp.address = d->address;
  resp.cidr = net.cidr;
  resp.network = net.name;
  return resp;
}

// ---- the network map ----

proto::Peer Coord::peerLocked(const DeviceRec& d, Time now) const {
  proto::Peer p;
  p.device_id = d.id;
  p.access = d.access;
  if (d.key_expiry && *d.key_expiry <= now) p.access = "expired";
  p.reasons = d.reasons;
  p.no_restart = d.no_restart;
  p.hostname = d.hostname;
  p.user = d.user;
  p.os = d.os;
  p.node_key = d.node_key;
  p.address = d.address;
  p.endpoints = d.endpoints;
  p.last_seen = d.last_seen;
  p.online = onlineLocked(d, now);
  p.home_relay = d.home_relay;
  p.dns_name = d.dns_name;
  for (const auto& r : d.advertise_routes) {
    if (std::find(d.approved_routes.begin(), d.approved_routes.end(), r) != d.approved_routes.end()) {
      p.routes.push_back(r);
    }
  }
  p.exit_node = d.advertise_exit_node && d.exit_approved;
  p.key_expiry = d.key_expiry;
  p.disco_time = d.disco_time;
  p.sealed_disco = d.sealed_disco;
  p.seen_ip = d.seen_ip;
  // An IPv6 mesh address is given only to devices that report IPv6 support. It is derived from the
  // network name and the IPv4 address.
  if (d.ipv6) {
    if (auto a4 = proto::parseIPAddr(d.address)) {
      if (auto a6 = proto::meshAddr6(d.network, *a4)) p.address6 = a6->string();
    }
  }
  p.exit_ipv6 = p.exit_node && d.exit_ipv6;
  return p;
}

// Chooses the packet filter in this order: rules from aclFilterLocked when it returns any, then
// the network's own filter, then a default filter. Approved access grants are appended to the
// first two.
proto::PacketFilter Coord::filterLocked(const NetworkRec& net, const DeviceRec& d) const {
  if (auto f = aclFilterLocked(net, d)) {
    // Approved access requests hold under the administrators' rules too.
    for (auto& g : grantRulesLocked(d, Time::nowUTC())) f->allow.push_back(std::move(g));
    return *f;
  }
  std::vector<std::string> all;
  for (const auto& x : st_.devices) {
    if (x.network == net.name) all.push_back(x.address);
  }
  if (net.filter) {
    proto::PacketFilter f = *net.filter;
    for (auto& rule : f.allow) {
      std::vector<std::string> srcs;
      for (const auto& s : rule.srcs) {
        // A source of "*" expands to the address of every device in the network, this one
        // included, in st_ order. So a rule with srcs ["*"] reaches a device as [a's address, b's
        // address].
        if (s == "*") {
          srcs.insert(srcs.end(), all.begin(), all.end());
        } else {
          srcs.push_back(s);
        }
      }
      rule.srcs = std::move(srcs);
    }
    for (auto& g : grantRulesLocked(d, Time::nowUTC())) f.allow.push_back(std::move(g));
    return f;
  }
  // Every device of the network may reach this one, and what it carries.
  proto::PacketFilter f;
  proto::FilterRule self;
  self.srcs = all;
  self.ports.push_back(proto::PortRange{"", 0, 65535});
  f.allow.push_back(self);
  proto::Peer p = peerLocked(d, Time::nowUTC());
  if (!p.routes.empty() || p.exit_node) {
    proto::FilterRule carried;
    carried.srcs = all;
    carried.ports.push_back(proto::PortRange{"", 0, 65535});
    carried.dsts = p.routes;
    if (p.exit_node) carried.dsts.push_back("internet");
    f.allow.push_back(std::move(carried));
  }
  return f;
}

// Builds the complete map for one device: itself, the other devices of its network, relays,
// ticket, tasks, update and policy settings, filter and DNS. The version comes from the network,
// so a netmap poll can compare it with "since".
proto::NetMap Coord::netmapLocked(const DeviceRec& d) const {
  Time now = Time::nowUTC();
  const NetworkRec* net = nullptr;
  for (const auto& n : st_.networks) {
    if (n.name == d.network) net = &n;
  }
  proto::NetMap m;
  m.version = net ? net->version : 0;
  m.network_name = d.network;
  m.self = peerLocked(d, now);
  for (const auto& x : st_.devices) {
    if (x.network == d.network && x.id != d.id) m.peers.push_back(peerLocked(x, now));
  }
  m.stun = opts_.stun;
  for (const auto& r : opts_.relays) {
    m.relays.push_back(r.addr);
    if (!r.region.empty()) m.relay_regions[r.addr] = r.region;
  }
  if (!m.relays.empty()) m.relay = m.relays.front();
  if (!opts_.ticketSecret.empty()) {
    // Valid for a day from the next full hour, so that it changes hourly.
    int64_t expiry = (now.unix / 3600 + 1) * 3600 + 24 * 3600;
    auto t = relay::makeTicket(opts_.ticketSecret, d.node_key, expiry);
    m.relay_ticket = base::hexEncode(t);
  }
  m.relay_tunnels = opts_.relayTunnels;
  if (!opts_.wazuhManager.empty()) {
    m.wazuh.value = boost::json::parse(base::rec::toJSON(proto::WazuhPolicy{true, 0}));
  }
  // Coordinators set through the control interface replace those from the options.
  m.coordinators = st_.coordinators.empty() ? opts_.coordinators : st_.coordinators;
  m.tasks = d.tasks;
  fillUpdateLocked(d, m);
  if (net) {
    m.scan = net->scan;
    m.backup = net->backup;
    if (!net->patch.value.is_null()) (void)base::rec::fromValue(net->patch.value, m.patch);
    fillPoliciesLocked(*net, m);  // the administrators' settings, where set, win
    m.filter = filterLocked(*net, d);
    proto::DNSConfig dns;
    dns.domain = net->domain;
    dns.records = net->records;
    dns.split = net->split;
    m.dns = std::move(dns);
  }
  return m;
}

// Returns a picture of what changes over time without any request: for each device its id, '+' or
// '-' for online, and 'x' or '.' for an expired key, then the grants picture. The housekeeper
// bumps when it differs.
std::string Coord::visibleLocked(const NetworkRec& net, Time now) const {
  std::string out;
  for (const auto& d : st_.devices) {
    if (d.network != net.name) continue;
    out += d.id;
    out += onlineLocked(d, now) ? '+' : '-';
    out += (d.key_expiry && *d.key_expiry <= now) ? 'x' : '.';
  }
  out += grantsPictureLocked(net, now);
  return out;
}

// Runs every two seconds, or sooner when cv_ is notified, until closing_ is set. A version bump
// for a changed picture is skipped when the stored picture is empty, because touchLocked has
// already bumped. Sign-ins are dropped five minutes after they expire.
void Coord::housekeeping() {
  std::unique_lock lk(mu_);
  while (!closing_) {
    cv_.wait_for(lk, std::chrono::seconds(2));
    if (closing_) break;
    Time now = Time::nowUTC();
    for (auto& n : st_.networks) {
      std::string v = visibleLocked(n, now);
      auto it = visible_.find(n.name);
      if (it != visible_.end() && it->second != v && !it->second.empty()) bumpLocked(n);
      visible_[n.name] = v;
    }
    auto cutoff = Clock::now() - std::chrono::minutes(5);
    for (auto it = logins_.begin(); it != logins_.end();) {
      if (it->second.expires < cutoff) {
        it = logins_.erase(it);
      } else {
        ++it;
      }
    }
    // persist takes mu_ itself, so the lock is released around the call.
    lk.unlock();
    persist();
    lk.lock();
  }
}

// Snapshots st_ under mu_, then writes it under saveMu_ alone, so handlers are not held up by disk
// I/O. snapped_ avoids a second snapshot of the same state, and saved_ stops a slower writer from
// putting an older snapshot over a newer one. A failed write is logged, and saved_ stays behind.
void Coord::persist() {
  if (opts_.statePath.empty()) return;
  std::string text;
  uint64_t seq;
  {
    std::lock_guard lk(mu_);
    if (changes_ == snapped_) return;
    snapped_ = changes_;
    seq = changes_;
    text = base::rec::toJSONIndent(st_);
  }
  std::lock_guard lk(saveMu_);
  if (seq <= saved_) return;
  if (auto st = writeFileAtomic(opts_.statePath, text + "\n"); !st) {
    opts_.log("coord: save state: {}", st.error().message());
    return;
  }
  saved_ = seq;
}

// ---- device API ----

Response Coord::handleRegister(const ServerRequest& r) {
  // Enrolls with an auth key. The key must exist, be unrevoked and unexpired, and point to an
  // existing network. A machine token in the request makes it a re-enrollment of that device.
  auto req = decodeBody<proto::RegisterRequest>(r);
  if (!req) return errorResponse(req.error());
  std::string body;
  {
    std::lock_guard lk(mu_);
    std::string h = sha256Hex(req->auth_key);
    AuthKeyRec* key = nullptr;
    // An empty auth key matches no stored key, so such a request gets "invalid auth key".
    for (auto& k : st_.auth_keys) {
      if (!req->auth_key.empty() && constantTimeEqual(k.hash, h)) key = &k;
    }
    if (!key || key->revoked) return errorResponse(401, "invalid auth key");
    if (key->expires && *key->expires <= Time::nowUTC()) return errorResponse(401, "auth key expired");
    NetworkRec* net = networkLocked(key->network);
    if (!net) return errorResponse(401, "invalid auth key");
    std::string prev = req->machine_token.empty() ? "" : sha256Hex(req->machine_token);
    // A used one-off key is accepted again only when the request's machine token, current or old,
    // belongs to a device that this key enrolled.
    if (key->used && !key->reusable) {
      // A one-off key may enroll its own device again, nothing else.
      bool own = false;
      for (const auto& d : st_.devices) {
        if (d.auth_key_id != key->id || prev.empty()) continue;
        own = d.token_hash == prev ||
              std::find(d.old_token_hashes.begin(), d.old_token_hashes.end(), prev) != d.old_token_hashes.end();
        if (own) break;
      }
      if (!own) return errorResponse(401, "auth key was already used");
    }
    auto resp = registerLocked(*net, req->hostname, req->os, req->node_key, prev, "", key->id);
    if (!resp) return errorResponse(resp.error());
    key->used = true;
    body = base::rec::toJSON(*resp);
  }
  persist();
  return jsonResponse(std::move(body));
}

// Long poll for the map. It answers at once when "since" differs from the network version, and
// otherwise holds for up to pollHold or until a bump. "since" defaults to 0 and must be decimal
// digits.
Response Coord::handleNetmap(const ServerRequest& r) {
  uint64_t since = 0;
  std::string s = r.queryValue("since");
  if (!s.empty()) {
    if (s.size() > 20 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return errorResponse(400, "since: want a version number");
    }
    since = std::stoull(s);
  }
  std::string body;
  {
    std::unique_lock lk(mu_);
    auto d = authLocked(r);
    if (!d) return errorResponse(d.error());
    touchLocked(**d, r);
    std::string id = (*d)->id, network = (*d)->network;
    std::string tok = bearerHash(r);
    // The device is looked up again by id after the wait, because mu_ is released while waiting
    // and other requests may add or remove devices or rotate its token in the meantime.
    auto valid = [&]() -> DeviceRec* {
      DeviceRec* x = deviceLocked(id);
      if (!x || x->token_hash.empty()) return nullptr;
      return x->token_hash == tok || rotatedTokenLocked(*x, tok, Time::nowUTC()) ? x : nullptr;
    };
    // Answer at once when the device's version is not the current one
    // (older, or from before a restart without state); else hold.
    cv_.wait_for(lk, opts_.pollHold, [&] {
      if (closing_ || !valid()) return true;
      NetworkRec* n = networkLocked(network);
      return !n || n->version != since;
    });
    DeviceRec* x = valid();
    // A device that still exists but no longer accepts this token is reported as revoked;
    // otherwise as removed.
    if (!x) return errorResponse(401, deviceLocked(id) ? "machine token revoked" : "device removed");
    touchLocked(*x, r);
    body = base::rec::toJSON(netmapLocked(*x));
  }
  persist();
  return jsonResponse(std::move(body));
}

Response Coord::handleEndpoints(const ServerRequest& r) {
  auto req = decodeBody<proto::EndpointsRequest>(r);
  if (!req) return errorResponse(req.error());
  if (req->endpoints.size() > kMaxList || req->advertise_routes.size() > kMaxList) {
    return errorResponse(400, "too many endpoints or routes");
  }
  for (const auto& e : req->endpoints) {
    if (!proto::parseIPPort(e)) return errorResponse(400, fmt::format("endpoint {}: want ip:port", base::quote(e)));
  }
  std::vector<std::string> routes;
  for (const auto& rt : req->advertise_routes) {
    auto p = proto::parseIPPrefix(rt);
    if (!p) return errorResponse(400, p.error().message());
    routes.push_back(p->masked().string());
  }
  if (req->home_relay.size() > kMaxText || req->nat.size() > kMaxText) return errorResponse(400, "text too long");
  {
    std::lock_guard lk(mu_);
    auto d = authLocked(r);
    if (!d) return errorResponse(d.error());
    DeviceRec& dev = **d;
    touchLocked(dev, r);
    Time now = Time::nowUTC();
    proto::Peer before = peerLocked(dev, now);
    dev.endpoints = req->endpoints;
    dev.home_relay = req->home_relay;
    dev.advertise_routes = routes;
    dev.advertise_exit_node = req->advertise_exit_node;
    dev.disco_time = req->disco_time;
    dev.sealed_disco = req->sealed_disco;
    dev.nat = req->nat;
    dev.ipv6 = req->ipv6;
    dev.exit_ipv6 = req->exit_ipv6;
    proto::Peer after = peerLocked(dev, now);
    // Only a change in what peers see bumps the version. An advertised route not yet approved
    // leaves the peer view unchanged but is still saved.
    if (before != after) {
      bumpLocked(dev.network);
    } else {
      changes_++;  // pending advertisements are worth keeping too
    }
  }
  persist();
  return jsonResponse("{}");
}

// Gives a device a new node key and a new machine token. The node key must not belong to another
// device of its network. The old token stays valid for the grace time, and the new one goes back
// in the answer.
Response Coord::handleRotateKey(const ServerRequest& r) {
  auto req = decodeBody<proto::RotateKeyRequest>(r);
  if (!req) return errorResponse(req.error());
  if (req->node_key.isZero()) return errorResponse(400, "node_key is missing");
  std::string body;
  {
    std::lock_guard lk(mu_);
    auto d = authLocked(r);
    if (!d) return errorResponse(d.error());
    DeviceRec& dev = **d;
    for (const auto& x : st_.devices) {
      if (x.network == dev.network && x.id != dev.id && x.node_key == req->node_key) {
        return errorResponse(409, "this node key belongs to another device");
      }
    }
    touchLocked(dev, r);
    std::string token = "mt-" + randomHex(32);
    // The token this request came with stays good for a while (see
    // rotated_token_hash). A device that asks again with the token of the
    // last rotation (it never got the answer) gets a fresh one; the one it
    // never got is dropped.
    std::string used = bearerHash(r);
    // Normally the token used is the current one, and it becomes the rotated token. If the device
    // retries with the rotated token because it never got the last answer, the rotated token
    // stays, and the unseen token only goes into old_token_hashes.
    if (used != dev.rotated_token_hash) dev.rotated_token_hash = dev.token_hash;
    dev.rotated_until.reset();
    dev.old_token_hashes.push_back(dev.token_hash);
    dev.token_hash = sha256Hex(token);
    dev.node_key = req->node_key;
    bumpLocked(dev.network);
    opts_.log("coord: device {} ({}) has a new key {}", dev.id, dev.hostname, dev.node_key.shortString());
    body = base::rec::toJSON(proto::RotateKeyResponse{token});
  }
  persist();
  return jsonResponse(std::move(body));
}

// Accepts a status report for a task. The id is the percent-decoded path after /api/v1/tasks/ and
// must not contain '/'.
Response Coord::handleTaskReport(const ServerRequest& r) {
  std::string_view rest = std::string_view(r.path).substr(std::string_view("/api/v1/tasks/").size());
  auto id = percentDecode(rest);
  if (!id || id->empty() || rest.find('/') != std::string_view::npos) return errorResponse(404, "no such task");
  auto req = decodeBody<TaskReportIn>(r);
  if (!req) return errorResponse(req.error());
  if (req->state != "running" && req->state != "done" && req->state != "failed") {
    return errorResponse(400, fmt::format("state {}: want running, done or failed", base::quote(req->state)));
  }
  {
    std::lock_guard lk(mu_);
    auto d = authLocked(r);
    if (!d) return errorResponse(d.error());
    DeviceRec& dev = **d;
    touchLocked(dev, r);
    auto it = std::find_if(dev.tasks.begin(), dev.tasks.end(), [&](const base::rec::Raw& t) { return taskID(t) == *id; });
    // A task counts as known while it is pending, or when it already has a report. So "running"
    // can be followed by "done" after the first report has removed the task.
    bool known = it != dev.tasks.end() ||
                 std::any_of(dev.reports.begin(), dev.reports.end(), [&](const TaskReportRec& x) { return x.task_id == *id; });
    if (!known) return errorResponse(404, "no such task");
    if (it != dev.tasks.end()) dev.tasks.erase(it);
    TaskReportRec rep;
    rep.task_id = *id;
    rep.state = req->state;
    // The stored detail is capped at 4096 characters, and the log line at 200.
    rep.detail = req->detail.substr(0, 4096);
    rep.time = Time::nowUTC();
    dev.reports.push_back(std::move(rep));
    if (dev.reports.size() > kMaxReports) dev.reports.erase(dev.reports.begin());
    opts_.log("coord: task {} on {}: {}{}{}", *id, dev.id, req->state, req->detail.empty() ? "" : ": ",
              req->detail.substr(0, 200));
    changes_++;
  }
  persist();
  return jsonResponse("{}");
}

// ---- sign-in ----

Response Coord::handleLoginStart(const ServerRequest& r, const std::string& baseURL) {
  // Starts a browser sign-in. purpose "device" needs a node key and ends in a registration;
  // "files" and "cli" end in an API token. The network must exist.
  auto req = decodeBody<proto::LoginStartRequest>(r);
  if (!req) return errorResponse(req.error());
  if (req->purpose != "device" && req->purpose != "files" && req->purpose != "cli") {
    return errorResponse(400, fmt::format("purpose {}: want device, files or cli", base::quote(req->purpose)));
  }
  if (req->purpose == "device" && req->node_key.isZero()) return errorResponse(400, "node_key is missing");
  if (req->hostname.size() > kMaxText || req->os.size() > kMaxText) return errorResponse(400, "hostname or os too long");
  proto::LoginStartResponse resp;
  {
    std::lock_guard lk(mu_);
    if (!networkLocked(req->network)) {
      return errorResponse(404, fmt::format("no network or organization {}", base::quote(req->network)));
    }
    Login l;
    do {
      l.id = randomHex(12);
    } while (logins_.count(l.id));
    // The poll secret is returned once and kept only as a hash; handleLoginPoll checks it.
    std::string secret = randomHex(32);
    l.secretHash = sha256Hex(secret);
    l.network = req->network;
    l.purpose = req->purpose;
    l.nodeKey = req->node_key;
    l.hostname = req->hostname;
    l.os = req->os;
    if (!req->machine_token.empty()) l.tokenHash = sha256Hex(req->machine_token);
    l.url = baseURL + "/login/" + l.id;
    l.expires = Clock::now() + opts_.loginLifetime;
    resp.login_id = l.id;
    resp.url = l.url;
    resp.poll_secret = secret;
    resp.expires_in = opts_.loginLifetime.count();
    opts_.log("coord: sign-in {} ({} for {}) waits at {}", l.id, l.purpose, l.network, l.url);
    logins_[l.id] = std::move(l);
  }
  return jsonResponse(base::rec::toJSON(resp));
}

// Reports a sign-in's state to whoever holds the poll secret. A pending sign-in past its expiry
// turns into an error here. Results appear only in the "done" state.
Response Coord::handleLoginPoll(const ServerRequest& r) {
  auto req = decodeBody<proto::LoginPollRequest>(r);
  if (!req) return errorResponse(req.error());
  std::lock_guard lk(mu_);
  auto it = logins_.find(req->login_id);
  if (it == logins_.end()) return errorResponse(404, "no such sign-in");
  Login& l = it->second;
  if (!constantTimeEqual(l.secretHash, sha256Hex(req->poll_secret))) return errorResponse(403, "wrong poll secret");
  proto::LoginPollResponse resp;
  if (l.status == "pending" && Clock::now() >= l.expires) {
    l.status = "error";
    l.error = "sign-in expired";
  }
  resp.status = l.status;
  resp.error = l.error;
  if (l.status == "done") {
    resp.user = l.user;
    resp.role = l.role;
    resp.register_ = l.reg;
    resp.api_token = l.apiToken;
  }
  return jsonResponse(base::rec::toJSON(resp));
}

// Finishes a sign-in as the given user. For a device it re-enrolls or enrolls it through
// registerLocked, with the user and any machine token from the start request. For other purposes
// it creates an API token stored by hash. Failures put the error into the Login instead of
// returning it.
void Coord::completeLoginLocked(Login& l, const std::string& user, const std::string& role) {
  l.user = user;
  l.role = role;
  if (l.purpose == "device") {
    NetworkRec* net = networkLocked(l.network);
    if (!net) {
      l.status = "error";
      l.error = fmt::format("network {} no longer exists", base::quote(l.network));
      return;
    }
    auto reg = registerLocked(*net, l.hostname, l.os, l.nodeKey, l.tokenHash, user, "");
    if (!reg) {
      l.status = "error";
      l.error = reg.error().message();
      return;
    }
    l.reg = *reg;
  } else {
    l.apiToken = "mva-" + randomHex(32);
    ApiTokenRec t;
    t.hash = sha256Hex(l.apiToken);
    t.purpose = l.purpose;
    t.network = l.network;
    t.user = user;
    t.role = role;
    t.created = Time::nowUTC();
    st_.api_tokens.push_back(std::move(t));
    changes_++;
  }
  l.status = "done";
  opts_.log("coord: sign-in {} completed as {}", l.id, user);
}

Response Coord::handleLoginPage(const ServerRequest& r) {
  // Only /login/<id> is served: the segments must be exactly "login" and the id.
  std::vector<std::string> seg = pathSegments(r.path);
  if (seg.size() != 2) return htmlResponse(404, "<p>No such sign-in.</p>\n");
  const std::string& id = seg[1];
  std::string page;
  {
    std::lock_guard lk(mu_);
    auto it = logins_.find(id);
    if (it == logins_.end()) return htmlResponse(404, "<p>No such sign-in.</p>\n");
    Login& l = it->second;
    // A sign-in stays open only while it is pending and unexpired. GET shows the form, and POST
    // completes the sign-in with the form's user name and the role "member".
    bool open = l.status == "pending" && Clock::now() < l.expires;
    if (r.method == "POST") {
      if (!open) return htmlResponse(409, "<p>This sign-in is no longer waiting.</p>\n");
      std::string user(base::trimSpace(http::queryValue(r.body, "user")));
      if (user.empty() || user.size() > 64) {
        return htmlResponse(400, "<p>Give a user name of 1 to 64 characters.</p>\n");
      }
      completeLoginLocked(l, user, "member");
      page = l.status == "done" ? "<p>Signed in as " + htmlEscape(user) + ". You can close this page.</p>\n"
                                : "<p>Sign-in failed: " + htmlEscape(l.error) + "</p>\n";
    } else if (r.method == "GET") {
      if (!open) return htmlResponse(409, "<p>This sign-in is no longer waiting.</p>\n");
      std::string what = l.purpose == "device" ? "the device " + htmlEscape(l.hostname) : htmlEscape(l.purpose) + " access";
      page = "<!doctype html>\n<title>Sign in</title>\n<h1>Sign in to " + htmlEscape(l.network) + "</h1>\n<p>For " +
             what + ".</p>\n<form method=\"post\" action=\"/login/" + htmlEscape(l.id) +
             "\">\n<label>User name <input name=\"user\" autofocus></label>\n<button type=\"submit\">Sign in</button>\n"
             "</form>\n";
    } else {
      return Response::text(405, "Method Not Allowed\n");
    }
  }
  persist();
  return htmlResponse(200, page);
}

}  // namespace merivane::coord
