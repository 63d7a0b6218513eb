// The run loop: start-up in its fixed order, the network-map long poll with
// its back-off and failover, and apply, which hands each map to every part
// that depends on it.
#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "agent/agent.h"
#include "agent/coord.h"
#include "agent/adapter.h"
#include "agent/filter.h"
#include "agent/forward.h"
#include "agent/names.h"
#include "agent/netmap.h"
#include "agent/routing.h"
#include "agent/tunwrap.h"
#include "agent/tunnel.h"
#include "base/text.h"
#include "magicsock/conn.h"
#include "magicsock/infra.h"
#include "netstack/tun.h"
#include "platform/command.h"
#include "platform/udpconn.h"
#include "proto/mesh.h"
#include "routes/osroutes.h"
#include "routes/routes.h"
#include "service/version.h"
#include "updater/updater.h"
#include "wg/device.h"

namespace merivane::agent {

namespace {

using namespace std::chrono_literals;

constexpr int kMTU = 1280;

// Threads of one run: joined when the run ends (after its context ended).
class runLoops {
 public:
  ~runLoops() { join(); }
  template <class F>
  void spawn(F&& fn) {
    threads_.emplace_back(std::forward<F>(fn));
  }
  void join() {
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    threads_.clear();
  }

 private:
  std::vector<std::thread> threads_;
};

std::string joinTexts(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

}  // namespace

std::optional<proto::NetMap> Agent::currentNetmap() {
  std::lock_guard lk(mu_);
  return netmap_;
}

std::string Agent::controlErr() const {
  std::lock_guard lk(ctlMu_);
  return controlErr_;
}

void Agent::setControlErr(std::string text) {
  std::lock_guard lk(ctlMu_);
  controlErr_ = std::move(text);
}

std::shared_ptr<magicsock::Conn> Agent::magicConn() const {
  std::lock_guard lk(ctlMu_);
  return bind_;
}

bool Agent::hasIPv6Address() const {
  std::lock_guard lk(ctlMu_);
  return addr6_.has_value();
}

std::string Agent::homeRelay() const {
  auto c = magicConn();
  return c ? c->HomeRelay() : std::string();
}

std::string Agent::natClass() const {
  auto c = magicConn();
  return c ? c->NATType() : std::string();
}

void Agent::kickEndpoints() {
  {
    std::lock_guard lk(repMu_);
    repKick_ = true;
  }
  repCv_.notify_one();
}

// Reports the socket's endpoints each time it is kicked; kicks that arrive
// while a report is under way collapse into one more report.
void Agent::endpointReporter(const base::Context& ctx) {
  uint64_t id = ctx.onDone([this] { kickEndpoints(); });
  for (;;) {
    {
      std::unique_lock lk(repMu_);
      repCv_.wait(lk, [&] { return repKick_ || ctx.done(); });
      repKick_ = false;
    }
    if (ctx.done()) break;
    if (auto c = magicConn()) reportEndpoints(ctx, c->Endpoints());
  }
  ctx.removeOnDone(id);
}

base::Status Agent::runSteps(const base::Context& run) {
  runLoops loops;
  // Whatever way the run ends, its loops end with it: the context is ended
  // before the threads are joined (the destructor order does the rest).
  struct EndLoops {
    base::Context run;
    runLoops& loops;
    ~EndLoops() {
      run.cancel();
      loops.join();
    }
  } endLoops{run, loops};

  markStartupResult();
  if (auto st = store_.loadOrCreateKey(); !st) return st;
  // The hook on the agent's own dialled sockets: the host application's
  // protect function, and the physical interface while an exit node is in
  // use (adapter mode). Removed when the run ends.
  const bool adapterMode = !cfg_.Userspace && !cfg_.Device;
  struct DialHook {
    bool on;
    ~DialHook() {
      if (on) removeDialControl();
    }
  } dialHook{cfg_.Protect || adapterMode};
  if (dialHook.on) installDialControl(cfg_.Protect);
  if (auto st = enroll(run); !st) return st;

  nodeState st = store_.stateSnapshot();
  logf_("agent: this device is {} ({}) in network {}", st.address, cfg_.Hostname, st.network);

  auto prefix = proto::parseIPPrefix(st.cidr);
  if (!prefix) return base::fail(base::Error::wrap("bad cidr from server", prefix.error()));
  if (!prefix->addr().is4()) {
    return base::fail(base::Error::wrap("bad cidr from server", base::Error(st.cidr + " is not an IPv4 prefix")));
  }
  auto addr = proto::parseIPAddr(st.address);
  if (!addr || !addr->is4()) {
    return base::failf("bad address from server: {}", base::quote(st.address));
  }
  std::optional<proto::IPPrefix> prefix6 = proto::meshPrefix6(st.network);
  std::optional<proto::IPAddr> addr6;
  if (!cfg_.NoIPv6) addr6 = proto::meshAddr6(st.network, *addr);
  {
    std::lock_guard lk(mu_);
    networkName_ = st.network;
  }
  auto advertised = routes::normalizeRoutes(cfg_.AdvertiseRoutes, prefix->masked(), prefix6);
  if (!advertised) return base::fail(advertised.error());
  {
    std::lock_guard lk(ctlMu_);
    advertised_ = *advertised;
  }
  const bool advertising = !advertised->empty() || cfg_.AdvertiseExitNode;
  auto rr = std::make_shared<routeRun>();
  rr->mesh4 = prefix->masked();
  rr->mesh6 = prefix6;

  // The socket layer under the engine.
  magicsock::Options mo;
  mo.Self = store_.publicKey();
  mo.Private = store_.privateKey();
  mo.Logf = logf_;
  mo.ForceRelay = cfg_.ForceRelay;
  mo.NoRelay = cfg_.NoRelay;
  mo.BindIP = cfg_.BindIP;
  mo.PinRelay = cfg_.PinRelay;
  mo.TunnelAlways = cfg_.RelayOverHTTPS;
  mo.DropUDPForTests = cfg_.DropUDPForTests;
  mo.OnEndpoints = [this](const std::vector<std::string>&) { kickEndpoints(); };
  mo.OnHomeRelay = [this](const std::string&) { kickEndpoints(); };
  mo.Tunnel = [this](const base::Context& c, const std::string& relay) { return dialRelayTunnel(c, relay); };
  auto bind = std::make_shared<magicsock::Conn>(std::move(mo));
  bind->SkipLocalPrefixes({prefix->masked()});
  // The host app's protect hook goes on every socket the magic socket opens
  // (before the engine opens it).
  if (cfg_.Protect) (void)bind->SetSocketOption(cfg_.Protect);
  {
    std::lock_guard lk(ctlMu_);
    bind_ = bind;
  }
  struct DropBind {
    Agent* a;
    ~DropBind() {
      std::lock_guard lk(a->ctlMu_);
      a->bind_.reset();
    }
  } dropBind{this};
  loops.spawn([this, run] { endpointReporter(run); });

  // The name service; it stops after the engine (declared before it).
  const proto::IPAddr resolverIP = proto::resolverAddr(*prefix);
  auto names = std::make_shared<nameService>();
  {
    dns::Options o;
    o.addr = resolverIP;
    o.forwardTimeout = 2s;
    o.maxInflight = dns::kMaxInflight;
    o.upstream = upstreamServers(cfg_.UpstreamDNS, resolverIP);
    o.logf = logf_;
    if (cfg_.Protect) {
      o.dial = [protect = cfg_.Protect](std::string_view, const std::string& address, std::chrono::milliseconds) {
        return platform::UdpConn::dial(address, protect);
      };
    }
    names->resolver = std::make_shared<dns::Resolver>(std::move(o));
  }
  {
    std::lock_guard lk(mu_);
    names_ = names;
  }
  struct CloseNames {
    Agent* a;
    std::shared_ptr<nameService> ns;
    ~CloseNames() {
      {
        // The system's settings go first (TUN mode), under dnsMu, so that
        // the settings loop cannot apply them again.
        std::lock_guard lk(ns->dnsMu);
        if (ns->os) ns->os->close();
        ns->os.reset();
      }
      ns->resolver->close();
      std::lock_guard lk(a->mu_);
      a->names_.reset();
    }
  } closeNames{this, names};

  // The tunnel device.
  std::shared_ptr<wg::TunDevice> tun;
  std::shared_ptr<netstack::Stack> tnet;  // userspace mode
  if (cfg_.Device && !cfg_.Userspace) {
    DeviceConfig dc;
    dc.Address = addr->string() + "/" + std::to_string(prefix->bits());
    if (addr6) dc.Address6 = addr6->string() + "/64";
    dc.Routes.push_back(prefix->masked().string());
    if (prefix6 && addr6) dc.Routes.push_back(prefix6->string());
    for (const auto& r : cfg_.DeviceRoutes) dc.Routes.push_back(r);
    std::sort(dc.Routes.begin(), dc.Routes.end());
    dc.Routes.erase(std::unique(dc.Routes.begin(), dc.Routes.end()), dc.Routes.end());
    dc.Resolver = proto::resolverAddr(*prefix).string();
    dc.MTU = kMTU;
    auto d = cfg_.Device(dc);
    if (!d) return base::fail(base::Error::wrap("network device", d.error()));
    tun = *d;
    logf_("agent: using the device the app set up ({})", dc.Address);
  } else if (cfg_.Userspace) {
    std::vector<proto::IPAddr> local{*addr};
    if (addr6) local.push_back(*addr6);
    auto d = netstack::createTUN(local, {proto::resolverAddr(*prefix)}, kMTU);
    if (!d) return base::fail(base::Error::wrap("netstack", d.error()));
    tun = d->tun;
    tnet = d->net;
  } else {
    auto d = createTUN(cfg_.TUNName);
    if (!d) return std::unexpected(d.error());
    tun = *d;
    auto runner = platform::systemRunner();
    if (auto s = configureInterface(*runner, cfg_.TUNName, *addr, *prefix); !s) {
      tun->close();
      return base::fail(base::Error::wrap(fmt::format("configure {}", cfg_.TUNName), s.error()));
    }
    logf_("agent: adapter {} up with {}/{}", cfg_.TUNName, addr->string(), prefix->bits());
    if (addr6 && prefix6) {
      if (auto s = configureInterface6(*runner, cfg_.TUNName, *addr6, *prefix6); !s) {
        logf_("agent: no IPv6 mesh address ({}): IPv4 only", s.error());
        addr6.reset();
      } else {
        logf_("agent: adapter {} has {}", cfg_.TUNName, addr6->string());
      }
    }
    names->os = dns::systemOSConfig(runner, cfg_.TUNName, resolverIP, prefix->masked(), logf_);
    names->tunMode = true;
    loops.spawn([this, run, names] { dnsLoop(run, names); });

    // The route state; with an exit node chosen and the kill switch on, the
    // internet is blocked from the start until the exit node is confirmed.
    rr->tunName = cfg_.TUNName;
    std::weak_ptr<routeRun> weak = rr;
    routes::SocketBinding sb;
    sb.bind = [this, weak] {
      auto r = weak.lock();
      return r && bindAgentSockets(*r);
    };
    sb.unbind = [this, weak] {
      if (auto r = weak.lock()) unbindAgentSockets(*r);
    };
    rr->state = std::make_shared<routes::State>(logf_, routes::systemRoutes(runner, cfg_.TUNName), std::move(sb));
    if (std::string choice = exitChoice(); !choice.empty() && killSwitch()) rr->state->startBlocking(choice);
    loops.spawn([run, state = rr->state] { state->loop(run); });
  }

  // The access filter and the filtered device between the OS and the engine.
  proto::IPAddr self6 = addr6.value_or(proto::IPAddr());
  auto filter = std::make_shared<packetFilter>(logf_, *addr, prefix6, self6);
  auto ftun = std::make_shared<filteredTUN>(tun, filter, tunResolver(names->resolver), *addr, self6);
  names->resolver->setSelf(*addr, addr6.has_value());
  names->resolver->setDeliver([w = std::weak_ptr<filteredTUN>(ftun)](std::span<const uint8_t> p) {
    if (auto f = w.lock()) f->toOS(p);
  });
  {
    std::lock_guard lk(mu_);
    filter_ = filter;
    ftun_ = ftun;
  }
  {
    std::lock_guard lk(ctlMu_);
    addr6_ = addr6;
  }
  rr->has6 = addr6.has_value();
  rr->ftun = ftun;
  {
    std::lock_guard lk(mu_);
    routes_ = rr;
  }
  // The forwarder, once made, is closed after the engine (declared first).
  struct CloseForwarder {
    Agent* a;
    std::shared_ptr<routeRun> rr;
    ~CloseForwarder() {
      std::shared_ptr<routes::Forwarder> f;
      {
        std::lock_guard l(rr->mu);
        f = rr->fwd;
      }
      if (f) f->close();
      std::lock_guard lk(a->mu_);
      a->routes_.reset();
    }
  } closeForwarder{this, rr};
  if (!tnet) {
    if (auto s = names->resolver->startTCP(run, kMTU); !s) logf_("names: DNS over TCP is off: {}", s.error());
  }
  // Forwarding for other devices: the forwarder's packets join the
  // engine's read path.
  if (advertising) ftun->startPump();
  // Flows idle for too long go, once a minute.
  loops.spawn([run, filter] {
    while (!run.waitFor(60s)) filter->expire();
  });

  // The engine over the filtered device and the socket layer; from here on
  // the engine owns the device.
  wg::DeviceOptions wo;
  wo.logf = logf_;
  // The engine puts "wg: " in front of its lines itself.
  wo.verbosef = cfg_.Verbose ? logf_ : base::Logf::discard();
  auto dev = std::make_shared<wg::Device>(ftun, bind, wo);
  struct CloseEngine {
    std::shared_ptr<wg::Device> dev;
    ~CloseEngine() { dev->close(); }
  } closeEngine{dev};
  // The routes this run added go before the adapter does.
  struct ClearRoutes {
    std::shared_ptr<routes::State> state;
    ~ClearRoutes() {
      if (state) state->close();
    }
  } clearRoutes{rr->state};
  auto priv = store_.privateKey();
  if (auto s = dev->ipcSet(fmt::format("private_key={}\nlisten_port={}\n", privateKeyHex(priv), cfg_.ListenPort));
      !s) {
    return base::fail(base::Error::wrap("wireguard config", s.error()));
  }
  if (auto s = dev->up(); !s) return base::fail(base::Error::wrap("wireguard up", s.error()));
  {
    std::lock_guard lk(mu_);
    dev_ = dev;
  }
  struct DropDev {
    Agent* a;
    ~DropDev() {
      std::lock_guard lk(a->mu_);
      a->dev_.reset();
    }
  } dropDev{this};

  // Userspace mode: publish and reach services through the stack.
  if (tnet) {
    forwardConfig fc;
    fc.expose = cfg_.Expose;
    fc.forward = cfg_.Forward;
    fc.addr4 = *addr;
    if (addr6) fc.addr6 = *addr6;
    fc.lookup = [names](const std::string& name) { return names->resolver->lookup(name); };
    if (auto s = startForwards(run, tnet, fc, logf_); !s) return s;
  }

  // The local status API.
  if (!cfg_.StatusAddr.empty()) {
    if (auto api = listenStatus(run); !api) {
      logf_("agent: status API on {}: {}", cfg_.StatusAddr, api.error());
    } else {
      loops.spawn([this, run, srv = *api] { serveStatus(run, srv); });
    }
  }

  kickEndpoints();

  if (!cfg_.DisablePolicies) loops.spawn([this, run] { policyLoop(run); });
  if (!cfg_.NoTasks) loops.spawn([this, run] { taskLoop(run); });
  loops.spawn([this, run] { keyLoop(run); });

  auto res = pollLoop(run);
  std::lock_guard lk(mu_);
  if (exit_) return base::fail(exit_->toError());
  return res;
}

base::Status Agent::pollLoop(const base::Context& ctx) {
  uint64_t since = 0;
  auto backoff = std::chrono::nanoseconds(1s);
  int failures = 0;
  for (;;) {
    if (ctx.done()) return {};
    proto::NetMap nm;
    auto st = call(ctx, "GET", fmt::format("/api/v1/netmap?since={}", since), store_.token(), nullptr, &nm);
    if (st) {
      setControlErr("");
      since = nm.version;
      apply(ctx, nm);
      backoff = 1s;
      failures = 0;
      continue;
    }
    if (ctx.done()) return {};
    const base::Error& err = st.error();
    if (err.httpStatus() == 401) {
      if (cfg_.AuthKey.empty()) {
        return base::fail(
            "the coordination server no longer accepts this device (it was removed, or its user was "
            "deactivated); sign in again with --org or --authkey");
      }
      logf_("agent: machine token rejected, re-enrolling with the auth key");
      std::string old = store_.read([](const nodeState& s) { return s.address; });
      setReenrollToken(store_.token());
      store_.update([](nodeState& s) { s.machineToken.clear(); });
      store_.setToken("");
      if (auto e = enroll(ctx); !e) return e;
      std::string now = store_.read([](const nodeState& s) { return s.address; });
      if (now == old) continue;
      return base::failf("re-enrolled with a new address {} (was {}); restart the agent", now, old);
    }
    logf_("agent: netmap: {} (retrying in {})", err, base::formatDuration(backoff));
    setControlErr(err.message());
    ++failures;
    if (failures >= 3 && failover()) {
      since = 0;
      backoff = 1s;
      failures = 0;
      continue;
    }
    if (ctx.waitFor(backoff)) return {};
    if (backoff < 30s) backoff *= 2;
  }
}

void Agent::apply(const base::Context& ctx, const proto::NetMap& nm) {
  (void)ctx;
  std::lock_guard applying(applyMu_);
  auto bind = magicConn();
  std::shared_ptr<wg::Device> dev;
  std::string network;
  {
    std::lock_guard lk(mu_);
    dev = dev_;
    network = networkName_;
  }
  proto::Key self = store_.publicKey();

  // Names first; the system's settings follow in the settings loop.
  std::shared_ptr<nameService> names;
  {
    std::lock_guard lk(mu_);
    names = names_;
  }
  if (names) {
    auto u = names->resolver->update(nm);
    if (u.changed && names->tunMode) {
      std::vector<std::string> split;
      for (const auto& s : u.tables->split) split.push_back(s.domain);
      {
        std::lock_guard lk(mu_);
        names->want = {u.domain, std::move(split), u.tables};
      }
      names->kick();
    }
  }

  // Relays and the STUN server.
  RelayInfra infra = relayInfra(nm);
  if (bind) bind->SetInfra(infra.stun, infra.relays, infra.ticket);

  // Relay regions, also under the resolved address of each relay.
  {
    std::map<std::string, std::string> regions = nm.relay_regions;
    for (const auto& [relay, region] : nm.relay_regions) {
      if (auto ip = magicsock::resolveUDP4(relay)) regions.emplace(ip->string(), region);
    }
    std::lock_guard lk(mu_);
    relayRegions_ = std::move(regions);
  }

  // The exit node in use, if any.
  std::optional<proto::Peer> exitPeer = exits_->exitPeer(nm, exitChoice());

  // Peers for the socket layer and the engine.
  std::vector<magicsock::PeerInfo> infos;
  std::map<proto::Key, std::vector<std::string>> want;
  for (const auto& p : nm.peers) {
    if (p.node_key == self) continue;
    infos.push_back(magicsock::peerInfoFrom(p));
    want[p.node_key] = allowedIPs(exitPeer && exitPeer->node_key == p.node_key, network, p);
  }
  if (bind) bind->SetPeers(infos);

  std::string text;
  uint64_t prevVersion = 0;
  bool first = false;
  {
    std::lock_guard lk(mu_);
    EngineUpdate u = engineUpdate(wgPeers_, want);
    for (const auto& k : u.removed) logf_("agent: peer {} removed", k.shortString());
    text = std::move(u.text);
    wgPeers_.clear();
    for (const auto& [k, ips] : want) wgPeers_[k] = joinTexts(ips, ",");
    first = !netmap_.has_value();
    prevVersion = netmap_ ? netmap_->version : 0;
    netmap_ = nm;
  }
  if (!text.empty() && dev) {
    if (auto s = dev->ipcSet(text); !s) logf_("agent: wireguard peer update: {}", s.error());
  }

  // Peers' IPv6 mesh addresses, for the filter's check of IPv6 sources.
  std::shared_ptr<packetFilter> filter;
  {
    std::lock_guard lk(mu_);
    filter = filter_;
  }
  if (filter) {
    std::vector<proto::IPAddr> known6;
    for (const auto& p : nm.peers) {
      if (p.node_key == self) continue;
      auto ip = proto::parseIPAddr(p.address);
      if (!ip || !ip->is4()) continue;
      if (auto a6 = proto::meshAddr6(network, *ip)) known6.push_back(*a6);
    }
    filter->SetKnown6(known6);
  }

  if (nm.version != prevVersion) {
    logf_("agent: netmap v{}: {} peer(s) {}", nm.version, nm.peers.size(), peerList(nm.peers));
  }

  AccessNotice notice = accessNotice(nm.self);
  if (notice.key != accessLog_) {
    accessLog_ = notice.key;
    if (!notice.line.empty()) logf_.line(notice.line);
  }

  if (filter) filter->Set(nm.filter);

  applyRouting(nm, exitPeer);
  applyDeviceRoutes(nm);

  expiryNotice(nm.self);

  std::string summary = filterSummary(nm.filter);
  if (summary != policyLog_) {
    policyLog_ = summary;
    logf_("access: {}", summary);
  }

  handleUpdateKey(nm.update_key);

  if (first) {
    ready_.cancel();
    updater::MarkHealthy(service::kVersion);
    startupReport_ = std::thread([this] { reportStartupResult(); });
  }

  offerUpdate(nm.update);

  queueTasks(nm.tasks);

  if (!nm.coordinators.empty()) {
    std::string joined = joinTexts(nm.coordinators, ",");
    bool changed = store_.read([&](const nodeState& s) { return joinTexts(s.clusterURLs, ",") != joined; });
    if (changed) {
      logf_("agent: coordination servers: {}", joinTexts(nm.coordinators, ", "));
      store_.update([&](nodeState& s) { s.clusterURLs = nm.coordinators; });
    }
  }
}

}  // namespace merivane::agent
