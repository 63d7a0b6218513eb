/*
 * Turns network maps and user choices into the routes the operating system should carry, and keeps
 * them installed. normalizeRoutes checks advertised networks at start, and plan turns a map, the
 * local networks and the exit choice into a Wanted. State::apply stores that under mu_, logs its
 * summary and wakes loop, which also runs round every 20 seconds. Each round copies the wanted and
 * installed sets, adds the internet halves when an exit is wanted, deletes what is no longer
 * wanted, adds what is missing and writes back what succeeded. clear and close remove everything
 * installed and unbind the sockets.
 */
#include "routes/routes.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.h"

namespace merivane::routes {

namespace {

// Dereferences the parse result, so it is used only for fixed texts such as the constants below.
IPPrefix pfx(std::string_view s) { return *proto::parseIPPrefix(s); }

std::string joinPrefixes(const std::vector<IPPrefix>& v, std::string_view sep) {
  std::vector<std::string> texts;
  for (const auto& p : v) texts.push_back(p.string());
  std::sort(texts.begin(), texts.end());
  std::string out;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i) out += sep;
    out += texts[i];
  }
  return out;
}

// Case, surrounding space and one trailing dot don't count: " Host.Example. " becomes
// "host.example".
std::string lowerName(std::string_view s) {
  std::string t = base::toLower(base::trimSpace(s));
  if (!t.empty() && t.back() == '.') t.pop_back();
  return t;
}

}  // namespace

std::vector<IPPrefix> internetHalves4() { return {pfx("0.0.0.0/1"), pfx("128.0.0.0/1")}; }
std::vector<IPPrefix> internetHalves6() { return {pfx("::/1"), pfx("8000::/1")}; }

base::Result<std::vector<std::string>> normalizeRoutes(const std::vector<std::string>& texts, const IPPrefix& mesh4,
                                                       const std::optional<IPPrefix>& mesh6) {
  static const IPPrefix kLinkLocal6 = pfx("fe80::/10"), kMulticast6 = pfx("ff00::/8");
  static const IPAddr kLoopback6 = *proto::parseIPAddr("::1");
  std::set<std::string> out;
  for (const auto& text : texts) {
    for (const auto& raw : base::split(text, ',')) {
      std::string item(base::trimSpace(raw));
      if (item.empty()) continue;
      auto p = proto::parseIPPrefix(item);
      if (!p) return base::failf("--advertise-routes: {} isn't a network like 192.168.1.0/24", base::quote(item));
      // Rejects /0, IPv4-mapped IPv6 addresses and IPv6 prefixes shorter than /16, and points to
      // the exit-node flag instead.
      if (p->bits() == 0 || p->addr().is4In6() || (p->addr().is6() && p->bits() < 16)) {
        return base::failf(
            "--advertise-routes: {}: use a network like 192.168.1.0/24 or 2001:db8:1::/48 (for the internet, use "
            "--advertise-exit-node)",
            base::quote(item));
      }
      if (p->addr().is6() &&
          (p->overlaps(kLinkLocal6) || p->overlaps(kMulticast6) || p->contains(kLoopback6))) {
        return base::failf("--advertise-routes: {}: link-local and multicast networks can't be forwarded", item);
      }
      IPPrefix m = p->masked();
      if (m != *p) return base::failf("--advertise-routes: {}: did you mean {}?", base::quote(item), m.string());
      if (p->overlaps(mesh4)) {
        return base::failf("--advertise-routes: {} overlaps Merivane's own range {}", item, mesh4.string());
      }
      if (mesh6 && p->overlaps(*mesh6)) {
        return base::failf("--advertise-routes: {} overlaps Merivane's own IPv6 range {}", item, mesh6->string());
      }
      // The set drops duplicates and sorts by text, so the result doesn't depend on input order.
      out.insert(m.string());
    }
  }
  return std::vector<std::string>(out.begin(), out.end());
}

std::string netsKey(const std::vector<IPPrefix>& nets) { return joinPrefixes(nets, ","); }

std::vector<IPPrefix> sortPrefixes(const std::vector<IPPrefix>& nets) {
  std::map<std::string, IPPrefix> byText;
  for (const auto& p : nets) {
    if (!p.isValid()) continue;
    IPPrefix m = p.masked();
    byText.emplace(m.string(), m);
  }
  std::vector<IPPrefix> out;
  for (auto& [_, p] : byText) out.push_back(p);
  return out;
}

