// The fix, comply and vulnfix tasks in the agent: the fixes package decides,
// the agent supplies scans, fixes, patch runs, pip, Python-line moves and
// the queues for the users' trays.
#include <fmt/format.h>

#include <algorithm>

#include "agent/agent.h"
#include "base/text.h"
#include "fixes/fixes.h"
#include "patch/trust.h"
#include "patch/windows.h"
#include "platform/command.h"

namespace merivane::agent {
// The machine as the fixes package sees it.
class Agent::fixHost final : public fixes::Host {
 public:
  // Adapts an Agent to fixes::Host for one task run. Most calls go through the agent, so its
  // injected scan, fix and SIEM-restart functions apply; a few go straight to the patch and
  // posture packages. It holds only a reference, so it must not outlive the agent, and each task
  // method builds one on its stack.
  explicit fixHost(Agent& a) : a_(a) {}

  // Unlike scan below, this always runs posture::Scan directly and bypasses any scan function set
  // on the agent.
  base::Result<posture::Report> freshScan(const base::Context& ctx) override { return posture::Scan(ctx); }
  base::Result<posture::Report> scan(const base::Context& ctx) override { return a_.scan(ctx); }
  posture::FixResult fix(const base::Context& ctx, const posture::Finding& f) override { return a_.fix(ctx, f); }
  base::Status runScan(const base::Context& ctx) override { return a_.RunScan(ctx); }
  std::optional<posture::Report> lastReport() override { return a_.lastReport(); }
  base::Result<patch::PatchReport> runPatch(const base::Context& ctx, const patch::RunOptions& o) override {
    return a_.RunPatch(ctx, o);
  }
  base::Result<std::string> pipUpgrade(const base::Context& ctx, const std::string& name, const std::string& path,
                                       const std::string& fixed) override {
    // Uses the agent's pip environment as read under scanMu_ at the time of the call.
    return patch::PipUpgrade(ctx, name, path, fixed, a_.pipEnv());
  }
  bool queueUserPip(const std::string& name, const std::string& path, const std::string& fixed) override {
    return a_.queueUserPip(name, path, fixed);
  }
  patch::PythonInstalls findPython(const std::string& line) override { return patch::FindPython(line); }
  patch::PyLineResult upgradePythonLine(const base::Context& ctx, const std::string& oldLine,
                                        const std::string& newLine, const std::string& name) override {
    // Builds a runner on each call around the system runner. Winget's path is supplied as a
    // function that asks a fresh Windows engine for it.
    auto runner = patch::ServicePyRunner(platform::systemRunner(),
                                         [] { return patch::windowsEngine(patch::WinEnv{}).wingetPath(); });
    return patch::UpgradePythonLine(ctx, *runner, oldLine, newLine, name, true, patch::FixedDrives());
  }
  void queueUserPyLine(const std::string& oldLine, const std::string& newLine, const std::string& name) override {
    // Queued with no users marked done yet.
    a_.queueUserPyLine(oldLine, newLine, name, {});
  }
  std::optional<std::string> selfUpdated(const std::string& name) override { return patch::SelfUpdated(name); }
  void restartSiemAgent() override { a_.restartSiemAgent(); }
  void log(const std::string& line) override { a_.logf_("{}", line); }

