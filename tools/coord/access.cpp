// Access requests: devices ask for temporary access to another device of
// their network; the control interface approves or denies them. An approval
// is a rule in the target's access filter that lets the asking device in on
// the requested ports until its time is up; the map changes again when it
// ends, so the rule goes away by itself.
#include <algorithm>
#include <charconv>

#include "base/text.h"
#include "coord/coord.h"
#include "coord/internal.h"

namespace merivane::coord {

using base::Time;
using http::Response;
using http::ServerRequest;

namespace {

// What devices may ask for: 15 minutes to 7 days, 1 hour when they leave it
// to the server.
constexpr int64_t kMinMinutes = 15;
// 7 days = 10080 minutes.
constexpr int64_t kMaxMinutes = 7 * 24 * 60;
constexpr int64_t kDefaultMinutes = 60;
constexpr size_t kMaxReason = 500;
// Counts only requests still "pending" from the asking device.
constexpr size_t kMaxPending = 32;  // per device

// Body of approve or deny. Every field is optional, because an empty body is accepted.
struct DecisionIn {
  std::string decided_by;
  std::string note;
  int64_t minutes = 0;  // approve: replaces the requested length
  // When greater than zero it takes precedence over minutes when the grant's end is computed.
  int64_t seconds = 0;  // approve: a grant this many seconds long (tests)
  static constexpr std::string_view kName = "Decision";
  static constexpr auto fields() {
    using namespace base::rec;
    return std::make_tuple(field("decided_by", &DecisionIn::decided_by), field("note", &DecisionIn::note),
                           field("minutes", &DecisionIn::minutes), field("seconds", &DecisionIn::seconds));
  }
};

// The whole text must be a decimal number of at most 65535: "22" gives 22; "", "22x", "-1" and
// "70000" give nothing.
std::optional<uint16_t> portNumber(std::string_view s) {
  unsigned v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size() || v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

}  // namespace

// Takes an optional case-insensitive tcp/udp prefix, then "*", N or N-M. "TCP:22" gives tcp 22–22,
// "8000-8100" gives any protocol 8000–8100, "udp:*" gives udp 0–65535. "100-50" and "tcp: 22" are
// refused, because space is trimmed only around the whole text.
base::Result<proto::PortRange> parsePortSpec(std::string_view text) {
  std::string_view s = base::trimSpace(text);
  auto bad = [&] {
    return base::fail(httpErr(400, fmt::format("ports {}: use something like tcp:22, 8000-8100, udp:53 or *",
                                               base::quote(text))));
  };
  proto::PortRange r;
  if (auto colon = s.find(':'); colon != std::string_view::npos) {
    r.proto = base::toLower(s.substr(0, colon));
    if (r.proto != "tcp" && r.proto != "udp") return bad();
    s = s.substr(colon + 1);
  }
  if (s == "*") {
    r.first = 0;
    r.last = 65535;
    return r;
  }
  auto dash = s.find('-');
  auto first = portNumber(s.substr(0, dash));
  auto last = dash == std::string_view::npos ? first : portNumber(s.substr(dash + 1));
  if (!first || !last || *first > *last) return bad();
  r.first = *first;
  r.last = *last;
  return r;
}

void Coord::addAccessRoutes(http::Server& s) {
  s.handle("POST", "/api/v1/access-requests", [this](const ServerRequest& r) { return handleAccessRequest(r); });
  s.handle("GET", "/api/v1/access-requests", [this](const ServerRequest& r) { return handleAccessList(r); });
}

// Checks everything in the body before taking mu_. Then, under the lock, it authenticates the
// device, resolves the target and enforces the pending limit. persist runs after the lock is
// released, on a body serialised inside it.
Response Coord::handleAccessRequest(const ServerRequest& r) {
  auto in = decodeBody<proto::AccessRequestIn>(r);
  if (!in) return errorResponse(in.error());
  std::string reason(base::trimSpace(in->reason));
  if (reason.empty()) return errorResponse(400, "say why you need access (--reason)");
  if (reason.size() > kMaxReason) return errorResponse(400, "the reason is too long");
  if (in->ports.size() > 16) return errorResponse(400, "too many port ranges");
  for (const auto& p : in->ports) {
    if (auto pr = parsePortSpec(p); !pr) return errorResponse(pr.error());
  }
  // 0 means the default of 60 minutes; other values must be 15 to 10080.
  int64_t minutes = in->minutes == 0 ? kDefaultMinutes : in->minutes;
  if (minutes < kMinMinutes || minutes > kMaxMinutes) {
    return errorResponse(400, "ask for 15m to 7d of access");
  }
  std::string body;
  {
    std::lock_guard lk(mu_);
    auto d = authLocked(r);
    if (!d) return errorResponse(d.error());
    DeviceRec& dev = **d;
    touchLocked(dev, r);
    // By address, host name, or DNS name (its label, or the label and the
    // network's domain).
    std::string to(base::trimSpace(in->to));
    // The label is the part before the first dot, lower-cased: "Web.corp" gives "web". Whatever
    // follows the dot is not compared. An empty name matches no device and gets 404.
    std::string label = base::toLower(to.substr(0, to.find('.')));
    const DeviceRec* target = nullptr;
    // The first match in st_.devices order wins.
    for (const auto& x : st_.devices) {
      if (x.network != dev.network || to.empty()) continue;
      if (x.address == to || base::equalFold(x.hostname, to) || x.dns_name == label) {
        target = &x;
        break;
      }
    }
    if (!target) return errorResponse(404, fmt::format("no device {} in this network", base::quote(to)));
    if (target->id == dev.id) return errorResponse(400, "that is this device itself");
    size_t pending = std::count_if(st_.access_requests.begin(), st_.access_requests.end(),
                                   [&](const proto::AccessRequest& a) {
                                     return a.device_id == dev.id && a.state == "pending";
                                   });
    if (pending >= kMaxPending) return errorResponse(429, "too many requests are waiting for an answer");
    proto::AccessRequest a;
    a.id = "ar-" + randomHex(5);
    a.network = dev.network;
    a.device_id = dev.id;
    a.device = dev.hostname;
    a.user = dev.user;
    a.target_id = target->id;
    a.target = target->hostname;
    a.ports = in->ports;
    a.minutes = minutes;
    a.reason = reason;
    a.created = Time::nowUTC();
    a.state = "pending";
    opts_.log("coord: device {} ({}) asks for access to {} ({})", dev.id, dev.hostname, target->id, target->hostname);
    body = base::rec::toJSON(a);
    st_.access_requests.push_back(std::move(a));
    changes_++;
  }
  persist();
  return jsonResponse(std::move(body), 201);
}

// Lists the caller's own requests in every state, in stored order.
Response Coord::handleAccessList(const ServerRequest& r) {
  std::vector<proto::AccessRequest> mine;
  {
    std::lock_guard lk(mu_);
    auto d = authLocked(r);
    if (!d) return errorResponse(d.error());
    for (const auto& a : st_.access_requests) {
      if (a.device_id == (*d)->id) mine.push_back(a);
    }
  }
  return jsonResponse(base::rec::toJSON(mine));
}

// Builds one rule per approved grant for this target whose end is still after now. Grants of
// devices no longer known are skipped. Port specs that fail to parse are dropped; if none remain,
// the rule allows all ports of any protocol.
std::vector<proto::FilterRule> Coord::grantRulesLocked(const DeviceRec& target, Time now) const {
  std::vector<proto::FilterRule> out;
  for (const auto& a : st_.access_requests) {
    if (a.state != "approved" || a.target_id != target.id || !a.until || *a.until <= now) continue;
    const DeviceRec* from = nullptr;
    for (const auto& d : st_.devices) {
      if (d.id == a.device_id) from = &d;
    }
    if (!from) continue;
    proto::FilterRule rule;
    rule.srcs.push_back(from->address);
    for (const auto& p : a.ports) {
      if (auto pr = parsePortSpec(p)) rule.ports.push_back(*pr);
    }
    if (rule.ports.empty()) rule.ports.push_back(proto::PortRange{"", 0, 65535});
    out.push_back(std::move(rule));
  }
  return out;
}

// Appends each approved grant's ID followed by '+' while it is running or '-' once its end has
// passed. The string changes when any grant expires, even though no request was touched.
std::string Coord::grantsPictureLocked(const NetworkRec& net, Time now) const {
  std::string out;
  for (const auto& a : st_.access_requests) {
    if (a.network != net.name || a.state != "approved" || !a.until) continue;
    out += a.id;
    out += *a.until > now ? '+' : '-';
  }
  return out;
}

// Handles control paths under access-requests and returns nullopt for any other path. GET lists
// requests, filtered by the network query parameter when one is given; POST
// access-requests/{id}/approve or /deny decides one request.
std::optional<Response> Coord::accessControlLocked(const ServerRequest& r, const std::vector<std::string>& seg,
                                                   Time now) {
  if (seg.empty() || seg[0] != "access-requests") return std::nullopt;
  if (r.method == "GET" && seg.size() == 1) {
    std::string net = r.queryValue("network");
    std::vector<proto::AccessRequest> list;
    for (const auto& a : st_.access_requests) {
      if (net.empty() || a.network == net) list.push_back(a);
    }
    return jsonResponse(base::rec::toJSON(list));
  }
  if (r.method != "POST" || seg.size() != 3 || (seg[2] != "approve" && seg[2] != "deny")) {
    return errorResponse(404, "no such control endpoint");
  }
  auto it = std::find_if(st_.access_requests.begin(), st_.access_requests.end(),
                         [&](const proto::AccessRequest& a) { return a.id == seg[1]; });
  if (it == st_.access_requests.end()) return errorResponse(404, fmt::format("no access request {}", base::quote(seg[1])));
  proto::AccessRequest& a = *it;
  // A request can be decided only once; a second decision gets 409.
  if (a.state != "pending") return errorResponse(409, fmt::format("this request was {} already", a.state));
  DecisionIn in;
  if (!r.body.empty()) {
    auto d = decodeBody<DecisionIn>(r);
    if (!d) return errorResponse(d.error());
    in = std::move(*d);
  }
  // minutes may be 0 to 10080, where 0 keeps the requested length; seconds has no upper bound
  // here.
  if (in.minutes < 0 || in.seconds < 0 || in.minutes > kMaxMinutes) {
    return errorResponse(400, "minutes: 0 to 7 days; seconds: not negative");
  }
  a.decided_by = in.decided_by.empty() ? "admin" : in.decided_by;
  a.decided_at = now;
  a.note = in.note;
  if (seg[2] == "deny") {
    a.state = "denied";
    opts_.log("coord: access request {} denied", a.id);
  } else {
    if (in.minutes > 0) a.minutes = in.minutes;
    a.state = "approved";
    a.rule_id = "grant-" + a.id;
    // A 60-minute request approved at 12:00 with no overrides ends at 13:00; with seconds 30 it
    // ends at 12:00:30.
    a.until = in.seconds > 0 ? now.add(std::chrono::seconds(in.seconds)) : now.add(std::chrono::minutes(a.minutes));
    opts_.log("coord: access request {} approved until {}", a.id, base::formatRFC3339(*a.until));
    // Only an approval is followed by bumpLocked; a denial adds no rule.
    bumpLocked(a.network);
  }
  changes_++;
  return jsonResponse(base::rec::toJSON(a));
}

}  // namespace merivane::coord
