// Patching in the agent: runs with their bookkeeping in the state file and
// their upload, the schedule's minute, restarts by the rules, the boot-time
// retry of apps that were in use, and the "patch" task. The rules themselves
// are the patch package's.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "agent/agent.h"
#include "agent/policy.h"
#include "base/text.h"
#include "platform/hostinfo.h"
#include "platform/netif.h"
#include "proto/endpoints.h"
#include "proto/netaddr.h"

namespace merivane::agent {
namespace {

using namespace std::chrono_literals;

// How often restart state and server hosting are rechecked, how long after boot the in-use retry
// may run, and the time limits for the report upload and resend.
constexpr std::chrono::minutes kRestartCheckEvery{10};
constexpr std::chrono::minutes kServerCheckEvery{10};
constexpr std::chrono::minutes kBootRetryWithin{15};
constexpr std::chrono::seconds kReportLimit{10};
constexpr std::chrono::seconds kResendLimit{30};

// Only app items with no User whose error text mentions files in use qualify for the retry after
// boot.
bool filesInUse(const patch::PatchItem& it) {
  return it.Kind == patch::kKindApp && it.User.empty() && it.Error.find("files are in use") != std::string::npos;
}

// The host part of a URL or "host:port".
std::string hostOf(std::string_view u) {
  if (auto s = u.find("://"); s != std::string_view::npos) u.remove_prefix(s + 3);
  u = u.substr(0, u.find_first_of("/?#"));
  if (auto at = u.rfind('@'); at != std::string_view::npos) u.remove_prefix(at + 1);
  // Without a closing bracket, everything after the '[' is returned.
  if (!u.empty() && u[0] == '[') return std::string(u.substr(1, u.find(']') - 1));
  if (std::count(u.begin(), u.end(), ':') == 1) u = u.substr(0, u.find(':'));
  return std::string(u);
}

}  // namespace

// ---- Records and hooks

patch::History Agent::patchHistory() {
  return store_.read([](const nodeState& s) { return recordOf<patch::History>(s.patchHistory); });
}

patch::RestartState Agent::restartState() {
  return store_.read([](const nodeState& s) { return recordOf<patch::RestartState>(s.restart); });
}

std::optional<patch::PatchReport> Agent::lastPatch() {
  return store_.read([](const nodeState& s) -> std::optional<patch::PatchReport> {
    // A null stored value means no run has written a report yet.
    if (s.lastPatch.value.is_null()) return std::nullopt;
    return recordOf<patch::PatchReport>(s.lastPatch);
  });
}

std::vector<std::string> Agent::bootRetryApps() {
  return store_.read([](const nodeState& s) { return s.bootRetryApps; });
}

std::shared_ptr<patch::Engine> Agent::patchEngine() {
  std::lock_guard lk(patchMu_);
  // The engine is created once under patchMu_, preferring the one set in the config.
  if (!engine_) engine_ = cfg_.PatchEngine ? cfg_.PatchEngine : patch::systemEngine();
  return engine_;
}

void Agent::setPatchZone(patch::Zone z) {
  std::lock_guard lk(patchMu_);
  zone_ = std::move(z);
}

patch::Zone Agent::patchZone() {
  std::lock_guard lk(patchMu_);
  // Falls back to the local zone when none was set.
  return zone_ ? zone_ : patch::localZone();
}

void Agent::setNetmapForTests(proto::NetMap nm) {
  std::lock_guard lk(mu_);
  netmap_ = std::move(nm);
}

void Agent::setBootTime(std::function<base::Result<base::Time>()> f) {
  std::lock_guard lk(patchMu_);
  bootTime_ = std::move(f);
}

base::Result<base::Time> Agent::bootTime() {
  // The hook is copied under patchMu_ but called after the lock is released, so it runs without
  // patchMu_ held.
  std::function<base::Result<base::Time>()> f;
  {
    std::lock_guard lk(patchMu_);
    f = bootTime_;
  }
  if (f) return f();
  auto t = platform::bootTime();
  if (!t) return std::unexpected(t.error());
  return base::Time::fromUnix(*t);
}

// ---- Runs

void Agent::noteBootRetryLocked(nodeState& s, const patch::PatchReport& rep) {
  // The set removes duplicates and sorts. Example: stored {a}, a installed and b blocked by files
  // in use gives {b}.
  std::set<std::string> apps(s.bootRetryApps.begin(), s.bootRetryApps.end());
  for (const auto& it : rep.Installed) apps.erase(it.ID);
  for (const auto& it : rep.NeedsUser) {
    if (filesInUse(it)) apps.insert(it.ID);
  }
  s.bootRetryApps.assign(apps.begin(), apps.end());
}

// Keeps an id if it was not part of this retry, or if the retry still found its files in use.
void Agent::bootRetryDoneLocked(nodeState& s, const std::vector<std::string>& ids, const patch::PatchReport& rep) {
  std::vector<std::string> keep;
  for (const auto& id : s.bootRetryApps) {
    bool retried = std::find(ids.begin(), ids.end(), id) != ids.end();
    bool stillInUse = std::any_of(rep.NeedsUser.begin(), rep.NeedsUser.end(),
                                  [&](const patch::PatchItem& it) { return it.ID == id && filesInUse(it); });
    if (stillInUse || !retried) keep.push_back(id);
  }
  s.bootRetryApps = std::move(keep);
}

void Agent::sendPatchReport(const base::Context& ctx) {
  // patchSendMu_ serialises uploads. The report is read only after the lock is taken, so the
  // latest stored report is the one sent.
  std::lock_guard send(patchSendMu_);
  auto rep = lastPatch();
  if (!rep) return;
  if (auto st = call(ctx, "POST", proto::kPatchReportPath, store_.token(), *rep); !st) {
    logf_("patch: report: {}", st.error());
  }
}

// Returns early when there is nothing to send. Otherwise the upload runs on a tracked thread under
// a context derived from life_ with its own time limit, not the caller's context.
void Agent::resendPatchReport() {
  if (!lastPatch()) return;
  std::lock_guard lk(patchJobs_.mu);
  patchJobs_.threads.emplace_back([this] {
    base::Context c = life_.withTimeout(kResendLimit);
    sendPatchReport(c);
    c.cancel();
  });
}

base::Result<patch::PatchReport> Agent::RunPatch(const base::Context& ctx, const patch::RunOptions& opts) {
  auto nm = currentNetmap();
  if (!nm) return base::fail("not connected yet");
  // An unusable policy from the map is replaced by the default, keeping only the map's app
  // exclusions.
  patch::PatchPolicy policy = patch::usable(nm->patch) ? nm->patch : patch::defaultPolicy(nm->patch.exclude_apps);
  {
    std::lock_guard lk(patchMu_);
    // Only one run at a time, and none while a backup runs. Both checks and the flag change share
    // one lock.
    if (patchBusy_) return base::fail("a patch run is already running");
    if (backupBusy_) return base::fail("a backup is running; patching starts after it");
    patchBusy_ = true;
  }
  // Clears patchBusy_ on every return from here on.
  struct Unbusy {
    Agent* a;
    ~Unbusy() {
      std::lock_guard lk(a->patchMu_);
      a->patchBusy_ = false;
    }
  } unbusy{this};

  auto engine = patchEngine();
  auto clk = clock();
  auto now = [clk] { return clk->now(); };

  // A targeted run (packages or IDs) leaves history, lastPatch and the upload alone. It updates
  // only the boot-retry list and the pending restart, and does neither when interrupted. IDs mark
  // a boot retry, and anything else counts as a normal run for that list.
  if (!opts.Packages.empty() || !opts.IDs.empty()) {
    patch::PatchReport rep = patch::Run(ctx, *engine, logf_, policy, opts, now);
    if (!rep.Interrupted) {
      store_.update([&](nodeState& s) {
        if (!opts.IDs.empty()) {
          bootRetryDoneLocked(s, opts.IDs, rep);
        } else {
          noteBootRetryLocked(s, rep);
        }
        auto rs = recordOf<patch::RestartState>(s.restart);
        // Since is set only when a restart first becomes pending, so it keeps the earliest run
        // that needs one. restartTick compares the boot time against it.
        if (rep.RestartPending && !rs.Pending) {
          rs.Pending = true;
          rs.Since = rep.Finished;
          s.restart = rawOf(rs);
        }
      });
    }
    return rep;
  }

  patch::History old;
  base::Time start = now();
  // LastRun is written to the store before the run starts, and the old history is kept so that an
  // interrupted run can be rolled back.
  store_.update([&](nodeState& s) {
    auto h = recordOf<patch::History>(s.patchHistory);
    old = h;
    h.LastRun = start;
    if (opts.Trigger == patch::kTriggerOverdue) h.LastOverdue = start;
    s.patchHistory = rawOf(h);
  });
  patch::PatchReport rep = patch::Run(ctx, *engine, logf_, policy, opts, now);
  store_.update([&](nodeState& s) {
    auto h = recordOf<patch::History>(s.patchHistory);
    // An interrupted run restores LastRun and LastOverdue so the schedule does not treat it as
    // done. LastSuccess moves only when there was no error and no failed item.
    if (rep.Interrupted) {
      h.LastRun = old.LastRun;
      h.LastOverdue = old.LastOverdue;
    } else if (rep.Error.empty() && rep.Failed.empty()) {
      h.LastSuccess = rep.Finished;
    }
    auto rs = recordOf<patch::RestartState>(s.restart);
    if (rep.RestartPending && !rs.Pending) {
      rs.Pending = true;
      rs.Since = rep.Finished;
    }
    // A restart the user deferred shows up in the report as the deferred time.
    if (rep.RestartPending && !rs.DeferredUntil.isZero()) rep.RestartAt = rs.DeferredUntil;
    s.patchHistory = rawOf(h);
    s.restart = rawOf(rs);
    s.lastPatch = rawOf(rep);
    noteBootRetryLocked(s, rep);
    // The boot-retry list is updated even for an interrupted run, but user apps are marked due
    // only after a complete one.
    if (!rep.Interrupted) markUserAppsDueLocked(s, now(), policy, opts);
  });
  // The upload outlives a run that was cut short.
  base::Context up = life_.withTimeout(kReportLimit);
  // The upload runs under a context derived from life_ with its own limit, so a cancelled ctx does
  // not stop it.
  sendPatchReport(up);
  up.cancel();
  // A scan follows any install while ctx is still live, and its result is ignored.
  if (!rep.Installed.empty() && !ctx.done()) (void)RunScan(ctx);
  return rep;
}

// ---- The minute

void Agent::bootRetry(const base::Context& ctx, base::Time now) {
  // done stays true when there is nothing to retry, the boot time is unknown, or boot was too long
  // ago. Then no further retry happens in this process. Only a failed RunPatch lets a later minute
  // try again.
  bool done = true;
  std::vector<std::string> ids = bootRetryApps();
  auto bt = ids.empty() ? base::Result<base::Time>(base::Time{}) : bootTime();
  // Example: booted 12 minutes ago is within the 15-minute window. 16 minutes ago skips the retry
  // for good.
  if (!ids.empty() && bt && now.sub(*bt) <= std::chrono::nanoseconds(kBootRetryWithin)) {
    logf_("patch: the computer just started: installing {} app update(s) that were blocked by files in use", ids.size());
    patch::RunOptions o;
    o.Trigger = std::string(patch::kTriggerNow);
    o.IDs = ids;
    if (auto r = RunPatch(ctx, o); !r) {
      logf_("patch: boot-time retry: {} (trying again in a minute)", r.error());
      done = false;
    }
  }
  std::lock_guard lk(patchMu_);
  // bootRetrying_ is always cleared so that patchTick can start another attempt when done is
  // false.
  bootRetrying_ = false;
  if (done) bootRetried_ = true;
}

void Agent::patchTick(const base::Context& ctx, const proto::NetMap& nm, base::Time now) {
  bool retry = false;
  {
    std::lock_guard lk(patchMu_);
    // bootRetrying_ keeps a second retry thread from starting while one is running, and
    // bootRetried_ stops retries once one has finished.
    if (!bootRetried_ && !bootRetrying_) {
      retry = true;
      bootRetrying_ = true;
    }
  }
  if (retry) {
    if (bootRetryApps().empty()) {
      std::lock_guard lk(patchMu_);
      bootRetrying_ = false;
      bootRetried_ = true;
    } else {
      std::lock_guard lk(patchJobs_.mu);
      // The retry runs on its own tracked thread. If a scheduled run holds patchBusy_, RunPatch
      // fails, and the retry is tried again on a later minute.
      patchJobs_.threads.emplace_back([this, ctx, now] { bootRetry(ctx, now); });
    }
  }

  // Written only when it changes: a quiet minute writes nothing.
  patch::History h = patchHistory();
  // Since records when patching was turned on and is reset when it is turned off. Each write
  // happens only on a change.
  if (!nm.patch.enabled && !h.Since.isZero()) {
    h.Since = base::Time{};
    store_.update([&](nodeState& s) { s.patchHistory = rawOf(h); });
  } else if (nm.patch.enabled && h.Since.isZero()) {
    h.Since = now;
    store_.update([&](nodeState& s) { s.patchHistory = rawOf(h); });
  }
  // A due run happens synchronously within this tick, and its errors are only logged.
  if (auto trigger = patch::Due(now, nm.patch, h, patchZone())) {
    patch::RunOptions o;
    o.Trigger = *trigger;
    if (auto r = RunPatch(ctx, o); !r) logf_("patch: {}", r.error());
  }
  // The restart check runs every tick, whether or not a run took place.
  restartTick(ctx, now);
}

void Agent::SetPresence(const std::string& session, std::chrono::nanoseconds idle) {
  base::Time now = clock()->now();
  std::lock_guard lk(patchMu_);
  presence_[session] = patch::Presence{now, idle};
}

patch::Presence Agent::mostActive(base::Time now) {
  std::lock_guard lk(patchMu_);
  patch::Presence best;
  bool any = false;
  for (auto it = presence_.begin(); it != presence_.end();) {
    // Sessions not seen for over 10 minutes are dropped. Of the rest, the smallest idle time wins.
    // With none left, a default Presence is returned.
    if (now.sub(it->second.Seen) > 10min) {
      it = presence_.erase(it);
      continue;
    }
    if (!any || it->second.Idle < best.Idle) best = it->second;
    any = true;
    ++it;
  }
  return best;
}

void Agent::setRestartAsk(bool ask) {
  std::lock_guard lk(patchMu_);
  restartAsk_ = ask;
}

bool Agent::restartAsk() {
  std::lock_guard lk(patchMu_);
  return restartAsk_;
}

bool Agent::hostsServer(const base::Context&, const proto::NetMap& nm, base::Time now) {
  if (cfg_.IgnoreLocalServers) return false;
  {
    std::lock_guard lk(patchMu_);
    // A result from the last 10 minutes is reused. A clock that went backwards (now before the
    // check) forces a new check.
    if (!serverChecked_.isZero() && now.sub(serverChecked_) < kServerCheckEvery && now >= serverChecked_) {
      return isServer_;
    }
  }
  std::vector<std::string> hosts{hostOf(coordBase())};
  for (const auto& u : store_.read([](const nodeState& s) { return s.clusterURLs; })) hosts.push_back(hostOf(u));
  for (const auto& u : nm.coordinators) hosts.push_back(hostOf(u));
  for (const auto& r : nm.relays) hosts.push_back(hostOf(r));
  if (!nm.relay.empty()) hosts.push_back(hostOf(nm.relay));
  // This computer's addresses, IPv4 and IPv6.
  std::vector<proto::IPAddr> mine;
  if (auto a = platform::interfaceAddrs()) {
    for (const auto& i : *a) {
      // The prefix length is stripped from each interface CIDR, and addresses are unmapped so that
      // mapped and plain forms compare equal.
      if (auto ip = proto::parseIPAddr(i.cidr.substr(0, i.cidr.find('/')))) mine.push_back(ip->unmap());
    }
  }
  auto isMine = [&](const proto::IPAddr& ip) {
    return ip.unmap().isLoopback() || std::find(mine.begin(), mine.end(), ip.unmap()) != mine.end();
  };
  bool server = false;
  for (const auto& h : hosts) {
    if (h.empty()) continue;
    // "localhost" in any letter case counts as this computer.
    if (base::equalFold(h, "localhost")) {
      server = true;
      break;
    }
    if (auto ip = proto::parseIPAddr(h)) {
      if (isMine(*ip)) server = true;
    } else if (auto addrs = platform::lookupHost(h, std::chrono::seconds(2))) {
      for (const auto& t : *addrs) {
        if (auto ip = proto::parseIPAddr(t); ip && isMine(*ip)) server = true;
      }
    }
    if (server) break;
  }
  bool log = false;
  {
    std::lock_guard lk(patchMu_);
    serverChecked_ = now;
    isServer_ = server;
    // The log line is written only the first time hosting is detected in this process.
    if (server && !serverLogged_) log = serverLogged_ = true;
  }
  if (log) logf_("patch: this computer runs an Merivane server, so it never restarts by itself to finish updates");
  return server;
}

void Agent::restartTick(const base::Context& ctx, base::Time now) {
  auto nm = currentNetmap();
  if (!nm) return;
  patch::Presence pr = mostActive(now);
  patch::RestartState rs = restartState();
  // With no restart pending, the ask to the user is withdrawn.
  if (!rs.Pending) {
    setRestartAsk(false);
    return;
  }
  bool check;
  {
    std::lock_guard lk(patchMu_);
    // Rechecks on the first tick, every 10 minutes after that, or after the clock goes backwards.
    check = restartChecked_.isZero() || now.sub(restartChecked_) >= kRestartCheckEvery || now < restartChecked_;
    if (check) restartChecked_ = now;
  }
  auto engine = patchEngine();
  if (check) {
    auto bt = bootTime();
    // The restart counts as done when the boot is later than Since, or when the boot time or Since
    // is unknown, provided the engine no longer reports a pending restart. The restart state and
    // the report's restart fields are then cleared and the report is resent.
    if ((!bt || rs.Since.isZero() || *bt > rs.Since) && !engine->RestartPending(ctx)) {
      store_.update([](nodeState& s) {
        s.restart = rawOf(patch::RestartState{});
        if (!s.lastPatch.value.is_null()) {
          auto lp = recordOf<patch::PatchReport>(s.lastPatch);
          lp.RestartPending = false;
          lp.RestartAt.reset();
          s.lastPatch = rawOf(lp);
        }
      });
      setRestartAsk(false);
      resendPatchReport();
      return;
    }
  }
  // No automatic restart happens when the device is flagged for that or hosts a server.
  bool noAuto = nm->self.no_restart || hostsServer(ctx, *nm, now);
  patch::RestartDecision d = patch::DecideRestart(noAuto, pr, now, nm->patch, rs, patchZone());
  if (d.action == "ask") {
    // FirstAsked is re-checked inside the update, so the stored first-ask time is never
    // overwritten.
    bool first = rs.FirstAsked.isZero();
    if (first) {
      store_.update([&](nodeState& s) {
        auto r = recordOf<patch::RestartState>(s.restart);
        if (r.FirstAsked.isZero()) r.FirstAsked = now;
        s.restart = rawOf(r);
      });
      logf_("patch: asking the signed-in user when to restart to finish updates");
    }
    setRestartAsk(true);
    return;
  }
  setRestartAsk(false);
  if (d.action != "restart") return;
  // On failure nothing is stored, so the next tick decides again.
  if (auto st = engine->Restart(ctx, d.delay, d.message); !st) {
    logf_("patch: {}", st.error());
    return;
  }
  logf_("patch: restarting in {} to finish installing updates", base::formatDuration(d.delay));
  // Clears the deferral and the first ask, records this restart, and sets the report's RestartAt
  // to now plus the delay.
  store_.update([&](nodeState& s) {
    auto r = recordOf<patch::RestartState>(s.restart);
    r.DeferredUntil = base::Time{};
    r.FirstAsked = base::Time{};
    r.LastAutoRestart = now;
    s.restart = rawOf(r);
    if (!s.lastPatch.value.is_null()) {
      auto lp = recordOf<patch::PatchReport>(s.lastPatch);
      lp.RestartAt = now.add(d.delay);
      s.lastPatch = rawOf(lp);
    }
  });
  resendPatchReport();
}

base::Status Agent::DeferRestart(base::Time until) {
  base::Time now = clock()->now();
  patch::Zone zone = patchZone();
  std::optional<base::Error> err;
  store_.update([&](nodeState& s) {
    // An error from patch::Defer is carried out of the lambda and returned once the update ends.
    // The ask and the resend then do not happen.
    auto next = patch::Defer(until, now, recordOf<patch::RestartState>(s.restart), zone);
    if (!next) {
      err = next.error();
      return;
    }
    s.restart = rawOf(*next);
    if (!s.lastPatch.value.is_null()) {
      auto lp = recordOf<patch::PatchReport>(s.lastPatch);
      lp.RestartAt = until;
      s.lastPatch = rawOf(lp);
    }
  });
  if (err) return base::fail(*err);
  setRestartAsk(false);
  logf_("patch: restart postponed until {}", patch::shortTime(until, zone));
  resendPatchReport();
  return {};
}

base::Status Agent::RestartNow(const base::Context& ctx) {
  // Pending is not cleared here. restartTick clears it once it sees a later boot.
  if (!restartState().Pending) return base::fail("no restart is needed");
  auto nm = currentNetmap();
  base::Time now = clock()->now();
  if (nm && (nm->self.no_restart || hostsServer(ctx, *nm, now))) {
    return base::fail(
        "this computer is set to never restart by itself for updates; restart it the usual way when it suits you");
  }
  // Restarts after a 10-second delay. A failure is returned with no state changed.
  if (auto st = patchEngine()->Restart(ctx, 10s, std::string(patch::kRestartNowMessage)); !st) return st;
  store_.update([&](nodeState& s) {
    auto r = recordOf<patch::RestartState>(s.restart);
    r.DeferredUntil = base::Time{};
    r.FirstAsked = base::Time{};
    r.LastAutoRestart = now;
    s.restart = rawOf(r);
  });
  setRestartAsk(false);
  return {};
}

// ---- The task and the policy loop's entry

base::Result<taskOutcome> Agent::patchTaskRun(const base::Context& ctx, const proto::DeviceTask&) {
  patch::RunOptions o;
  o.Trigger = std::string(patch::kTriggerNow);
  auto r = RunPatch(ctx, o);
  if (!r) return std::unexpected(r.error());
  // An interrupted run still counts as a successful task, with an empty outcome.
  if (r->Interrupted) {
    logf_("tasks: patch interrupted; it runs again when Merivane starts");
    return taskOutcome{};
  }
  // The task's detail is the error itself; the summary says "patching failed".
  if (!r->Error.empty()) return base::fail(r->Error);
  return taskOutcome(patch::patchSummary(*r));
}

base::Status Agent::policyPatch(const base::Context& ctx, const policyCheck& c) {
  // Always reports success; errors inside the tick are only logged.
  patchTick(ctx, c.map, c.now);
  return {};
}

}  // namespace merivane::agent