 private:
  Agent& a_;
};

base::Result<posture::Report> Agent::scan(const base::Context& ctx) {
  // The function is copied under scanMu_ and called after the lock is released. A long scan
  // therefore never holds the mutex, and setters can replace the function meanwhile. With none
  // set, a plain posture scan runs.
  std::function<base::Result<posture::Report>(const base::Context&)> fn;
  {
    std::lock_guard lk(scanMu_);
    fn = scanFn_;
  }
  return fn ? fn(ctx) : posture::Scan(ctx);
}

posture::FixResult Agent::fix(const base::Context& ctx, const posture::Finding& f) {
  std::function<posture::FixResult(const base::Context&, const posture::Finding&)> fn;
  {
    std::lock_guard lk(scanMu_);
    fn = fixFn_;
  }
  // An injected fix function takes over entirely; otherwise the finding's fix runs through the
  // system command runner.
  if (fn) return fn(ctx, f);
  return posture::RunFix(ctx, *platform::systemRunner(), f);
}

void Agent::setFixFn(std::function<posture::FixResult(const base::Context&, const posture::Finding&)> fn) {
  std::lock_guard lk(scanMu_);
  fixFn_ = std::move(fn);
}

std::optional<posture::Finding> Agent::lastScanFinding(std::string_view id) const {
  std::lock_guard lk(scanMu_);
  // Nothing is found until some scan has stored a last report.
  if (!lastReport_) return std::nullopt;
  return fixes::findFinding(*lastReport_, id);
}

void Agent::setPipEnv(patch::PipEnv env) {
  std::lock_guard lk(scanMu_);
  pipEnv_ = std::move(env);
}

patch::PipEnv Agent::pipEnv() const {
  std::lock_guard lk(scanMu_);
  return pipEnv_;
}

void Agent::setSiemRestart(std::function<void()> fn) {
  std::lock_guard lk(scanMu_);
  siemRestart_ = std::move(fn);
}

void Agent::restartSiemAgent() {
  std::function<void()> fn;
  {
    std::lock_guard lk(scanMu_);
    fn = siemRestart_;
  }
  // Same copy-then-call pattern as scan: a function that has been set replaces the default
  // restartWazuhAgent call.
  if (fn) return fn();
  restartWazuhAgent();
}

bool Agent::queueUserPip(const std::string& name, const std::string& path, const std::string& fixed) {
  // Read-modify-write inside one store update. A job for the same path (compared
  // case-insensitively) is replaced with the new name and fixed version. A new path is appended
  // while fewer than kMaxUserPipJobs are queued. Otherwise the list is written back unchanged and
  // the lambda yields false.
  return store_.update([&](nodeState& s) {
    auto jobs = recordOf<std::vector<patch::PipJob>>(s.userPip);
    patch::PipJob job{name, path, fixed};
    auto same = std::find_if(jobs.begin(), jobs.end(),
                             [&](const patch::PipJob& j) { return base::equalFold(j.Path, path); });
    bool queued = true;
    if (same != jobs.end()) {
      *same = job;
    } else if (jobs.size() < patch::kMaxUserPipJobs) {
      jobs.push_back(job);
    } else {
      queued = false;
    }
    s.userPip = rawOf(jobs);
    return queued;
  });
}

void Agent::queueUserPyLine(const std::string& oldLine, const std::string& newLine, const std::string& name,
                            std::vector<std::string> doneUsers) {
  // Jobs are keyed by the exact old line. A newer request for the same line replaces the earlier
  // one, including its done users. A new line is dropped silently once kMaxUserPyLineJobs are
  // queued, and no result tells the caller.
  store_.update([&](nodeState& s) {
    auto jobs = recordOf<std::vector<patch::PyLineJob>>(s.userPyLine);
    patch::PyLineJob job{oldLine, newLine, name, std::move(doneUsers)};
    auto same = std::find_if(jobs.begin(), jobs.end(), [&](const patch::PyLineJob& j) { return j.Old == oldLine; });
    if (same != jobs.end()) {
      *same = std::move(job);
    } else if (jobs.size() < patch::kMaxUserPyLineJobs) {
      jobs.push_back(std::move(job));
    }
    s.userPyLine = rawOf(jobs);
  });
}

std::vector<patch::PipJob> Agent::userPipJobs() {
  // Decodes the stored record on each call and returns it by value, so callers can change the list
  // without touching the store.
  return store_.read([](const nodeState& s) { return recordOf<std::vector<patch::PipJob>>(s.userPip); });
}

std::vector<patch::PyLineJob> Agent::userPyLineJobs() {
  return store_.read([](const nodeState& s) { return recordOf<std::vector<patch::PyLineJob>>(s.userPyLine); });
}

base::Result<taskOutcome> Agent::fixTaskRun(const base::Context& ctx, const proto::DeviceTask& t) {
  // The finding's ID travels in "filter"; older servers put it in "target".
  const std::string& id = t.filter.empty() ? t.target : t.filter;
  // Each task builds its own host that wraps this agent for the length of the call.
  fixHost h(*this);
  return fixes::fixTask(ctx, h, id);
}

base::Result<taskOutcome> Agent::complyTaskRun(const base::Context& ctx, const proto::DeviceTask& t) {
  fixHost h(*this);
  return fixes::complyTask(ctx, h, t.packages);
}

// Like complyTaskRun, this hands the task's package list to the fixes package unchanged.
base::Result<taskOutcome> Agent::vulnFixTaskRun(const base::Context& ctx, const proto::DeviceTask& t) {
  fixHost h(*this);
  return fixes::vulnFixTask(ctx, h, t.packages);
}

}  // namespace merivane::agent