// Tests in order: the DNS name, the DNS name joined with the domain, the host name
// (case-insensitive) and the mesh address as exact text. With choice "Box.corp.", dns_name "box"
// and domain "corp", the second test matches.
bool matchPeer(std::string_view choice, std::string_view domain, const proto::Peer& p) {
  std::string c = lowerName(choice);
  if (c.empty()) return false;
  std::string dns = lowerName(p.dns_name);
  if (!dns.empty() && dns == c) return true;
  std::string dom = lowerName(domain);
  if (!dns.empty() && !dom.empty() && dns + "." + dom == c) return true;
  if (!p.hostname.empty() && base::toLower(p.hostname) == c) return true;
  return !p.address.empty() && p.address == c;
}

std::string mapDomain(const proto::NetMap& nm) { return nm.dns ? nm.dns->domain : std::string(); }

std::optional<proto::Peer> ExitTracker::exitPeer(const proto::NetMap& nm, std::string_view choice,
                                                 Clock::time_point now) {
  if (base::trimSpace(choice).empty()) return std::nullopt;
  std::string domain = mapDomain(nm);
  for (const auto& p : nm.peers) {
    // Only the first matching exit node is considered; the loop returns on it whether or not it is
    // usable.
    if (!p.exit_node || !matchPeer(choice, domain, p)) continue;
    std::lock_guard l(mu_);
    if (p.online) {
      online_[p.device_id] = now;
      return p;
    }
    auto it = online_.find(p.device_id);
    // Offline, a peer counts only within kGrace of when this tracker last saw it online: last seen
    // at t, it is still returned at t+170 s but not at t+181 s. A peer never seen online is never
    // returned.
    if (it != online_.end() && now - it->second <= kGrace) return p;
    return std::nullopt;
  }
  return std::nullopt;
}

Wanted plan(const proto::NetMap& nm, const std::vector<IPPrefix>& localNets, bool has6,
            const std::optional<IPPrefix>& mesh6, const std::string& exitChoice, bool killSwitch,
            const std::optional<proto::Peer>& exitPeer) {
  Wanted w;
  for (const auto& peer : nm.peers) {
    for (const auto& r : peer.routes) {
      auto p = proto::parseIPPrefix(r);
      // Unparsable and /0 peer routes are skipped, so a default route is never installed as a
      // subnet route.
      if (!p || p->bits() == 0) continue;
      IPPrefix m = p->masked();
      // IPv6 routes need has6 and must lie outside the mesh's IPv6 range.
      if (m.addr().is6() && (!has6 || (mesh6 && m.overlaps(*mesh6)))) continue;
      // An overlap with any local network, in either direction, keeps the route off the tunnel and
      // lists it once in onLocal.
      bool local = std::any_of(localNets.begin(), localNets.end(), [&](const IPPrefix& l) { return l.overlaps(m); });
      if (local) {
        if (std::find(w.onLocal.begin(), w.onLocal.end(), m) == w.onLocal.end()) w.onLocal.push_back(m);
        continue;
      }
      w.want.insert(m);
    }
  }
  w.exitChoice = std::string(base::trimSpace(exitChoice));
  w.exitChosen = !w.exitChoice.empty();
  // The kill switch counts only when an exit node is chosen.
  w.kill = w.exitChosen && killSwitch;
  w.haveExitPeer = exitPeer.has_value();
  // IPv6 through the exit needs both the peer offering it and this device having IPv6.
  w.exit6 = exitPeer && exitPeer->exit_ipv6 && has6;
  if (exitPeer) w.exitHost = exitPeer->hostname;
  return w;
}

std::string summary(const Wanted& w) {
  std::string s;
  if (!w.want.empty()) {
    s += "networks through Merivane: " + joinPrefixes({w.want.begin(), w.want.end()}, ", ") + ". ";
  }
  if (!w.onLocal.empty()) {
    s += "not routing " + joinPrefixes(w.onLocal, ", ") + ": this computer is on that network itself. ";
  }
  // Checked in order: blocking, then a usable exit, then a chosen exit that is unusable without
  // the kill switch.
  if (w.exitChosen) {
    if (w.blockingNow()) {
      s += fmt::format("exit node {} is unavailable: internet traffic is blocked until it is back (kill switch). ",
                       base::quote(w.exitChoice));
    } else if (w.haveExitPeer) {
      if (w.exit6) {
        s += "internet traffic (IPv4 and IPv6) goes through the exit node " + w.exitHost + ". ";
      } else {
        s += "internet traffic goes through the exit node " + w.exitHost + " (IPv4; IPv6 is blocked meanwhile). ";
      }
    } else {
      s += fmt::format("exit node {} is unavailable: internet traffic goes out directly. ", base::quote(w.exitChoice));
    }
  }
  return s;
}

