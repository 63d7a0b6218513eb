/*
 * Serves the agent's local HTTP API. statusServer sends every request from its http::Server to
 * dispatch, which applies the Host, Origin and header rules before looking up a route; listen
 * works out which Host values name the server from the address actually bound. The agent builds
 * one server, adds all its routes, then listens and publishes the bound address under ctlMu_ until
 * its context ends. Backup and scan requests are handed to the policy loop through requests_, and
 * the route waits for that loop's answer.
 */
#include "agent/statusapi.h"

#include <chrono>

#include "agent/agent.h"
#include "base/record.h"
#include "base/text.h"

namespace merivane::agent {

namespace {

// An empty host or an any-address host means the server listens on every interface.
bool unspecified(std::string_view host) { return host == "0.0.0.0" || host == "[::]" || host.empty(); }

}  // namespace

// Appends the line feed that every plain answer ends with.
http::Response textAnswer(int status, std::string_view text) {
  return http::Response::text(status, std::string(text) + "\n");
}

http::Response jsonAnswer(int status, std::string body) {
  body.push_back('\n');
  http::Response r = http::Response::text(status, std::move(body));
  r.header.set("Content-Type", "application/json");
  return r;
}

// ---- statusServer

statusServer::statusServer(std::string addr, base::Logf logf)
    : configured_(std::move(addr)), logf_(logf), srv_([&] {
        // Built in an immediately run lambda so srv_ gets its options in the initializer list; it
        // reads the parameter logf.
        http::ServerOptions o;
        o.maxBodyBytes = kLocalAPIMaxBody;
        o.log = logf;
        return o;
      }()) {
  // One handler takes every request, so routing and the 404 and 405 answers all come from
  // dispatch.
  srv_.handle("", "/", [this](const http::ServerRequest& r) { return dispatch(r); });
}

// Stops in the destructor body, before any member is destroyed, because the server's handler calls
// back into this object.
statusServer::~statusServer() { srv_.stop(); }

// Routes are only appended; when two share method and path, dispatch keeps the later one.
void statusServer::handle(std::string method, std::string path, bool header, Handler h) {
  routes_.push_back(Route{std::move(method), std::move(path), header, std::move(h)});
}

base::Status statusServer::listen() {
  if (auto st = srv_.listen(configured_); !st) return st;
  std::string bound = srv_.addr();
  hosts_ = {bound};
  // A client leaves out port 80 when it names the API.
  if (srv_.port() == 80) hosts_.push_back(bound.substr(0, bound.rfind(':')));
  // host is everything before the last colon, so a bracketed IPv6 address keeps its brackets.
  size_t colon = configured_.rfind(':');
  std::string host = configured_.substr(0, colon);
  if (!unspecified(host)) {
    // A configured port of 0 is skipped, since the real port differs and only the bound address
    // names the server.
    if (configured_.substr(colon + 1) != "0") hosts_.push_back(configured_);
  } else {
    // Listening everywhere: the loopback addresses name it too.
    std::string port = std::to_string(srv_.port());
    hosts_.push_back("127.0.0.1:" + port);
    hosts_.push_back("[::1]:" + port);
  }
  return {};
}

std::string statusServer::addr() const { return srv_.addr(); }

void statusServer::stop() { srv_.stop(); }

// An exact match that ignores case, so "localhost:port", or an address without its port, is
// refused unless it is listed.
bool statusServer::hostAllowed(std::string_view host) const {
  for (const auto& h : hosts_) {
    if (base::equalFold(h, host)) return true;
  }
  return false;
}

http::Response statusServer::dispatch(const http::ServerRequest& r) const {
  // Checked before any route lookup, so a foreign Host gets 403 even on an unknown path; an Origin
  // header of any value, "null" included, is refused.
  if (!hostAllowed(r.header.get("Host")) || r.header.has("Origin")) return textAnswer(403, "forbidden");
  const Route* route = nullptr;
  bool known = false;
  for (const auto& rt : routes_) {
    if (rt.path != r.path) continue;
    known = true;
    // The loop keeps scanning after a match; known records that the path exists under some method,
    // which turns a miss into 405 instead of 404.
    if (rt.method == r.method) route = &rt;
  }
  if (!route) return known ? textAnswer(405, "Method Not Allowed") : textAnswer(404, "404 page not found");
  // The header is checked only after the method matched, so a wrong method gets 405 even with the
  // header, and only the exact value "1" passes.
  if (route->header && r.header.get(kLocalAPIHeader) != "1") return textAnswer(403, "forbidden");
  return route->h(r);
}

// ---- The agent's routes

base::Result<std::shared_ptr<statusServer>> Agent::listenStatus(const base::Context& run) {
  // Routes go in first, before listen.
  auto srv = std::make_shared<statusServer>(cfg_.StatusAddr, logf_);
  addStatusRoutes(*srv, run);
  if (auto st = srv->listen(); !st) return std::unexpected(st.error());
  // statusAddr_ is set only after a successful listen, under ctlMu_ because statusAddr() reads it
  // from other threads.
  std::lock_guard lk(ctlMu_);
  statusAddr_ = srv->addr();
  return srv;
}

void Agent::serveStatus(const base::Context& ctx, std::shared_ptr<statusServer> srv) {
  // Blocks until ctx ends; clearing the address afterwards makes statusAddr() report empty once
  // the server is down.
  ctx.wait();
  srv->stop();
  std::lock_guard lk(ctlMu_);
  statusAddr_.clear();
}

std::string Agent::statusAddr() const {
  std::lock_guard lk(ctlMu_);
  return statusAddr_;
}

void Agent::addStatusRoutes(statusServer& s, const base::Context& run) {
  // Reading status needs no header.
  s.handle("GET", "/status", false,
           [this](const http::ServerRequest&) { return jsonAnswer(200, base::rec::toJSON(Status())); });

  // Backups and scans on request: handed to the policy loop, which runs one
  // piece of work at a time.
  auto handOver = [this, run](requestKind kind) {
    // A null request means the policy loop didn't take it within kRequestHandOver.
    std::shared_ptr<workRequest> req = requests_.offer(kind, kRequestHandOver);
    if (!req) return textAnswer(503, "busy");
    std::optional<base::Status> res = req->wait(run);
    if (!res) return textAnswer(503, "busy");  // the agent stopped first
    if (!*res) return textAnswer(500, res->error().message());
    // A success answers "ok" without a line feed, unlike the textAnswer replies.
    return http::Response::text(200, "ok");
  };
  // Each route holds its own copy of handOver, which carries this and a copy of run.
  s.handle("POST", "/backup/run", true,
           [handOver](const http::ServerRequest&) { return handOver(requestKind::backup); });
  s.handle("POST", "/scan/run", true, [handOver](const http::ServerRequest&) { return handOver(requestKind::scan); });
  addBackupRoutes(s, run);

  s.handle("POST", "/login", true, [this, run](const http::ServerRequest&) {
    auto url = StartLogin(run);
    // A failed login start answers 502 with the error's message.
    if (!url) return textAnswer(502, url.error().message());
    boost::json::object o;
    o["url"] = *url;
    return jsonAnswer(200, boost::json::serialize(o));
  });

  s.handle("POST", "/exit-node", true, [this](const http::ServerRequest& r) {
    auto [status, text] = exitNodeHandler(r.header.get(kLocalAPIHeader), r.body);
    // A 200 carries the handler's text unchanged; any other status gets the trailing line feed.
    if (status == 200) return http::Response::text(200, text);
    return textAnswer(status, text);
  });

  patchAPI(s, run);
  userAppsAPI(s, run);
  addAccessRoutes(s, run);
}

}  // namespace merivane::agent
