/*
 * Talks to the coordination server. It reduces failed answers to error messages and chooses the
 * base URL: a failover choice first, then the enrolled URL, then the configured one. It sends
 * authenticated requests and rotates through the stored cluster URLs when the current server is
 * unreachable. Enrollment keeps an existing token, or signs in for an organisation, or registers
 * with an auth key, and then stores the result. Endpoint reports go through the same request path
 * and are logged rather than returned when they fail.
 */
#include "agent/coord.h"

#include <algorithm>
#include <utility>

#include <boost/json.hpp>

#include "agent/agent.h"
#include "agent/login.h"
#include "base/text.h"
#include "http/client.h"
#include "proto/endpoints.h"
#include "service/version.h"

namespace merivane::agent {

// For example, status 403 with "denied" gives "HTTP 403: denied", with 403 also attached as the
// error's status.
base::Error httpError(int code, std::string_view msg) {
  return base::Error(fmt::format("HTTP {}: {}", code, msg)).withHttpStatus(code);
}

// Returns the first member whose key equals "error" in any letter case. Text that is not JSON, a
// value that is not an object, or a member that is not a string or is empty all give nullopt.
std::optional<std::string> jsonErrorMember(std::string_view body) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(body, ec);
  if (ec || !v.is_object()) return std::nullopt;
  // Keys match without regard to letter case, as in every record we read.
  for (const auto& kv : v.as_object()) {
    if (!base::equalFold(kv.key(), "error")) continue;
    if (!kv.value().is_string() || kv.value().as_string().empty()) return std::nullopt;
    return std::string(kv.value().as_string());
  }
  return std::nullopt;
}

// The body is cut to kErrorBodyLimit first, and a cut JSON body fails to parse and falls back to
// the trimmed text. For example, {"error":"busy"} gives "busy", while " busy\n" also gives "busy".
std::string errorAnswerMessage(std::string_view body) {
  body = body.substr(0, std::min(body.size(), kErrorBodyLimit));
  if (auto m = jsonErrorMember(body)) return *m;
  return std::string(base::trimSpace(body));
}

std::string trimTrailingSlashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

// Takes the platform text before its first slash, or all of it when there is none, so "a/b" gives
// "a".
std::string deviceOS() {
  std::string_view p = service::platform();
  return std::string(p.substr(0, p.find('/')));
}

// Uses its own client with a 60-second timeout instead of http_. Any status below 300 returns the
// body. Otherwise the error is the body's JSON error member, or "HTTP <status>", with the status
// attached either way.
base::Result<std::string> postJSONText(const base::Context& ctx, const std::string& url,
                                       const std::string& body) {
  http::ClientOptions opts;
  opts.timeout = std::chrono::seconds(60);
  http::Client client(opts);
  http::Request req;
  req.method = "POST";
  req.url = url;
  req.header.set("Content-Type", "application/json");
  req.body = body;
  auto resp = client.send(req, ctx);
  if (!resp) return std::unexpected(resp.error());
  if (resp->status < 300) return std::move(resp->body);
  std::string_view head(resp->body);
  head = head.substr(0, std::min(head.size(), kErrorBodyLimit));
  if (auto m = jsonErrorMember(head)) return base::fail(base::Error(*m).withHttpStatus(resp->status));
  return base::fail(base::Error(fmt::format("HTTP {}", resp->status)).withHttpStatus(resp->status));
}

// ---- Agent: the request function and the choice of server

std::string Agent::coordBase() const {
  {
    std::lock_guard lk(coordMu_);
    if (!curCoord_.empty()) return curCoord_;
  }
  auto [stored, token] = store_.read([](const nodeState& st) {
    return std::pair(st.coordURL, st.machineToken);
  });
  if (!stored.empty() && !token.empty()) return trimTrailingSlashes(stored);
  return trimTrailingSlashes(cfg_.CoordURL);
}

// The body gets a JSON content type only when one is given, and the Authorization header is set
// only for a non-empty token. answer may be null and is written only on success.
base::Status Agent::callText(const base::Context& ctx, std::string_view method, std::string_view path,
                             std::string_view token, const std::optional<std::string>& body,
                             std::string* answer) {
  http::Request req;
  req.method = std::string(method);
  req.url = coordBase() + std::string(path);
  if (body) {
    req.body = *body;
    req.header.set("Content-Type", "application/json");
  }
  if (!token.empty()) req.header.set("Authorization", "Bearer " + std::string(token));
  req.header.set(kVersionHeader, std::string(service::kVersion));
  req.header.set(kPlatformHeader, std::string(service::platform()));
  auto resp = http_->send(req, ctx);
  if (!resp) return std::unexpected(resp.error());
  if (resp->status >= 300) return base::fail(httpError(resp->status, errorAnswerMessage(resp->body)));
  if (answer) *answer = std::move(resp->body);
  return {};
}

