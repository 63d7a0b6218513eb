// One patch run: list, select, install, list again, report.
#include <algorithm>

#include "base/text.h"
#include "patch/patch.h"

namespace merivane::patch {

// Time limit for one Run, applied to the context given to the engine; Run reports kRunLimitError
// once it has expired.
std::chrono::nanoseconds runLimit = std::chrono::hours(2);

namespace {

// A run is targeted when any package names or IDs are given.
bool targeted(const RunOptions& o) { return !o.Packages.empty() || !o.IDs.empty(); }

// The app ID is matched against exclude_apps ignoring case.
bool excluded(const PatchPolicy& p, const std::string& id) {
  return std::any_of(p.exclude_apps.begin(), p.exclude_apps.end(),
                     [&](const std::string& x) { return base::equalFold(x, id); });
}

}  // namespace

PatchItem itemOf(const Update& u, std::string error) {
  PatchItem it;
  it.Title = u.Title;
  it.ID = u.ID;
  it.Kind = u.Kind;
  it.Error = std::move(error);
  return it;
}

// Excluded apps are dropped even from targeted runs. A targeted run keeps only updates matching a
// package pattern or an ID, ignoring scope, apps and Only. Otherwise apps need policy.apps, other
// updates need scope "all" or a security flag, and Only must appear in the title ignoring case.
std::vector<Update> selectUpdates(const std::vector<Update>& updates, const PatchPolicy& policy, const RunOptions& opts) {
  std::vector<Update> out;
  std::string only = base::toLower(opts.Only);
  for (const auto& u : updates) {
    bool app = u.Kind == kKindApp;
    if (app && excluded(policy, u.ID)) continue;
    if (targeted(opts)) {
      bool hit = std::any_of(opts.Packages.begin(), opts.Packages.end(),
                             [&](const std::string& n) { return MatchPackage(n, u.Title, u.ID, u.Kind, u.Security); }) ||
                 std::any_of(opts.IDs.begin(), opts.IDs.end(), [&](const std::string& id) { return base::equalFold(id, u.ID); });
      if (hit) out.push_back(u);
      continue;
    }
    if (app && !policy.apps) continue;
    // E.g. a non-app update without the security flag, under any scope but "all", is dropped here.
    if (!(app || policy.scope == "all" || u.Security)) continue;
    if (!only.empty() && base::toLower(u.Title).find(only) == std::string::npos) continue;
    out.push_back(u);
  }
  return out;
}

// Clears Failed and replaces any earlier error with kInterruptedError.
bool interrupted(const base::Context& ctx, PatchReport& rep, const base::Logf& logf) {
  if (!ctx.done()) return false;
  rep.Interrupted = true;
  rep.Failed.clear();
  rep.Error = std::string(kInterruptedError);
  logf("patch: {}", rep.Error);
  return true;
}

PatchReport Run(const base::Context& parent, Engine& engine, const base::Logf& logf, const PatchPolicy& policyIn,
                const RunOptions& opts, const std::function<base::Time()>& now) {
  PatchReport rep;
  rep.Started = now();
  rep.Trigger = opts.Trigger;
  base::Context ctx = parent.withTimeout(runLimit);
  // The destructor stamps Finished and cancels ctx on every return path, including the early ones.
  struct Finish {
    PatchReport& rep;
    const std::function<base::Time()>& now;
    base::Context& ctx;
    ~Finish() {
      rep.Finished = now();
      ctx.cancel();
    }
  } finish{rep, now, ctx};

  PatchPolicy policy = policyIn;
  // Widening the policy makes Pending list everything, and selectUpdates then narrows the list to
  // the targets.
  if (targeted(opts) || opts.All) {
    policy.scope = "all";
    policy.apps = true;
  }

  auto pending = engine.Pending(ctx, policy);
  // parent, not ctx, is checked, so a cancelled caller reports an interruption rather than the
  // engine's error, while ctx expiring alone is left for the run-limit check.
  if (interrupted(parent, rep, logf)) return rep;
  if (!pending) {
    rep.Error = pending.error().message();
    logf("patch: {}", rep.Error);
    return rep;
  }
  std::vector<Update> chosen = selectUpdates(*pending, policy, opts);
  Result res;
  if (!chosen.empty()) {
    logf("patch: installing {} update(s)", chosen.size());
    res = engine.Install(ctx, policy, chosen);
    rep.Installed = res.Installed;
    rep.Failed = res.Failed;
    rep.NeedsUser = res.NeedsUser;
    rep.Remaining = res.Remaining;
    rep.RestartPending = res.RestartPending;
    for (const auto& f : res.Failed) logf("patch: {} failed: {}", f.Title, f.Error);
    for (const auto& n : res.NeedsUser) logf("patch: {} needs the user: {}", n.Title, n.Error);
  } else {
    logf("patch: nothing to install");
  }
  if (interrupted(parent, rep, logf)) return rep;
  // The parent is still live, so only runLimit can have ended ctx.
  if (ctx.done()) {
    rep.Error = std::string(kRunLimitError);
    logf("patch: {}", rep.Error);
    return rep;
  }
  // Remaining is recounted from a fresh list. If that listing fails, the count from Install stays.
  if (auto again = engine.Pending(ctx, policy)) {
    rep.Remaining = static_cast<int>(selectUpdates(*again, policy, opts).size());
  }
  // A restart reported by Install stays set even if the engine's own check says otherwise.
  rep.RestartPending = res.RestartPending || engine.RestartPending(ctx);
  logf("patch: {} installed, {} failed, {} need the user, {} remaining, restart needed: {}", rep.Installed.size(),
       rep.Failed.size(), rep.NeedsUser.size(), rep.Remaining, rep.RestartPending);
  return rep;
}

}  // namespace merivane::patch
