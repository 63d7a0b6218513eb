// Routes and exit nodes in the agent: the wiring between each network map,
// the user's choices, the route state of the routes package, the forwarder
// and the binding of the agent's own sockets.
#include "agent/routing.h"

#include <boost/json.hpp>

#include "agent/agent.h"
#include "agent/filter.h"
#include "base/text.h"
#include "http/client.h"
#include "magicsock/conn.h"
#include "platform/netif.h"
#include "routes/osroutes.h"

namespace merivane::agent {

namespace {

// A snapshot shared between the publishers and the dial hook. Readers copy the pointer under the
// lock, and the binding itself is const, so it is replaced rather than changed.
std::mutex bindingMu;
std::shared_ptr<const boundIface> binding;

}  // namespace

std::shared_ptr<const boundIface> publishedBinding() {
  std::lock_guard l(bindingMu);
  return binding;
}

void publishBinding(std::shared_ptr<const boundIface> b) {
  std::lock_guard l(bindingMu);
  binding = std::move(b);
}

forwardingStatus forwardingFor(const proto::Peer& self, bool advertising, bool pumping) {
  forwardingStatus st;
  std::string desc;
  for (const auto& r : self.routes) {
    auto p = proto::parseIPPrefix(r);
    if (!p) continue;
    st.routes.push_back(*p);
    desc += ", " + r;
  }
  st.exit = self.exit_node;
  if (st.exit) desc += ", the internet (exit node)";
  // Removes the leading ", " that each part was prefixed with.
  if (desc.size() >= 2) desc.erase(0, 2);
  bool on = !st.routes.empty() || st.exit;
  if (!on) {
    if (advertising) st.text = "offering to forward; waiting for an administrator to approve it (console: the device's page)";
  } else if (!pumping) {
    st.text = "this device may forward " + desc +
              " but wasn't started to do so (add --advertise-routes / --advertise-exit-node)";
  } else {
    st.on = true;
    st.text = "forwarding for other devices: " + desc;
  }
  return st;
}

exitNodeReply exitNodeRequest(std::string_view header, std::string_view body, bool userspace,
                              const std::function<std::optional<std::string>(const std::string&)>& setNode,
                              const std::function<void(bool)>& setKill) {
  // Requests whose header is not "1" are refused before the body is parsed.
  if (header != "1") return {403, "forbidden"};
  boost::system::error_code ec;
  auto v = boost::json::parse(body, ec);
  if (ec || !v.is_object()) return {400, "bad request"};
  const auto& o = v.as_object();
  std::optional<std::string> node;
  std::optional<bool> kill;
  for (const auto& kv : o) {
    // Keys match without regard to case, and unknown keys are ignored. A null value leaves that
    // setting unchanged, and for a repeated key the last value wins.
    std::string key = base::toLower(std::string(kv.key()));
    if (key == "node") {
      if (kv.value().is_null()) continue;
      if (!kv.value().is_string()) return {400, "bad request"};
      node = std::string(kv.value().as_string());
    } else if (key == "kill_switch") {
      if (kv.value().is_null()) continue;
      if (!kv.value().is_bool()) return {400, "bad request"};
      kill = kv.value().as_bool();
    }
  }
  // This check comes before anything is applied, so a refused request changes neither setting.
  if (kill && userspace) {
    return {400, "the kill switch doesn't apply in userspace mode (internet traffic doesn't go through Merivane there)"};
  }
  if (node) {
    // A bad node returns before the kill switch is touched.
    if (auto err = setNode(*node)) return {400, *err};
  }
  if (kill) setKill(*kill);
  return {};
}

// ---- Agent

std::vector<std::string> Agent::advertisedRoutes() const {
  std::lock_guard lk(ctlMu_);
  return advertised_;
}

bool Agent::exitCarriesIPv6() const {
  if (cfg_.ExitIPv6ForTests) return true;
  // A public resolver's address; connecting a UDP socket sends nothing.
  auto local = platform::localAddrTowards("2001:4860:4860::8888", 53);
  if (!local) return false;
  auto ip = proto::parseIPAddr(*local);
  return ip && ip->is6() && isInternet(*ip);
}

std::string Agent::exitChoice() const {
  // A stored choice overrides the configured exit node, even when the stored choice is empty; the
  // Chosen flag tells "cleared" apart from "never set".
  return store_.read([&](const nodeState& s) { return s.exitNodeChosen ? s.exitNode : cfg_.ExitNode; });
}

bool Agent::killSwitch() const {
  return store_.read([&](const nodeState& s) { return s.killSwitchChosen ? s.killSwitch : cfg_.KillSwitch; });
}

std::shared_ptr<routeRun> Agent::routeRunNow() {
  std::lock_guard lk(mu_);
  return routes_;
}

base::Status Agent::SetExitNode(const std::string& raw) {
  std::string name(base::trimSpace(raw));
  auto nm = currentNetmap();
  // An empty name clears the choice without a lookup, and without a map any name is stored
  // unchecked.
  if (!name.empty() && nm) {
    const proto::Peer* match = nullptr;
    std::string domain = routes::mapDomain(*nm);
    for (const auto& p : nm->peers) {
      if (routes::matchPeer(name, domain, p)) match = &p;
    }
    if (!match) return base::failf("no device {} in your network", base::quote(name));
    if (!match->exit_node) {
      return base::failf("{} isn't an exit node (it must offer it and an administrator must approve it)", name);
    }
  }
  store_.update([&](nodeState& s) {
    s.exitNode = name;
    s.exitNodeChosen = true;
  });
  // The choice is stored first, so apply reads it through exitChoice.
  if (nm) apply(life_, *nm);
  return {};
}

void Agent::SetKillSwitch(bool on) {
  store_.update([&](nodeState& s) {
    s.killSwitch = on;
    s.killSwitchChosen = true;
  });
  if (auto nm = currentNetmap()) apply(life_, *nm);
}

std::pair<int, std::string> Agent::exitNodeHandler(std::string_view header, std::string_view body) {
  auto rr = routeRunNow();
  // Without a route run or route state the agent counts as userspace, where a kill switch setting
  // is refused.
  bool userspace = !rr || !rr->state;
  auto r = exitNodeRequest(
      header, body, userspace,
      [&](const std::string& n) -> std::optional<std::string> {
        if (auto s = SetExitNode(n); !s) return s.error().message();
        return std::nullopt;
      },
      [&](bool on) { SetKillSwitch(on); });
  return {r.status, r.text};
}

void Agent::applyRouting(const proto::NetMap& nm, const std::optional<proto::Peer>& exitPeer) {
  auto rr = routeRunNow();
  if (!rr) return;
  applyForwarding(*rr, nm.self);
  // Forwarding is updated even without route state; only the route plan needs that state.
  if (!rr->state) return;
  auto local = routes::localNets(rr->tunName);
  auto w = routes::plan(nm, local, rr->has6, rr->mesh6, exitChoice(), killSwitch(), exitPeer);
  rr->state->apply(w);
}

void Agent::applyForwarding(routeRun& rr, const proto::Peer& self) {
  if (!rr.ftun) return;
  // Advertising only changes the text shown while nothing is approved.
  bool advertising = !advertisedRoutes().empty() || cfg_.AdvertiseExitNode;
  auto st = forwardingFor(self, advertising, rr.ftun->pumping());
  std::unique_lock l(rr.mu);
  if (st.on) {
    // The forwarder is created once per route run; later calls only change its routes and exit
    // flag.
    if (!rr.fwd) {
      routes::ForwarderOptions o;
      o.logf = logf_;
      // A weak pointer, so the forwarder's output does not keep the TUN alive; packets are dropped
      // once the TUN is gone.
      std::weak_ptr<filteredTUN> w = rr.ftun;
      o.out = [w](std::span<const uint8_t> p) {
        if (auto t = w.lock()) t->inject(p);
      };
      o.exitPrivateOK = cfg_.ExitNodeAllowPrivate;
      o.local = [tun = rr.tunName] { return routes::localNets(tun); };
      if (cfg_.ForwardDial) o.dial = cfg_.ForwardDial;
      o.isInternet = isInternet;
      o.upper6 = [](std::span<const uint8_t> p) {
        auto u = ip6Upper(p);
        return u.ok ? static_cast<int>(u.next) : -1;
      };
      auto f = routes::Forwarder::create(std::move(o));
      if (!f) {
        // Creation failed: the lock is released before logging, and fwdLog is left as it was.
        l.unlock();
        logf_("routes: {}", f.error());
        return;
      }
      rr.fwd = *f;
      rr.port = std::make_shared<forwarderPort>(rr.fwd);
    }
    rr.fwd->set(st.routes, st.exit);
    rr.ftun->setForwarder(rr.port);
  } else if (rr.fwd) {
    rr.fwd->set({}, false);
    rr.ftun->setForwarder(nullptr);
  }
  // Logs only when the text changes. An empty text is recorded but not logged.
  bool changed = st.text != rr.fwdLog;
  rr.fwdLog = st.text;
  l.unlock();
  if (changed && !st.text.empty()) logf_("routes: {}", st.text);
}

void Agent::applyDeviceRoutes(const proto::NetMap& nm) {
  if (!cfg_.Device || !cfg_.OnDeviceRoutes) return;
  auto rr = routeRunNow();
  if (!rr) return;
  auto list = routes::deviceRoutes(nm, rr->mesh4, rr->mesh6, rr->has6, !exitChoice().empty());
  std::vector<std::string> texts;
  for (const auto& p : list) texts.push_back(p.string());
  {
    std::lock_guard l(rr->mu);
    // An unchanged route list does not call the app again.
    if (texts == rr->devRoutes) return;
    rr->devRoutes = texts;
  }
  std::string shown = "[";
  for (size_t i = 0; i < texts.size(); ++i) shown += (i ? " " : "") + texts[i];
  shown += "]";
  logf_("routes: the device should route {}: asking the app to set it up again", shown);
  // The callback gets its own copy of the list and runs on a detached thread, so this call does
  // not wait for it.
  std::thread([cb = cfg_.OnDeviceRoutes, texts] { cb(texts); }).detach();
}

bool Agent::bindAgentSockets(routeRun& rr) {
  auto def = platform::defaultInterface(rr.tunName);
  if (!def) {
    logf_("routes: can't use an exit node: {}", def.error());
    return false;
  }
  auto nets = routes::localNets(rr.tunName);
  std::string key = routes::netsKey(nets);
  {
    std::lock_guard l(rr.mu);
    // If the index, name and local networks match the current binding, there is nothing to redo.
    if (rr.bound && rr.bound->index == def->index && rr.bound->name == def->name && rr.bound->nets == key) return true;
  }
  boundIface b;
  b.index = def->index;
  b.name = def->name;
  b.nets = key;
  std::weak_ptr<routes::State> st = rr.state;
  // Mesh addresses, loopback, local networks and any prefix the route state currently wants are
  // not bound to the physical interface. The state is held weakly, so this check does not keep it
  // alive.
  b.skip = [mesh4 = rr.mesh4, mesh6 = rr.mesh6, nets, st](const proto::IPAddr& a) {
    if (mesh4.contains(a) || (mesh6 && mesh6->contains(a)) || a.isLoopback()) return true;
    for (const auto& n : nets) {
      if (n.contains(a)) return true;
    }
    if (auto s = st.lock()) {
      for (const auto& p : s->want()) {
        if (p.contains(a)) return true;
      }
    }
    return false;
  };
  if (auto c = magicConn()) {
    auto protect = cfg_.Protect;
    int idx = b.index;
    std::string name = b.name;
    // The mesh connection's sockets are bound to the physical interface too. If that fails,
    // nothing is published or recorded, and the exit node is reported unusable.
    auto s = c->SetSocketOption([protect, idx, name](int fd) -> base::Status {
      if (protect) {
        if (auto p = protect(fd); !p) return p;
      }
      return platform::bindSocketToInterface(fd, idx, name, false);
    });
    if (!s) {
      logf_("routes: can't use an exit node: keeping the mesh on {}: {}", b.name, s.error());
      return false;
    }
  }
  // The binding is published before idle HTTP connections are closed, so new dials pick it up.
  publishBinding(std::make_shared<const boundIface>(b));
  http_->closeIdle();
  bool first;
  {
    std::lock_guard l(rr.mu);
    // Only the first successful binding of this route run is logged.
    first = !rr.boundLogged;
    rr.boundLogged = true;
    rr.bound = b;
  }
  if (first) logf_("routes: Merivane's own connections stay on {}", b.name);
  return true;
}

void Agent::unbindAgentSockets(routeRun& rr) {
  {
    std::lock_guard l(rr.mu);
    // Nothing is bound, so sockets and HTTP connections are left alone.
    if (!rr.bound) return;
    rr.bound.reset();
  }
  publishBinding(nullptr);
  if (auto c = magicConn()) {
    auto protect = cfg_.Protect;
    (void)c->SetSocketOption([protect](int fd) -> base::Status {
      if (protect) {
        if (auto p = protect(fd); !p) return p;
      }
      return platform::bindSocketToInterface(fd, 0, "", false);
    });
  }
  http_->closeIdle();
}

// The hook on every socket the agent's HTTP clients dial: the host
// application's protect function, then the binding to the physical
// interface while an exit node is in use.
void installDialControl(std::function<base::Status(int)> protect) {
  http::setDialControl([protect](int fd, const std::string& ip) -> base::Status {
    if (protect) {
      if (auto s = protect(fd); !s) return s;
    }
    auto b = publishedBinding();
    // With no binding published, the socket dials as usual after protect.
    if (!b) return {};
    auto a = proto::parseIPAddr(ip);
    if (a && b->skip && b->skip(*a)) return {};
    // The last argument tells the platform call whether the destination is IPv6.
    return platform::bindSocketToInterface(fd, b->index, b->name, a && a->is6());
  });
}

void removeDialControl() {
  publishBinding(nullptr);
  // The binding is cleared as well, so no stale binding is left for a hook installed later.
  http::setDialControl(nullptr);
}

}  // namespace merivane::agent