// Moves to the URL after the current one in the stored cluster list, wrapping around: with [a, b,
// c] and b current, it picks c, and with c current, it picks a. When the current URL is not in the
// list, the first one is picked. The function returns false with fewer than two URLs or when the
// pick equals the current URL. The choice is also stored, so coordBase keeps it after a restart
// while a token exists.
bool Agent::failover() {
  // stateMu, then coordMu, then stateMu again: never two at once.
  std::vector<std::string> urls = store_.read([](const nodeState& st) { return st.clusterURLs; });
  std::string cur = coordBase();
  if (urls.size() <= 1) return false;
  std::string next = urls.front();
  for (size_t i = 0; i < urls.size(); ++i) {
    if (trimTrailingSlashes(urls[i]) == cur) next = urls[(i + 1) % urls.size()];
  }
  next = trimTrailingSlashes(next);
  if (next == cur) return false;
  logf_("agent: coordination server {} is unreachable; switching to {}", cur, next);
  {
    std::lock_guard lk(coordMu_);
    curCoord_ = next;
  }
  store_.update([&](nodeState& st) { st.coordURL = next; });
  return true;
}

// ---- Enrollment

void Agent::setReenrollToken(std::string tok) {
  std::lock_guard lk(reenrollMu_);
  reenrollToken_ = std::move(tok);
}

// The user is stored only for the sign-in path, and the token is also handed to the store so later
// requests carry it.
void Agent::setEnrollment(const std::string& coord, const proto::RegisterResponse& reg,
                          const std::string* user) {
  store_.update([&](nodeState& st) {
    st.coordURL = coord;
    st.machineToken = reg.machine_token;
    st.deviceID = reg.device_id;
    st.address = reg.address;
    st.cidr = reg.cidr;
    st.network = reg.network;
    if (user) st.user = *user;
  });
  store_.setToken(reg.machine_token);
}

base::Status Agent::enroll(const base::Context& ctx) {
  const std::string coord = trimTrailingSlashes(cfg_.CoordURL);
  struct Stored {
    std::string token, coordURL;
    std::vector<std::string> cluster;
  };
  Stored s = store_.read([](const nodeState& st) {
    return Stored{st.machineToken, st.coordURL, st.clusterURLs};
  });

  // A device that already has a token never registers again. If the configured URL is neither the
  // stored URL nor a cluster member, only the stored URL is replaced.
  if (!s.token.empty()) {
    bool inCluster = std::any_of(s.cluster.begin(), s.cluster.end(), [&](const std::string& u) {
      return trimTrailingSlashes(u) == coord;
    });
    if (s.coordURL != coord && !inCluster) {
      logf_("agent: server address changed from {} to {}; keeping this device's identity", s.coordURL,
            coord);
      store_.update([&](nodeState& st) { st.coordURL = coord; });
    }
    return {};
  }

  // An organisation with no auth key means single sign-on. The sign-in must return a registration,
  // or the device stays unenrolled.
  if (cfg_.AuthKey.empty() && !cfg_.Org.empty()) {
    proto::LoginStartRequest req;
    req.network = cfg_.Org;
    req.purpose = "device";
    req.node_key = store_.publicKey();
    req.hostname = cfg_.Hostname;
    req.os = deviceOS();
    auto res = Login(ctx, coord, cfg_.OpenBrowser, logf_, req);
    if (!res) return std::unexpected(res.error());
    if (!res->register_) {
      return base::fail("the sign-in finished without enrolling this device (the server sent no registration)");
    }
    setEnrollment(coord, *res->register_, &res->user);
    return {};
  }

  if (cfg_.AuthKey.empty()) {
    return base::fail("this device is not enrolled yet: pass --org (single sign-on) or --authkey");
  }

  proto::RegisterRequest req;
  req.auth_key = cfg_.AuthKey;
  req.hostname = cfg_.Hostname;
  req.os = deviceOS();
  req.node_key = store_.publicKey();
  {
    // Sent once, with this registration.
    std::lock_guard lk(reenrollMu_);
    // exchange empties the held token, so a retried registration does not send it again.
    req.machine_token = std::exchange(reenrollToken_, std::string());
  }
  proto::RegisterResponse reg;
  // The empty token means the request is sent without an Authorization header.
  if (auto st = call(ctx, "POST", proto::kRegisterPath, "", req, &reg); !st) {
    return base::wrapErr("register", st.error());
  }
  setEnrollment(coord, reg, nullptr);
  return {};
}

// The key is loaded or created first, because every enrollment path sends the public key.
base::Result<Enrollment> Agent::Enroll(const base::Context& ctx) {
  if (auto st = store_.loadOrCreateKey(); !st) return std::unexpected(st.error());
  if (auto st = enroll(ctx); !st) return std::unexpected(st.error());
  return store_.read([](const nodeState& st) { return Enrollment{st.address, st.network}; });
}

// ---- Endpoint reports

void Agent::reportEndpoints(const base::Context& ctx, const std::vector<std::string>& endpoints) {
  // An empty list sends no request.
  if (endpoints.empty()) return;
  proto::EndpointsRequest req;
  req.endpoints = endpoints;
  req.home_relay = homeRelay();
  req.nat = natClass();
  req.advertise_routes = advertisedRoutes();
  req.advertise_exit_node = cfg_.AdvertiseExitNode;
  req.disco_time = true;
  req.sealed_disco = true;
  req.ipv6 = hasIPv6Address();
  // IPv6 exit support is claimed only while the device advertises itself as an exit node.
  req.exit_ipv6 = cfg_.AdvertiseExitNode && exitCarriesIPv6();
  auto st = call(ctx, "POST", proto::kEndpointsPath, store_.token(), req);
  // Failures are only logged, never returned, and are not logged at all once the context is done.
  if (!st && !ctx.done()) logf_("agent: report endpoints: {}", st.error());
}

}  // namespace merivane::agent
