/*
 * Tests the patch run end to end against a scripted engine. selectUpdates is checked as a table
 * over one fixed list of pending updates. Run is driven through a FakeEngine that replays listings
 * and records every install batch. The summary, status line, printout and JSON record are compared
 * as exact strings. Run lists pending updates, installs the selected ones and may list again to
 * count what remains, so each engine script supplies the listings that Run will ask for, in order.
 * A ticking clock makes a run's start and finish times differ.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "patch/patch.h"

namespace merivane::patch {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;

// os builds an operating-system update whose last field marks it as a security update; app builds
// an app update that is never marked as security.
Update os(std::string title, std::string id, bool sec) { return Update{std::move(title), std::move(id), "os", sec}; }
Update app(std::string title, std::string id) { return Update{std::move(title), std::move(id), "app", false}; }

// An enabled policy with a three-hour window on weekday 2 from 02:00 and automatic restart; only
// the scope, app inclusion and excluded app IDs vary between tests.
PatchPolicy pol(std::string scope, bool apps, std::vector<std::string> exclude = {}) {
  PatchPolicy p;
  p.enabled = true;
  p.scope = std::move(scope);
  p.apps = apps;
  p.exclude_apps = std::move(exclude);
  p.window = PatchWindow{{2}, "02:00", 3};
  p.restart = "auto";
  return p;
}

// Two security OS updates, one non-security OS update and two apps. Every selection case expects
// IDs in this same order, so selection keeps the listing's order.
const std::vector<Update> kPending = {
    os("2026-12 Cumulative Update for Windows 11 (KB5050001)", "KB5050001", true),
    os("Security Intelligence Update for Microsoft Defender Antivirus (KB2267602)", "KB2267602", true),
    os("2026-12 .NET Framework Preview (KB5050099)", "KB5050099", false),
    app("Mozilla Firefox (x64 en-US) 127.0 -> 128.0", "Mozilla.Firefox"),
    app("7-Zip 23.01 -> 24.07", "7zip.7zip"),
};

// Reduces a selection to its IDs so that cases compare plain strings.
std::vector<std::string> ids(const std::vector<Update>& us) {
  std::vector<std::string> out;
  for (const auto& u : us) out.push_back(u.ID);
  return out;
}

// The cases expect the following. Scope "all" adds the non-security OS update. Apps appear only
// when apps are on. Exclusions and IDs match ignoring case. Only filters titles by a
// case-insensitive substring. Naming Packages or IDs replaces scope and Only, but never lets an
// excluded app through. A Windows package name brings in the security OS updates.
TEST(Select, Rules) {
  struct {
    const char* name;
    PatchPolicy p;
    RunOptions o;
    std::vector<std::string> want;
  } cases[] = {
      {"security and apps", pol("security", true), {}, {"KB5050001", "KB2267602", "Mozilla.Firefox", "7zip.7zip"}},
      {"security, apps off", pol("security", false), {}, {"KB5050001", "KB2267602"}},
      {"all", pol("all", false), {}, {"KB5050001", "KB2267602", "KB5050099"}},
      {"excluded app", pol("security", true, {"mozilla.firefox"}), {}, {"KB5050001", "KB2267602", "7zip.7zip"}},
      {"only, any case", pol("all", true), {.Only = "defender"}, {"KB2267602"}},
      {"targeted by package", pol("security", false), {.Packages = {"Mozilla Firefox (x64 en-US)"}}, {"Mozilla.Firefox"}},
      {"targeted by ID, case ignored, only ignored",
       pol("security", false),
       {.Only = "nothing", .IDs = {"kb5050099", "7ZIP.7ZIP"}},
       {"KB5050099", "7zip.7zip"}},
      {"targeted never takes an excluded app",
       pol("all", true, {"Mozilla.Firefox"}),
       {.Packages = {"Mozilla Firefox (x64 en-US)"}, .IDs = {"Mozilla.Firefox"}},
       {}},
      {"windows name takes security updates", pol("security", false), {.Packages = {"Windows 11 Pro"}},
       {"KB5050001", "KB2267602"}},
  };
  // The case name is streamed into the failure message so that a failing row can be identified.
  for (const auto& c : cases) EXPECT_EQ(ids(selectUpdates(kPending, c.p, c.o)), c.want) << c.name;
}

// An engine that answers from lists and records what it was asked.
class FakeEngine : public Engine {
 public:
  // Pending answers with entry min(calls, size-1): one entry serves every call, and two entries
  // give the first listing, then the second for every later call.
  std::vector<base::Result<std::vector<Update>>> pending;  // one per call, last repeats
  // When unset, Install reports every given update as installed.
  std::function<Result(const base::Context&, const std::vector<Update>&)> install;
  bool restartKeys = false;
  // Each Install call's update list, in call order; tests check that it stays empty when nothing
  // should be installed.
  std::vector<std::vector<Update>> installed;
  // The policy that each listing received, so a test can see how Run changed it.
  std::vector<PatchPolicy> policies;
  size_t calls = 0;

  // Records the batch before answering, so the record exists even when the hook blocks or cancels
  // the run.
  Result Install(const base::Context& ctx, const PatchPolicy&, const std::vector<Update>& us) override {
    installed.push_back(us);
    if (install) return install(ctx, us);
    Result r;
    for (const auto& u : us) r.Installed.push_back(itemOf(u));
    return r;
  }
  base::Result<std::vector<Update>> Pending(const base::Context&, const PatchPolicy& p) override {
    policies.push_back(p);
    auto r = pending[std::min(calls, pending.size() - 1)];
    // calls counts listings; tests read it to show that Run did not list a second time.
    calls++;
    return r;
  }
  base::Status Restart(const base::Context&, std::chrono::seconds, const std::string&) override { return {}; }
  // Run's RestartPending comes from this answer, not from the install result.
  bool RestartPending(const base::Context&) override { return restartKeys; }
};

// Collects logged lines for exact comparison.
struct Log {
  std::vector<std::string> lines;
  // The callback keeps a pointer to this Log, so the Log must outlive the run that logs through
  // it.
  base::Logf logf() {
    return base::Logf([this](std::string_view l) { lines.emplace_back(l); });
  }
};

// Starts at a fixed instant and adds one second on each call. The shared pointer lets every copy
// of the returned function advance the same clock, so Started is always earlier than Finished.
std::function<base::Time()> ticking() {
  auto t = std::make_shared<base::Time>(base::Time::fromUnix(1'800'000'000));
  return [t] {
    *t = t->add(1s);
    return *t;
  };
}

TEST(RunTest, InstallsAndCountsWhatRemains) {
  FakeEngine e;
  // The second listing: the failed security update is still pending, along with the non-security
  // OS update.
  std::vector<Update> after = {kPending[0], kPending[2]};
  e.pending = {kPending, after};
  // Scripted outcome: one update fails with an error text, one app needs the user, and the rest
  // install.
  e.install = [](const base::Context&, const std::vector<Update>& us) {
    Result r;
    for (const auto& u : us) {
      if (u.ID == "KB5050001") {
        r.Failed.push_back(itemOf(u, "install failed 0x80070005"));
      } else if (u.ID == "7zip.7zip") {
        auto it = itemOf(u, "needs an administrator");
        it.NeedsUser = true;
        r.NeedsUser.push_back(it);
      } else {
        r.Installed.push_back(itemOf(u));
      }
    }
    // The engine's own count. The expected Remaining of 1 shows that Run ignores it and instead
    // filters the second listing through the policy; of those two updates, only the security one
    // is selected.
    r.Remaining = 9;
    return r;
  };
  e.restartKeys = true;
  Log log;
  // With the security scope and apps on, four of the five updates are selected, hence "installing
  // 4 update(s)".
  PatchReport rep = patch::Run(base::Context::background(), e, log.logf(), pol("security", true), {.Trigger = "window"}, ticking());
  EXPECT_EQ(rep.Trigger, "window");
  EXPECT_LT(rep.Started, rep.Finished);
  EXPECT_EQ(rep.Installed.size(), 2u);
  ASSERT_EQ(rep.Failed.size(), 1u);
  EXPECT_EQ(rep.NeedsUser.size(), 1u);
  // The failed update is still pending and selected: it counts.
  EXPECT_EQ(rep.Remaining, 1);
  EXPECT_TRUE(rep.RestartPending);  // from the engine, the install said no
  EXPECT_EQ(rep.Error, "");
  // Each failed and each needs-user item gets its own line with title and error, between the
  // opening line and the closing counts.
  EXPECT_THAT(log.lines, ElementsAre("patch: installing 4 update(s)",
                                     "patch: 2026-12 Cumulative Update for Windows 11 (KB5050001) failed: install failed 0x80070005",
                                     "patch: 7-Zip 23.01 -> 24.07 needs the user: needs an administrator",
                                     "patch: 2 installed, 1 failed, 1 need the user, 1 remaining, restart needed: true"));
  // The summary leaves out Remaining.
  EXPECT_EQ(patchSummary(rep), "2 update(s) installed, 1 failed, 1 need the user; restart needed");
}

TEST(RunTest, AllWidensThePolicyForThisRun) {
  FakeEngine e;
  // An empty second listing makes Remaining zero.
  e.pending = {kPending, std::vector<Update>{}};
  Log log;
  // All widens scope and apps for this run only; the first recorded policy shows that the change
  // reached the engine.
  PatchReport rep = patch::Run(base::Context::background(), e, log.logf(), pol("security", false), {.Trigger = "now", .All = true});
  EXPECT_EQ(e.policies[0].scope, "all");
  EXPECT_TRUE(e.policies[0].apps);
  // All five pending updates are installed, including the non-security OS update and both apps.
  EXPECT_EQ(rep.Installed.size(), kPending.size());
  EXPECT_EQ(rep.Remaining, 0);
}

TEST(RunTest, ListingFailsOrNothingToDo) {
  FakeEngine e;
  // A single failing listing; its error text becomes the report's error word for word.
  e.pending = {base::Result<std::vector<Update>>(std::unexpected(base::Error("Windows Update search failed: boom")))};
  Log log;
  PatchReport rep = patch::Run(base::Context::background(), e, log.logf(), pol("security", true), {.Trigger = "now"});
  EXPECT_EQ(rep.Error, "Windows Update search failed: boom");
  EXPECT_TRUE(e.installed.empty());
  // Finished is stamped even when the run ends at the listing.
  EXPECT_FALSE(rep.Finished.isZero());
  EXPECT_THAT(log.lines, ElementsAre("patch: Windows Update search failed: boom"));
  EXPECT_EQ(patchSummary(rep), "patching failed: Windows Update search failed: boom");

  FakeEngine idle;
  // Only the non-security OS update is pending, and the security scope doesn't select it, so Run
  // installs nothing.
  idle.pending = {std::vector<Update>{kPending[2]}};
  Log l2;
  PatchReport r2 = patch::Run(base::Context::background(), idle, l2.logf(), pol("security", true), {.Trigger = "now"});
  EXPECT_TRUE(idle.installed.empty());
  EXPECT_THAT(l2.lines, Contains("patch: nothing to install"));
  EXPECT_EQ(patchSummary(r2), "0 update(s) installed");
}

TEST(RunTest, ServiceStopsDuringInstall) {
  FakeEngine e;
  e.pending = {kPending};
  // The run gets a cancellable context; cancelling it inside the install hook stands for the
  // service stopping mid-install.
  base::Context parent = base::Context::background().withCancel();
  e.install = [&](const base::Context&, const std::vector<Update>& us) {
    parent.cancel();
    Result r;
    r.Installed.push_back(itemOf(us[0]));
    r.Failed.push_back(itemOf(us[1], "cut off"));
    return r;
  };
  Log log;
  PatchReport rep = patch::Run(parent, e, log.logf(), pol("security", true), {.Trigger = "window"});
  // The expected result of an interruption: what installed is kept, failures are dropped, no
  // second listing is made, and the error is the fixed interrupted text.
  EXPECT_TRUE(rep.Interrupted);
  EXPECT_TRUE(rep.Failed.empty());
  EXPECT_EQ(rep.Installed.size(), 1u);
  EXPECT_EQ(rep.Error, kInterruptedError);
  EXPECT_EQ(e.calls, 1u);  // no second listing
  EXPECT_EQ(patchSummary(rep), std::string("patching interrupted: ") + std::string(kInterruptedError));
}

TEST(RunTest, TimeLimit) {
  // runLimit is shared state. It is restored right after Run, before the expectations, so later
  // tests see the original limit even if an expectation below fails.
  auto saved = runLimit;
  runLimit = 50ms;
  FakeEngine e;
  e.pending = {kPending};
  // Blocks until the run's context ends, so only the time limit can end this install.
  e.install = [](const base::Context& ctx, const std::vector<Update>&) {
    ctx.wait();
    return Result{};
  };
  Log log;
  PatchReport rep = patch::Run(base::Context::background(), e, log.logf(), pol("security", true), {.Trigger = "window"});
  runLimit = saved;
  // Hitting the limit is reported as an error rather than as an interruption, and there is still
  // no second listing.
  EXPECT_FALSE(rep.Interrupted);
  EXPECT_EQ(rep.Error, kRunLimitError);
  EXPECT_EQ(e.calls, 1u);
}

TEST(Texts, StatusLineAndAgo) {
  struct {
    std::chrono::nanoseconds d;
    const char* want;
  } ago[] = {{59s, "just now"}, {61s, "1m ago"}, {59min, "59m ago"}, {1h, "1h ago"}, {47h + 59min, "47h ago"},
             {48h, "2d ago"}, {24h * 9 + 5h, "9d ago"}};
  // Boundaries: under a minute reads "just now", and 61s rounds down to 1m. 47h59m stays in hours.
  // From 48h on, days are whole hours divided by 24, so 9 days 5 hours reads 9d.
  for (const auto& c : ago) EXPECT_EQ(shortAgo(c.d), c.want);

  base::Time now = base::Time::fromUnix(1'800'000'000);
  // ok has no items and no error, and finished three hours before now.
  PatchReport ok;
  ok.Finished = now.add(-3h);
  PatchReport some = ok;
  some.Installed = {PatchItem{.Title = "a"}, PatchItem{.Title = "b"}};
  some.Failed = {PatchItem{.Title = "c"}};
  PatchReport bad = ok;
  bad.Error = "boom";
  PatchReport cut = bad;
  cut.Interrupted = true;
  // With no report and no policy shown, the status line is empty.
  EXPECT_EQ(PatchStatusLine(now, {}), "");
  EXPECT_EQ(PatchStatusLine(now, {.policyShown = true}), "patches: not run yet");
  EXPECT_EQ(PatchStatusLine(now, {.last = ok}), "patches: up to date (3h ago)");
  // A pending restart replaces "up to date".
  EXPECT_EQ(PatchStatusLine(now, {.last = ok, .restartPending = true}), "patches: restart needed");
  EXPECT_EQ(PatchStatusLine(now, {.last = some, .restartPending = true}), "patches: 2 installed, 1 failed, restart needed");
  // An error or an interruption takes precedence over counts; cut carries both an error and the
  // interrupted flag.
  EXPECT_EQ(PatchStatusLine(now, {.last = bad}), "patches: last run failed: boom");
  EXPECT_EQ(PatchStatusLine(now, {.last = cut}),
            "patches: last run interrupted; it carries on when Merivane starts again");
}

TEST(Texts, PrintedReport) {
  PatchReport r;
  r.Finished = base::parseRFC3339("2026-12-15T03:04:00Z").value();
  r.Trigger = "window";
  // An item's User is printed as "(for ...)" after its title.
  r.Installed = {PatchItem{.Title = "KB1 update"}, PatchItem{.Title = "App 1 -> 2", .User = "ana"}};
  r.NeedsUser = {PatchItem{.Title = "Other", .Error = "needs an administrator"}};
  r.Remaining = 2;
  // The second argument alone asks for the restart line; the report's own RestartPending is not
  // set here.
  EXPECT_EQ(printReport(r, true, utcZone()),
            "Last run: 2026-12-15 03:04 (window)\n"
            "Installed (2):\n"
            "  KB1 update\n"
            "  App 1 -> 2 (for ana)\n"
            "Needs the user (1):\n"
            "  Other\n"
            "      needs an administrator\n"
            "2 update(s) still waiting.\n"
            "A restart is needed to finish installing updates.\n");
  PatchReport empty;
  empty.Finished = r.Finished;
  empty.Trigger = "now";
  // With no items and no error, the printout says up to date.
  EXPECT_EQ(printReport(empty, false, utcZone()), "Last run: 2026-12-15 03:04 (now)\nNothing to install: up to date.\n");
  empty.Error = "boom";
  empty.Interrupted = true;
  // For the same error, Interrupted prints "Stopped" instead of "FAILED".
  EXPECT_EQ(printReport(empty, false, utcZone()), "Last run: 2026-12-15 03:04 (now)\nStopped: boom\n");
  empty.Interrupted = false;
  EXPECT_EQ(printReport(empty, false, utcZone()), "Last run: 2026-12-15 03:04 (now)\nFAILED: boom\n");
}

TEST(Records, ReportJSON) {
  PatchReport r;
  r.Started = base::parseRFC3339("2026-12-15T03:00:00Z").value();
  r.Finished = base::parseRFC3339("2026-12-15T03:04:00Z").value();
  r.Trigger = "now";
  r.Failed = {PatchItem{.Title = "X", .ID = "KB1", .Kind = "os", .Error = "e"}};
  // Empty item lists are left out of the JSON, while remaining and restart_pending are always
  // written.
  EXPECT_EQ(base::rec::toJSON(r),
            R"({"started":"2026-12-15T03:00:00Z","finished":"2026-12-15T03:04:00Z","trigger":"now",)"
            R"("failed":[{"title":"X","id":"KB1","kind":"os","error":"e"}],"remaining":0,"restart_pending":false})");
  // The round trip must restore an equal report.
  auto back = base::rec::fromJSON<PatchReport>(base::rec::toJSON(r));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, r);
}

}  // namespace
}  // namespace merivane::patch