std::vector<IPPrefix> deviceRoutes(const proto::NetMap& nm, const IPPrefix& mesh4,
                                   const std::optional<IPPrefix>& mesh6, bool has6, bool exitChosen) {
  // Unlike plan, this doesn't remove local networks, and routes are masked only by sortPrefixes.
  std::vector<IPPrefix> out{mesh4};
  if (mesh6 && has6) out.push_back(*mesh6);
  for (const auto& peer : nm.peers) {
    for (const auto& r : peer.routes) {
      auto p = proto::parseIPPrefix(r);
      if (!p || p->bits() == 0) continue;
      if (p->overlaps(mesh4) || (mesh6 && p->overlaps(*mesh6))) continue;
      if (p->addr().is6() && !has6) continue;
      out.push_back(*p);
    }
  }
  if (exitChosen) {
    // Full default routes here, not the halves used by round.
    out.push_back(pfx("0.0.0.0/0"));
    if (has6) out.push_back(pfx("::/0"));
  }
  return sortPrefixes(out);
}

// ---- The route state

State::State(base::Logf logf, std::shared_ptr<OSRoutes> os, SocketBinding binding)
    : logf_(std::move(logf)), os_(std::move(os)), binding_(std::move(binding)) {}

// Sets the flags without a map, so the first round installs the exit routes; haveExitPeer_ is
// still false, so blocking_ comes out true.
void State::startBlocking(const std::string& exitChoice) {
  (void)exitChoice;
  {
    std::lock_guard l(mu_);
    wantExit_ = true;
    kill_ = true;
  }
  kick();
}

void State::kick() {
  {
    std::lock_guard l(mu_);
    // Setting kicked_ under mu_ means a kick that arrives before loop starts waiting isn't lost,
    // because the wait predicate sees it.
    kicked_ = true;
  }
  cv_.notify_all();
}

void State::apply(const Wanted& w) {
  std::string text = summary(w);
  {
    std::lock_guard l(mu_);
    want_ = w.want;
    wantExit_ = w.wantExit();
    kill_ = w.kill;
    haveExitPeer_ = w.haveExitPeer;
    exit6_ = w.exit6;
    // Logs only when the summary changes, so repeated identical maps stay quiet; an empty summary
    // is stored but not logged.
    if (text != logged_) {
      logged_ = text;
      if (!text.empty()) logf_("routes: {}", base::trimSpace(text));
    }
  }
  kick();
}

void State::round() {
  // roundMu_ serializes round, clear and close; mu_ is held only while copying, so readers such as
  // installed() don't wait while route commands run.
  std::lock_guard rl(roundMu_);
  if (closed_) return;
  std::set<IPPrefix> r, b;
  bool wantExit, kill, exit6, haveExit;
  std::set<IPPrefix> have, haveBlack;
  {
    std::lock_guard l(mu_);
    r = want_;
    wantExit = wantExit_;
    kill = kill_;
    exit6 = exit6_;
    haveExit = haveExitPeer_;
    have = have_;
    haveBlack = haveBlack_;
  }
  bool exitActive = false;
  if (wantExit) {
    // Without a bind function the sockets count as bound.
    bool bound = binding_.bind ? binding_.bind() : true;
    {
      std::lock_guard l(mu_);
      bound_ = bound;
    }
    // Unbound and without the kill switch, the exit routes are left out and traffic goes out
    // directly until a later round binds.
    if (bound || kill) {
      for (const auto& p : internetHalves4()) r.insert(p);
      // The IPv6 halves go into the tunnel only when the exit carries IPv6; otherwise they become
      // blackholes, so IPv6 can't go around the exit.
      for (const auto& p : internetHalves6()) (exit6 ? r : b).insert(p);
      exitActive = true;
      // With the kill switch but no binding, the next round is due after kBindRetry (2 s) instead
      // of the 20 s round.
      if (!bound) {
        std::lock_guard l(mu_);
        retryAt_ = std::chrono::steady_clock::now() + kBindRetry;
      }
    }
  }
  // Withdraw first, then add: blackholes before the routes they stand in for.
  for (auto it = have.begin(); it != have.end();) {
    if (r.contains(*it)) {
      ++it;
      continue;
    }
    // The prefix leaves have even when the delete fails, so it isn't tried again.
    if (auto s = os_->delRoute(*it); !s) failed("del " + it->string(), s.error());
    it = have.erase(it);
  }
  for (auto it = haveBlack.begin(); it != haveBlack.end();) {
    if (b.contains(*it)) {
      ++it;
      continue;
    }
    if (auto s = os_->delBlackhole(*it); !s) failed("delblack " + it->string(), s.error());
    it = haveBlack.erase(it);
  }
  for (const auto& p : b) {
    if (haveBlack.contains(p)) continue;
    // A failed add stays out of haveBlack, so the next round tries it again.
    if (auto s = os_->addBlackhole(p); !s) {
      failed("addblack " + p.string(), s.error());
    } else {
      succeeded("addblack " + p.string());
      haveBlack.insert(p);
    }
  }
  for (const auto& p : r) {
    if (have.contains(p)) continue;
    if (auto s = os_->addRoute(p); !s) {
      failed("add " + p.string(), s.error());
    } else {
      succeeded("add " + p.string());
      have.insert(p);
    }
  }
  // Sockets are unbound whenever no exit routes are active this round.
  if (!exitActive && binding_.unbind) binding_.unbind();
  std::lock_guard l(mu_);
  have_ = std::move(have);
  haveBlack_ = std::move(haveBlack);
  // Blocking means the exit routes are in place for the kill switch while no usable exit peer
  // exists.
  blocking_ = exitActive && kill && !haveExit;
}

