// The users' trays in the agent: the pass that a full patch run opens, the
// job a tray asks for, and the outcomes trays post back, kept in the state
// file and merged into the last patch report, which is then sent again. The
// rules are the userapps package's.
#include "agent/agent.h"
#include "agent/statusapi.h"

namespace merivane::agent {
namespace {

// A pip-driven restart of the SIEM agent is skipped while the previous one is younger than this.
// See siemRestartAfterPip.
constexpr std::chrono::minutes kSiemRestartEvery{10};

// Every successful POST route below answers 204 with an empty body.
http::Response noContent() { return http::Response::text(204, ""); }

}  // namespace

// Copies the patch policy out of the current network map under mu_, or gives nullopt before any
// map has arrived. The job and merge paths take it before entering the store and hand their
// callbacks a pointer to this copy; a null pointer means there is no map policy.
std::optional<patch::PatchPolicy> Agent::mapPatchPolicy() {
  std::lock_guard lk(mu_);
  if (!netmap_) return std::nullopt;
  return netmap_->patch;
}

void Agent::markUserAppsDueLocked(nodeState& s, base::Time now, const patch::PatchPolicy& policy,
                                  const patch::RunOptions& opts) {
  // s.userApps is replaced only when openPass yields a pass. Otherwise the earlier pass stays as
  // it was, due or not.
  if (auto pass = userapps::openPass(now, policy, opts, patchZone())) s.userApps = rawOf(*pass);
}

bool Agent::dueLocked(const nodeState& s, const patch::PatchPolicy* mapPolicy, const std::string& session,
                      const std::string& user, base::Time now) {
  return userapps::due(recordOf<userapps::userAppsState>(s.userApps), mapPolicy, session, user, now);
}

std::vector<std::string> Agent::userAppsExcludeLocked(const nodeState& s, const patch::PatchPolicy* mapPolicy) {
  return userapps::excludeList(recordOf<userapps::userAppsState>(s.userApps), mapPolicy);
}

userapps::userAppsState Agent::userAppsPass() {
  return store_.read([](const nodeState& s) { return recordOf<userapps::userAppsState>(s.userApps); });
}

std::vector<patch::PyLineJob> Agent::pyLineFor(const std::string& user) {
  return userapps::pyLineFor(userPyLineJobs(), user);
}

// Builds the whole job inside one store read, so the due flag, period, exclude list and both
// queues all come from the same state. The pip queue goes out whole, while the Python-line jobs
// are narrowed to this user.
userapps::UserAppsJob Agent::userAppsJob(const std::string& session, const std::string& user, base::Time now) {
  auto mp = mapPatchPolicy();
  const patch::PatchPolicy* policy = mp ? &*mp : nullptr;
  return store_.read([&](const nodeState& s) {
    userapps::UserAppsJob j;
    j.Due = dueLocked(s, policy, session, user, now);
    j.Period = userapps::period(recordOf<userapps::userAppsState>(s.userApps));
    j.ExcludeApps = userAppsExcludeLocked(s, policy);
    j.Pip = recordOf<std::vector<patch::PipJob>>(s.userPip);
    j.PyLine = userapps::pyLineFor(recordOf<std::vector<patch::PyLineJob>>(s.userPyLine), user);
    return j;
  });
}

base::Status Agent::mergeUserApps(base::Time now, const std::string& session, const std::string& user,
                                  const std::string& period, const std::vector<patch::PatchItem>& items,
                                  const std::string& errorText, bool done) {
  auto mp = mapPatchPolicy();
  const patch::PatchPolicy* policy = mp ? &*mp : nullptr;
  userapps::UserAppsResult r{session, user, period, items, errorText, done};
  // Decodes the last report (only when one is stored) and the pass, lets userapps::merge change
  // both copies, then writes them back together.
  return store_.update([&](nodeState& s) -> base::Status {
    std::optional<patch::PatchReport> last;
    if (!s.lastPatch.value.is_null()) last = recordOf<patch::PatchReport>(s.lastPatch);
    auto pass = recordOf<userapps::userAppsState>(s.userApps);
    // A refused merge returns before either field is written, so the stored report and pass stay
    // unchanged. The endpoint turns this error into a 409.
    if (auto st = userapps::merge(last, pass, policy, now, r); !st) return st;
    s.lastPatch = rawOf(*last);
    s.userApps = rawOf(pass);
    return {};
  });
}

// The queue and the last report change in one store update. Logging and any SIEM restart run after
// it, outside the store, and only an upgrade with no error asks for a restart.
base::Status Agent::userPipDone(const std::string& user, const std::string& name, const std::string& path,
                                const std::string& error, bool needsUser) {
  userapps::PipResult r{user, name, path, error, needsUser};
  auto item = store_.update([&](nodeState& s) -> base::Result<patch::PatchItem> {
    auto queue = recordOf<std::vector<patch::PipJob>>(s.userPip);
    std::optional<patch::PatchReport> last;
    if (!s.lastPatch.value.is_null()) last = recordOf<patch::PatchReport>(s.lastPatch);
    auto it = userapps::pipDone(queue, last, r);
    if (!it) return it;
    // An emptied pip queue is stored as an empty raw record rather than as an empty list.
    s.userPip = queue.empty() ? base::rec::Raw{} : rawOf(queue);
    if (last) s.lastPatch = rawOf(*last);
    return it;
  });
  if (!item) return base::fail(item.error());
  if (!item->Error.empty()) {
    logf_("vulnfix: {}'s tray couldn't upgrade the Python library {}: {}", item->User, item->ID, item->Error);
  } else {
    logf_("vulnfix: {}'s tray upgraded the Python library {}", item->User, item->ID);
    siemRestartAfterPip();
  }
  return {};
}

// The log line carries the tray's own summary, not text taken from the matched item. When a line
// was removed, the SIEM agent is restarted at once on a patch-job thread, without the ten-minute
// throttle that pip upgrades go through.
base::Status Agent::userPyLineDone(const std::string& user, const std::string& oldLine, const std::string& newLine,
                                   const std::string& summary, bool removed, bool failed) {
  userapps::PyLineDone d{user, oldLine, newLine, summary, removed, failed};
  auto item = store_.update([&](nodeState& s) -> base::Result<patch::PatchItem> {
    auto queue = recordOf<std::vector<patch::PyLineJob>>(s.userPyLine);
    std::optional<patch::PatchReport> last;
    if (!s.lastPatch.value.is_null()) last = recordOf<patch::PatchReport>(s.lastPatch);
    auto it = userapps::pyLineDone(queue, last, d);
    if (!it) return it;
    // Unlike the pip queue, this queue is written back even when it is empty.
    s.userPyLine = rawOf(queue);
    if (last) s.lastPatch = rawOf(*last);
    return it;
  });
  if (!item) return base::fail(item.error());
  logf_("vulnfix: {}'s tray: {}", item->User, summary);
  if (removed) {
    std::lock_guard lk(patchJobs_.mu);
    patchJobs_.threads.emplace_back([this] { restartSiemAgent(); });
  }
  return {};
}

// A zero stamp means no restart yet. With the last restart at t, a call at t+5 min is skipped. A
// call at t+10 min is not under ten minutes, so it restarts and the stamp becomes t+10. A stamp
// later than now never blocks a restart.
void Agent::siemRestartAfterPip() {
  base::Time now = clock()->now();
  {
    std::lock_guard lk(patchMu_);
    if (!pipWazuhRestart_.isZero() && now >= pipWazuhRestart_ && now.sub(pipWazuhRestart_) < kSiemRestartEvery) {
      return;
    }
    // The stamp is set under patchMu_ before the thread starts, so two calls inside the window
    // start only one restart.
    pipWazuhRestart_ = now;
  }
  std::lock_guard lk(patchJobs_.mu);
  // Restart threads are kept in patchJobs_.threads and appended under that member's own mutex.
  patchJobs_.threads.emplace_back([this] { restartSiemAgent(); });
}

// Each POST route maps a body that fails to decode to 400 and a refusal from the store step to
// 409. On success it sends the patch report again and answers 204.
void Agent::userAppsAPI(statusServer& s, const base::Context&) {
  s.handle("GET", "/tray/user-apps", true, [this](const http::ServerRequest& r) {
    // GET only reads state. The job is built for the session and user named in the query, at the
    // current time.
    auto job = userAppsJob(r.queryValue("session"), r.queryValue("user"), clock()->now());
    return jsonAnswer(200, base::rec::toJSON(job));
  });

  s.handle("POST", "/tray/user-apps", true, [this](const http::ServerRequest& r) {
    auto res = userapps::decodeUserAppsResult(r.body);
    if (!res) return textAnswer(400, res.error().message());
    if (auto st = mergeUserApps(clock()->now(), res->Session, res->User, res->Period, res->Items, res->Error,
                                res->Done);
        !st) {
      return textAnswer(409, st.error().message());
    }
    // Sent only after the update is committed, so the resent report holds the merged outcome.
    resendPatchReport();
    return noContent();
  });

  s.handle("POST", "/tray/user-pip", true, [this](const http::ServerRequest& r) {
    auto res = userapps::decodePipResult(r.body);
    if (!res) return textAnswer(400, res.error().message());
    if (auto st = userPipDone(res->User, res->Name, res->Path, res->Error, res->NeedsUser); !st) {
      return textAnswer(409, st.error().message());
    }
    resendPatchReport();
    return noContent();
  });

  s.handle("POST", "/tray/user-pyline", true, [this](const http::ServerRequest& r) {
    auto res = userapps::decodePyLineDone(r.body);
    if (!res) return textAnswer(400, res.error().message());
    if (auto st = userPyLineDone(res->User, res->Old, res->New, res->Summary, res->Removed, res->Failed); !st) {
      return textAnswer(409, st.error().message());
    }
    resendPatchReport();
    return noContent();
  });
}

}  // namespace merivane::agent
