// The fix, comply and vulnfix tasks, and the walk over a vulnerable-package
// list.
#include <fmt/format.h>

#include <algorithm>

#include "base/text.h"
#include "fixes/fixes.h"

namespace merivane::fixes {
namespace {

std::string trimmed(std::string_view s) { return std::string(base::trimSpace(s)); }

std::string errText(const posture::FixResult& r) { return r.err ? r.err->message() : ""; }

std::string joinNote(std::string_view name, std::string_view note) { return fmt::format("{} ({})", name, note); }

}  // namespace

// Upgrades a Python interpreter line to the major.minor of p.fixed. Machine-wide installs are
// upgraded here and sorted by the outcome. Per-user installs are queued for each user's tray. Both
// branches can run for one package, and a package found in neither place goes to NoUpdate.
void movePythonLine(const base::Context& ctx, Host& h, const std::string& line, VulnFixResult& r,
                    const VulnPackage& p) {
  auto parts = base::split(p.fixed, '.');
  // Example: fixed "3.12.4" splits into 3 and 12, giving "3.12"; a fixed value with no dot is used
  // whole.
  const std::string newLine = parts.size() >= 2 ? parts[0] + "." + parts[1] : p.fixed;
  patch::PythonInstalls where = h.findPython(line);
  if (!where.machine.empty()) {
    h.log(fmt::format("vulnfix: moving Python {} to {}", line, newLine));
    patch::PyLineResult res = h.upgradePythonLine(ctx, line, newLine, p.name);
    std::string item = joinNote(p.name, res.Summary());
    // Fixed only once the vulnerable line is gone: a kept old line still
    // needs a person.
    if (res.Error.empty() && res.Removed) {
      r.Updated.push_back(std::move(item));
      r.Installed++;
    } else if (!res.Error.empty()) {
      r.Failed.push_back(std::move(item));
      r.FailedCount++;
    } else {
      r.NeedPerson.push_back(std::move(item));
      r.NeedsUserCount++;
    }
  }
  // User installs are queued whatever happened to the machine-wide install above, so one package
  // can appear both in a machine list and in HandedToUser.
  if (!where.users.empty()) {
    h.queueUserPyLine(line, newLine, p.name);
    r.HandedToUser.push_back(fmt::format(
        "{} (installed for {} user(s): their Merivane tray installs Python {}, moves the libraries and removes {} if no "
        "project environment uses it)",
        p.name, where.users.size(), newLine, line));
  }
  // This case adds to no counter, only to the NoUpdate list.
  if (where.machine.empty() && where.users.empty()) {
    r.NoUpdate.push_back(p.name + " (" + noUpdateReason(p) +
                         "; Merivane couldn't find where it's installed, or its user isn't signed in)");
  }
}

// Walks the deduplicated list and takes each package one of three ways. Python interpreter lines
// go through movePythonLine. pypi libraries are upgraded one at a time with pip within
// kPythonBudget. Everything else is collected and sent to a single patch run after the loop. On
// cancellation it returns early with Interrupted set, and later packages are left unreported.
VulnFixResult fixVulnPackages(const base::Context& ctx, Host& h, const std::vector<VulnPackage>& all) {
  VulnFixResult r;
  const auto start = h.now();
  std::vector<VulnPackage> programs;
  for (const auto& p : distinct(all)) {
    std::string line = patch::PyLineOf(p.name);
    // Takes the interpreter route only for a name PyLineOf maps to a line, not a 32-bit build and
    // not a pypi library. The package also needs a fixed version that newerLine accepts against
    // the line with ".0" appended.
    if (!line.empty() && p.name.find("32-bit") == std::string::npos && p.type != "pypi" && !p.fixed.empty() &&
        newerLine(p.fixed, line + ".0")) {
      movePythonLine(ctx, h, line, r, p);
      continue;
    }
    // Non-pypi packages are collected before the budget check, so running out of Python time never
    // drops them from the patch run.
    if (p.type != "pypi") {
      programs.push_back(p);
      continue;
    }
    if (ctx.done()) {
      r.Interrupted = true;
      return r;
    }
    // Once the budget is spent, each remaining pypi package is listed as needing a person instead
    // of being tried.
    if (h.now() - start > kPythonBudget) {
      r.NeedPerson.push_back(p.name + " (not tried: this task's time for Python libraries ran out; run it again)");
      continue;
    }
    h.log(fmt::format("vulnfix: upgrading the Python package {}{} ({})", p.name, p.fixed.empty() ? "" : " " + p.fixed,
                      p.path));
    // pipUpgrade yields either an error or a note. An empty note means upgraded, and a non-empty
    // note means it ran but a person must finish.
    auto note = h.pipUpgrade(ctx, p.name, p.path, p.fixed);
    // Checked right after the upgrade, so an upgrade cut off by cancellation is reported as
    // interrupted, not as a failure.
    if (ctx.done()) {
      r.Interrupted = true;
      return r;
    }
    if (!note) {
      const base::Error& e = note.error();
      // Already-updated packages are listed as updated but not counted in Installed, since nothing
      // was installed now.
      if (e.is(patch::kAlreadyUpdatedKind)) {
        r.Updated.push_back(joinNote(p.name, e.message()));
      } else if (patch::isUserPython(e)) {
        // A false return from queueUserPip is reported as the user's queue being full, and the
        // package goes to NeedPerson.
        if (h.queueUserPip(p.name, p.path, p.fixed)) {
          r.HandedToUser.push_back(p.name);
        } else {
          r.NeedPerson.push_back(p.name +
                                 " (in a user's own Python, and too many are already waiting for their tray: upgrade "
                                 "it as that user)");
        }
      } else {
        r.Failed.push_back(joinNote(p.name, e.message()));
        r.FailedCount++;
      }
    } else if (!note->empty()) {
      r.NeedPerson.push_back(joinNote(p.name, *note));
    } else {
      r.Updated.push_back(p.name);
      r.Installed++;
    }
  }
  // With no programs, the pip and interpreter results are final.
  if (programs.empty()) return r;

  // All non-pypi packages go into one run started now. A failure of the run as a whole returns
  // without sorting those packages but keeps whatever the Python part already put in r.
  patch::RunOptions o;
  o.Trigger = std::string(patch::kTriggerNow);
  for (const auto& p : programs) o.Packages.push_back(p.name);
  auto rep = h.runPatch(ctx, o);
  if (!rep) {
    r.Err = rep.error();
    return r;
  }
  if (rep->Interrupted) {
    r.Interrupted = true;
    return r;
  }
  if (!rep->Error.empty()) {
    r.Err = base::Error(rep->Error);
    return r;
  }
  // Counters come from the run's whole lists, but the per-package sorting below goes by name
  // through anyMatch.
  r.Installed += static_cast<int>(rep->Installed.size());
  r.FailedCount += static_cast<int>(rep->Failed.size());
  r.NeedsUserCount += static_cast<int>(rep->NeedsUser.size());
  r.Restart = r.Restart || rep->RestartPending;
  // Order of checks: installed first, then failed or needs-user (both listed as Failed), then a
  // self-updating note, and finally no update with its reason.
  for (const auto& p : programs) {
    if (anyMatch(p.name, rep->Installed)) {
      r.Updated.push_back(p.name);
    } else if (anyMatch(p.name, rep->Failed) || anyMatch(p.name, rep->NeedsUser)) {
      r.Failed.push_back(p.name);
    } else if (auto note = h.selfUpdated(p.name)) {
      r.SelfUpdating.push_back(joinNote(p.name, *note));
    } else {
      r.NoUpdate.push_back(joinNote(p.name, noUpdateReason(p)));
    }
  }
  return r;
}

// Finds the check by id in a fresh scan and applies its FixCommand. It then rescans and judges
// success from the last report. A check that is already passing is answered without running the
// fix. A rescan failure after the fix is still a success message.
Outcome fixTask(const base::Context& ctx, Host& h, std::string_view id) {
  auto rep = h.freshScan(ctx);
  if (!rep) return std::unexpected(rep.error());
  auto f = findFinding(*rep, id);
  if (!f) return base::failf("this device has no check {}", base::quote(id));
  if (f->Status != posture::kFail) {
    (void)h.runScan(ctx);
    return std::optional<std::string>("already fixed: " + f->Title);
  }
  if (f->FixCommand.empty()) return base::failf("{} has no automatic fix; {}", f->Title, f->Remediation);
  h.log(fmt::format("tasks: applying fix for {}: {}", f->Title, f->FixCommand));
  auto res = h.fix(ctx, *f);
  // Example: title "Firewall", error "exit 1", output " denied\n" gives "Firewall: exit 1 denied";
  // the outer trim removes the trailing space left when output is empty.
  if (res.err) return base::fail(trimmed(fmt::format("{}: {} {}", f->Title, errText(res), trimmed(res.output))));
  if (auto st = h.runScan(ctx); !st) {
    return std::optional<std::string>("fix applied; rescan failed: " + st.error().message());
  }
  std::optional<posture::Finding> now;
  if (auto last = h.lastReport()) now = findFinding(*last, id);
  // A missing last report, or a check absent from it, counts as fixed.
  if (!now || now->Status != posture::kFail) return std::optional<std::string>("fixed: " + f->Title);
  return base::failf("ran the fix for {} but the check still fails: {}", f->Title, now->Detail);
}

// Runs a scan and applies automatic fixes to its failing checks, each under kComplyFixLimit. It
// then installs all pending updates and passes the vulnerable packages the patch run didn't
// install to fixVulnPackages. Next it restarts the SIEM agent if anything was installed and
// rescans. It ends with one summary line comparing scores. Cancellation at any stage returns an
// empty optional with no summary.
Outcome complyTask(const base::Context& ctx, Host& h, const std::vector<VulnPackage>& pkgs) {
  auto first = h.scan(ctx);
  if (!first) return base::failf("security scan: {}", first.error());

  std::vector<posture::Finding> failing;
  for (const auto& f : first->Findings) {
    if (f.Status == posture::kFail) failing.push_back(f);
  }
  // stable_sort keeps scan order among checks with equal severityRank; lower ranks are fixed
  // first.
  std::stable_sort(failing.begin(), failing.end(), [](const posture::Finding& a, const posture::Finding& b) {
    return posture::severityRank(a.Severity) < posture::severityRank(b.Severity);
  });
  std::vector<std::string> applied, fixFailed;
  for (const auto& f : failing) {
    if (ctx.done()) return std::optional<std::string>();
    if (!automaticFix(f)) continue;
    h.log(fmt::format("comply: fixing {}: {}", f.Title, f.FixCommand));
    base::Context fc = ctx.withTimeout(kComplyFixLimit);
    auto res = h.fix(fc, f);
    // The child context is cancelled once its fix returns. The outer context is checked next, so a
    // parent cancellation isn't recorded as a failed fix.
    fc.cancel();
    if (ctx.done()) return std::optional<std::string>();
    if (res.err) {
      // Example: "Firewall (exit 1 denied)". The closing parenthesis is appended after trimming so
      // it stays next to the text.
      fixFailed.push_back(trimmed(fmt::format("{} ({} {}", f.Title, errText(res), trimmed(res.output))) + ")");
    } else {
      applied.push_back(f.Title);
    }
  }

  patch::RunOptions o;
  o.Trigger = std::string(patch::kTriggerNow);
  o.All = true;
  auto rep = h.runPatch(ctx, o);
  std::string patchErr;
  if (!rep) patchErr = rep.error().message();
  // A failed patch run doesn't stop the task; its error only goes into the summary. Only
  // interruption or cancellation ends the task here.
  if ((rep && rep->Interrupted) || ctx.done()) return std::optional<std::string>();
  int installed = 0, failed = 0, needsUser = 0;
  bool restart = false;
  if (rep) {
    installed = static_cast<int>(rep->Installed.size());
    failed = static_cast<int>(rep->Failed.size());
    needsUser = static_cast<int>(rep->NeedsUser.size());
    restart = rep->RestartPending;
  }
  // Keeps the patch run's own count before the vulnerable-package results are added, for the
  // rescan decision below.
  const int patchInstalled = installed;

  VulnFixResult vr;
  if (!pkgs.empty() && rep) {
    std::vector<VulnPackage> keep;
    for (const auto& p : distinct(pkgs)) {
      // pypi packages are always kept. Others are dropped when the patch run already installed a
      // package of that name.
      if (p.type == "pypi" || !anyMatch(p.name, rep->Installed)) keep.push_back(p);
    }
    vr = fixVulnPackages(ctx, h, keep);
    if (vr.Interrupted || ctx.done()) return std::optional<std::string>();
    installed += vr.Installed;
    failed += vr.FailedCount;
    needsUser += vr.NeedsUserCount;
    restart = restart || vr.Restart;
  }
  if (installed > 0) h.restartSiemAgent();
  // Example: the patch run installed 3 and the package pass installed 0, so no rescan is made
  // here, and the summary uses whatever lastReport holds.
  if (patchInstalled == 0 || vr.Installed > 0) {
    if (auto st = h.runScan(ctx); !st) h.log(fmt::format("comply: rescan: {}", st.error()));
  }

  auto last = h.lastReport();
  std::string s = fmt::format("security score {}", first->Score);
  if (last) s += fmt::format(" -> {}", last->Score);
  if (!applied.empty()) s += fmt::format("; {} fix(es) applied ({})", applied.size(), list(applied));
  if (!patchErr.empty()) {
    s += "; updates not installed: " + patchErr;
  } else {
    s += fmt::format("; {} update(s) installed", installed);
  }
  if (failed > 0) s += fmt::format(", {} failed", failed);
  if (needsUser > 0) s += fmt::format(", {} need a person", needsUser);
  if (vr.Err) s += "; updates for Wazuh's findings didn't run: " + vr.Err->message();
  if (!vr.Failed.empty()) s += "; Wazuh's findings that failed: " + list(vr.Failed);
  if (!vr.HandedToUser.empty()) s += "; handed to a user's Merivane tray: " + list(vr.HandedToUser);
  if (!vr.SelfUpdating.empty()) s += "; keeping themselves up to date: " + list(vr.SelfUpdating);
  if (!vr.NeedPerson.empty()) s += "; Wazuh's findings that need a person: " + list(vr.NeedPerson);
  if (!vr.NoUpdate.empty()) s += "; Wazuh's findings without an update yet: " + list(vr.NoUpdate);
  if (restart) s += "; restart needed to finish";
  if (!fixFailed.empty()) s += "; fixes that failed: " + list(fixFailed);
  if (last) {
    std::vector<std::string> still;
    for (const auto& f : last->Findings) {
      if (f.Status == posture::kFail) still.push_back(f.Title);
    }
    s += still.empty() ? "; every check passes" : "; still failing: " + list(still);
  }
  // Success when anything was installed or applied, or when no fix failed and the patch run had no
  // error. Example: every fix failed and nothing installed, so the same summary is returned as a
  // failure.
  if (installed > 0 || !applied.empty() || (fixFailed.empty() && patchErr.empty())) return std::optional<std::string>(s);
  return base::fail(s);
}

// Deduplicates the list, runs fixVulnPackages and turns its lists into one summary line. An
// interruption logs and returns an empty optional. A run error with nothing updated is a plain
// failure.
Outcome vulnFixTask(const base::Context& ctx, Host& h, const std::vector<VulnPackage>& all) {
  if (all.empty()) return base::fail("no packages to patch");
  std::vector<VulnPackage> pkgs = distinct(all);
  VulnFixResult r = fixVulnPackages(ctx, h, pkgs);
  if (r.Interrupted) {
    h.log("tasks: patching for Wazuh's findings interrupted; it runs again when Merivane starts");
    return std::optional<std::string>();
  }
  if (r.Err && r.Updated.empty()) return base::fail(*r.Err);
  if (!r.Updated.empty()) h.restartSiemAgent();
  // The total is the distinct count. Example: 5 packages with 2 updated gives "2 of 5 vulnerable
  // package(s) updated".
  std::string s = fmt::format("{} of {} vulnerable package(s) updated", r.Updated.size(), pkgs.size());
  if (!r.Updated.empty()) s += ": " + list(r.Updated);
  if (r.Err) s += "; the other updates didn't run: " + r.Err->message();
  if (!r.Failed.empty()) s += "; failed: " + list(r.Failed);
  if (!r.HandedToUser.empty()) {
    s += "; handed to the user's Merivane tray (it works as that user while they're signed in): " +
         list(r.HandedToUser);
  }
  if (!r.SelfUpdating.empty()) s += "; keeping themselves up to date: " + list(r.SelfUpdating);
  if (!r.NeedPerson.empty()) s += "; need a person: " + list(r.NeedPerson);
  if (!r.NoUpdate.empty()) s += "; no update available yet: " + list(r.NoUpdate);
  if (r.Restart) s += "; restart needed";
  // Fails only when some package failed and none was updated. A run with only handed-off or
  // no-update packages still succeeds.
  if (!r.Updated.empty() || r.Failed.empty()) return std::optional<std::string>(s);
  return base::fail(s);
}

}  // namespace merivane::fixes