void State::failed(const std::string& what, const base::Error& e) {
  std::string text = e.message();
  auto& last = lastErr_[what];
  if (last == text) return;
  last = text;
  logf_("routes: {}", text);
}

void State::succeeded(const std::string& what) { lastErr_.erase(what); }

void State::loop(const base::Context& ctx) {
  // When the context ends, kick wakes the wait at once instead of at the next deadline.
  uint64_t id = ctx.onDone([this] { kick(); });
  for (;;) {
    {
      std::unique_lock l(mu_);
      auto until = std::chrono::steady_clock::now() + kRound;
      // A pending bind retry shortens the wait.
      if (retryAt_ && *retryAt_ < until) until = *retryAt_;
      cv_.wait_until(l, until, [&] { return kicked_ || ctx.done(); });
      // A kick that arrives during the next round sets kicked_ again and causes one more round.
      kicked_ = false;
      retryAt_.reset();
    }
    if (ctx.done()) break;
    round();
  }
  ctx.removeOnDone(id);
  clear();
}

void State::close() {
  {
    std::lock_guard rl(roundMu_);
    // Setting closed_ under roundMu_ lets a running round finish first, and every later round
    // returns early; clear then removes what the round installed.
    closed_ = true;
  }
  clear();
}

void State::clear() {
  std::lock_guard rl(roundMu_);
  std::set<IPPrefix> have, haveBlack;
  {
    std::lock_guard l(mu_);
    // Swapping empties the recorded sets, so a second clear finds nothing to delete.
    have.swap(have_);
    haveBlack.swap(haveBlack_);
    blocking_ = false;
  }
  for (const auto& p : have) {
    // Failures are only logged, and the prefix is forgotten either way.
    if (auto s = os_->delRoute(p); !s) logf_("routes: {}", s.error());
  }
  for (const auto& p : haveBlack) {
    if (auto s = os_->delBlackhole(p); !s) logf_("routes: {}", s.error());
  }
  if (binding_.unbind) binding_.unbind();
}

std::set<IPPrefix> State::want() const {
  std::lock_guard l(mu_);
  return want_;
}

bool State::blocking() const {
  std::lock_guard l(mu_);
  return blocking_;
}

std::set<IPPrefix> State::installed() const {
  std::lock_guard l(mu_);
  return have_;
}

std::set<IPPrefix> State::blackholes() const {
  std::lock_guard l(mu_);
  return haveBlack_;
}

// ---- Windows command lines

std::vector<std::string> netshRouteArgs(bool add, const IPPrefix& p, const std::string& adapter) {
  std::vector<std::string> a{"interface", p.addr().is6() ? "ipv6" : "ipv4", add ? "add" : "delete", "route",
                             "prefix=" + p.string(), "interface=" + adapter};
  if (add) a.push_back("metric=5");
  a.push_back("store=active");
  return a;
}

std::vector<std::string> netshBlackholeArgs(bool add, const IPPrefix& p) {
  // Always IPv6, and always routed to interface 1 whatever the adapter.
  std::vector<std::string> a{"interface", "ipv6", add ? "add" : "delete", "route", "prefix=" + p.string(),
                             "interface=1"};
  if (add) a.push_back("metric=5");
  a.push_back("store=active");
  return a;
}

}  // namespace merivane::routes
