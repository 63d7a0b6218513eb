/*
 * Tests the fix decisions and the fix, comply and vulnfix tasks against FakeHost, an in-memory
 * Host. Each test fills FakeHost's tables (queued scan reports, fix results, pip answers, Python
 * installs, the patch report), runs a task or fixVulnPackages, and then checks both the returned
 * summary or error and the calls FakeHost recorded. Scans are consumed in call order, so how many
 * scans a task takes decides which report it sees. FakeHost's clock only moves when pip runs,
 * which lets the Python time budget be exercised. Pip can also cancel the task's context to
 * simulate the agent stopping midway.
 */
#include "fixes/fixes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

namespace merivane::fixes {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Defaults to high severity and a command containing no blocked marker. The Remediation and Detail
// texts reappear in the expected errors of the fix task ("do it by hand", "still fails:
// observed").
posture::Finding finding(std::string id, std::string title, std::string status, std::string sev = "high",
                         std::string cmd = "Set-Thing -On") {
  posture::Finding f;
  f.ID = std::move(id);
  f.Title = std::move(title);
  f.Status = std::move(status);
  f.Severity = std::move(sev);
  f.FixCommand = std::move(cmd);
  f.Remediation = "do it by hand";
  f.Detail = "observed";
  return f;
}

// Positional fields are name, fixed, type, path, version and condition. An empty type makes the
// package a program that goes to the patch run.
VulnPackage pkg(std::string name, std::string fixed = "", std::string type = "", std::string path = "",
                std::string version = "", std::string cond = "") {
  VulnPackage p;
  p.name = std::move(name);
  p.fixed = std::move(fixed);
  p.type = std::move(type);
  p.path = std::move(path);
  p.version = std::move(version);
  p.condition = std::move(cond);
  return p;
}

patch::PatchItem item(std::string title, std::string id, std::string kind = "app") {
  return patch::PatchItem{std::move(title), std::move(id), std::move(kind)};
}

// A machine in memory: scans give the reports queued in order, fixes and
// pip upgrades answer from tables, and every call is recorded.
struct FakeHost : Host {
  std::vector<posture::Report> scans;  // consumed in order; the last one repeats
  size_t scanAt = 0;
  std::optional<posture::Report> last;
  // A finding with no entry here gets a default FixResult, which carries no error.
  std::map<std::string, posture::FixResult> fixes;  // by finding ID
  std::vector<std::string> fixed;
  // Every runPatch call returns this same result, so a second run counts its installed items
  // again.
  base::Result<patch::PatchReport> patchRep = patch::PatchReport{};
  std::vector<patch::RunOptions> patchRuns;
  // A name missing here upgrades with an empty text. The other answers route a library to another
  // list, as EveryPackageGetsOneOutcome checks.
  std::map<std::string, base::Result<std::string>> pip;  // by name; missing: upgraded
  std::vector<std::string> pipCalls;
  bool pipQueueFull = false;
  std::vector<std::string> pipQueued;
  std::map<std::string, patch::PythonInstalls> pythons;
  patch::PyLineResult lineResult;
  std::vector<std::string> lineMoves, lineQueued;
  std::map<std::string, std::string> selfUpdating;
  int siemRestarts = 0;
  int runScans = 0;
  std::vector<std::string> logs;
  // now() returns this clock, which only pipUpgrade advances, so time passes only while pip runs.
  std::chrono::steady_clock::time_point clock{};
  std::chrono::minutes perPip{0};
  // With cancelOnPip set, the first pip call cancels this context, simulating the agent stopping
  // during pip.
  base::Context cancelAfterPip = base::Context::background();
  bool cancelOnPip = false;

  // With no reports queued, this fails with "collector failed", the error the last fix-task case
  // expects.
  base::Result<posture::Report> next() {
    if (scans.empty()) return base::fail("collector failed");
    // The index is clamped, so once the queue is used up its last report repeats for every later
    // scan.
    auto r = scans[std::min(scanAt, scans.size() - 1)];
    scanAt++;
    return r;
  }
  // freshScan, scan and runScan all share one queue, so each call takes the next report whichever
  // method makes it.
  base::Result<posture::Report> freshScan(const base::Context&) override { return next(); }
  base::Result<posture::Report> scan(const base::Context&) override { return next(); }
  posture::FixResult fix(const base::Context&, const posture::Finding& f) override {
    fixed.push_back(f.ID);
    auto it = fixes.find(f.ID);
    return it == fixes.end() ? posture::FixResult{} : it->second;
  }
  base::Status runScan(const base::Context&) override {
    runScans++;
    auto r = next();
    // A failed scan returns its error and leaves the last report untouched.
    if (!r) return std::unexpected(r.error());
    last = *r;
    return {};
  }
  std::optional<posture::Report> lastReport() override { return last; }
  base::Result<patch::PatchReport> runPatch(const base::Context&, const patch::RunOptions& o) override {
    patchRuns.push_back(o);
    return patchRep;
  }
  base::Result<std::string> pipUpgrade(const base::Context&, const std::string& name, const std::string& path,
                                       const std::string& fixed) override {
    // An empty fixed version still shows as a trailing "|", as in "pillow|p2|".
    pipCalls.push_back(name + "|" + path + "|" + fixed);
    clock += perPip;
    // Cancellation happens after the clock moves and before the answer, so this call still returns
    // its table result.
    if (cancelOnPip) cancelAfterPip.cancel();
    auto it = pip.find(name);
    return it == pip.end() ? base::Result<std::string>(std::string()) : it->second;
  }
  bool queueUserPip(const std::string& name, const std::string&, const std::string&) override {
    // A full queue refuses without recording, which makes the library need a person instead.
    if (pipQueueFull) return false;
    pipQueued.push_back(name);
    return true;
  }
  // operator[] gives an empty PythonInstalls for a line never set, so the line has no machine
  // install and no users.
  patch::PythonInstalls findPython(const std::string& line) override { return pythons[line]; }
  patch::PyLineResult upgradePythonLine(const base::Context&, const std::string& o, const std::string& n,
                                        const std::string&) override {
    lineMoves.push_back(o + "->" + n);
    // The canned result gets Old and New from the arguments, so the summary texts name the real
    // lines.
    auto r = lineResult;
    r.Old = o;
    r.New = n;
    return r;
  }
  void queueUserPyLine(const std::string& o, const std::string& n, const std::string&) override {
    lineQueued.push_back(o + "->" + n);
  }
  std::optional<std::string> selfUpdated(const std::string& name) override {
    auto it = selfUpdating.find(name);
    if (it == selfUpdating.end()) return std::nullopt;
    return it->second;
  }
  void restartSiemAgent() override { siemRestarts++; }
  void log(const std::string& line) override { logs.push_back(line); }
  std::chrono::steady_clock::time_point now() override { return clock; }
};

posture::Report report(int score, std::vector<posture::Finding> fs) {
  posture::Report r;
  r.Score = score;
  r.Findings = std::move(fs);
  return r;
}

base::Context bg() { return base::Context::background(); }

// Each case breaks exactly one rule of automaticFix: the ID list, the empty command, exact case,
// or one of the four command markers.
TEST(Decisions, AutomaticFix) {
  struct Case {
    posture::Finding f;
    bool want;
  } cases[] = {
      {finding("uac", "UAC is on", "fail"), true},
      {finding("firewall", "Firewall", "fail", "high", "Set-NetFirewallProfile -Enabled True"), true},
      {finding("rdp", "RDP off", "fail"), false},                    // never automatic
      {finding("disk-encryption", "Disk", "fail"), false},
      {finding("uac", "UAC is on", "fail", "high", ""), false},      // no command
      {finding("UAC", "UAC is on", "fail"), false},                  // the set is exact
      {finding("firewall", "Firewall", "fail", "high", "Start-Process wf.msc"), false},
      {finding("auto-updates", "Updates", "fail", "high", "start ms-settings:windowsupdate"), false},
      {finding("antivirus", "AV", "fail", "high", "CONTROL.EXE /name x"), false},
      {finding("firewall", "Firewall", "fail", "high", "sudo ufw enable"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(automaticFix(c.f), c.want) << c.f.ID << " " << c.f.FixCommand;
}

// "3.12" against "3.11.0" is newer because both have two parts. "12" against "11" fails because
// each has only one.
TEST(Decisions, ReleaseLinesAndReasons) {
  struct Line {
    const char *a, *b;
    bool want;
  } lines[] = {
      {"3.12.1", "3.11.4", true}, {"3.11.9", "3.11.4", false}, {"3.12", "3.11.0", true}, {"4.0", "3.99", true},
      {"1.0rc1", "0.9", false},   {"2:1.2-3", "1.0", false},   {"", "3.11", false},     {"3.12", "", false},
      {"12", "11", false},  // one part only
  };
  for (const auto& l : lines) EXPECT_EQ(newerLine(l.a, l.b), l.want) << l.a << " vs " << l.b;

  EXPECT_TRUE(sideBySide("Python 3.11.4 (64-bit)"));
  EXPECT_TRUE(sideBySide("Microsoft .NET Runtime - 6.0.25"));
  EXPECT_TRUE(sideBySide("Microsoft Visual C++ 2015 Redistributable"));
  EXPECT_FALSE(sideBySide("7-Zip 23.01"));

  // The first reason comes from a side-by-side name whose fix is on a newer line (8.0 to 11.0).
  // The second has a newer line but a name that isn't side-by-side, so it falls to the known-fixed
  // case. The third strips "Package " and trims the padded version.
  struct Reason {
    VulnPackage p;
    std::string want;
  } reasons[] = {
      {pkg("Java 8 Update 381", "11.0.1", "", "", "8.0.381"),
       "fixed only in 11.0.1, a newer release line: install that version and move to it, then remove this one"},
      {pkg("7-Zip", "3.12", "", "", "3.11"),
       "fixed in 3.12, which its update source doesn't offer yet: update it from inside the app or its website"},
      {pkg("Steam", "", "", "", "2.10.91.91", "Package equal to  2.10.91.91 "),
       "only version 2.10.91.91 is affected; an app that updates itself (Steam, for one) can keep that number in "
       "Windows' list of programs while being up to date: check its version in the app"},
      {pkg("Foo", "", "", "", "1.0", "Package less than 2.1"), "affected: less than 2.1; no fixed version is known yet"},
      {pkg("Foo"), "no update available yet"},
  };
  for (const auto& r : reasons) EXPECT_EQ(noUpdateReason(r.p), r.want) << r.p.name;
}

TEST(Decisions, ListClipsAtEight) {
  EXPECT_EQ(list({}), "");
  EXPECT_EQ(list({"a", "b"}), "a, b");
  // Ten texts: the first eight, then " and 2 more".
  EXPECT_EQ(list({"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}), "1, 2, 3, 4, 5, 6, 7, 8 and 2 more");
}

TEST(VulnPackages, EveryPackageGetsOneOutcome) {
  FakeHost h;
  patch::PatchReport rep;
  // The patch report installs one listed program and fails another. The remaining programs in the
  // run match neither item.
  rep.Installed = {item("Mozilla Firefox (x64 en-US) 127.0 -> 128.0", "Mozilla.Firefox")};
  rep.Failed = {item("Notepad++ 8.6 -> 8.7", "Notepad++.Notepad++")};
  h.patchRep = rep;
  h.selfUpdating["Steam"] = "updates itself";
  // The four pip answers cover a plain failure, a non-empty text (needs a person), already updated
  // (counts as updated) and the user_python error kind (queued for the user's tray).
  h.pip["urllib3"] = base::fail("pip: ERROR: boom");
  h.pip["pillow"] = std::string("this Python's folders can be changed by others");
  h.pip["requests"] = std::unexpected(patch::AlreadyUpdated("2.32.3"));
  h.pip["numpy"] = std::unexpected(base::Error("installed in a user's own Python (x)").withKind("user_python"));

  // The duplicate last entry is dropped by distinct. "PYPI" is not exactly "pypi", so that package
  // is treated as a program.
  std::vector<VulnPackage> pkgs = {
      pkg("Mozilla Firefox (x64 en-US)", "128.0"),
      pkg("Notepad++ (64-bit x64)", "8.7"),
      pkg("Steam"),
      pkg("Unknown Thing", "", "rpm"),  // an unknown type is a program
      pkg("urllib3", "2.2.2", "pypi", "C:\\P\\Lib\\site-packages\\urllib3-2.0.0.dist-info\\METADATA"),
      pkg("pillow", "", "pypi", "p2"),
      pkg("requests", "2.32.0", "pypi", "p3"),
      pkg("numpy", "", "pypi", "p4"),
      pkg("jinja2", "3.1.4", "PYPI", "p5"),  // the type is exact: a program
      pkg("Mozilla Firefox (x64 en-US)", "128.0"),  // listed twice
  };
  VulnFixResult r = fixVulnPackages(bg(), h, pkgs);
  // One patch run, for exactly the programs named.
  ASSERT_EQ(h.patchRuns.size(), 1u);
  // One run, with programs in first-seen order. It includes the self-updating name but leaves out
  // the pypi libraries and the duplicate.
  EXPECT_THAT(h.patchRuns[0].Packages,
              ElementsAre("Mozilla Firefox (x64 en-US)", "Notepad++ (64-bit x64)", "Steam", "Unknown Thing", "jinja2"));
  // All is false because this run patches only the named packages, not everything pending.
  EXPECT_FALSE(h.patchRuns[0].All);
  EXPECT_THAT(h.pipCalls, ElementsAre("urllib3|C:\\P\\Lib\\site-packages\\urllib3-2.0.0.dist-info\\METADATA|2.2.2",
                                      "pillow|p2|", "requests|p3|2.32.0", "numpy|p4|"));
  // Updated lists pip's outcome before the patch run's.
  EXPECT_THAT(r.Updated, ElementsAre("requests (already updated to 2.32.3; Wazuh catches up at its next scan)",
                                     "Mozilla Firefox (x64 en-US)"));
  EXPECT_THAT(r.Failed, ElementsAre("urllib3 (pip: ERROR: boom)", "Notepad++ (64-bit x64)"));
  EXPECT_THAT(r.NeedPerson, ElementsAre("pillow (this Python's folders can be changed by others)"));
  EXPECT_THAT(r.HandedToUser, ElementsAre("numpy"));
  EXPECT_THAT(h.pipQueued, ElementsAre("numpy"));
  // The self-updating name gets the host's text because the patch report had no item for it.
  EXPECT_THAT(r.SelfUpdating, ElementsAre("Steam (updates itself)"));
  // Programs the patch run didn't install or fail get noUpdateReason. "jinja2" has a fixed version
  // and no installed version, so it takes the known-fixed text.
  EXPECT_THAT(r.NoUpdate, ElementsAre("Unknown Thing (no update available yet)",
                                      "jinja2 (fixed in 3.1.4, which its update source doesn't offer yet: update it "
                                      "from inside the app or its website)"));
  // Installed is 1 while Updated holds two entries.
  EXPECT_EQ(r.Installed, 1);
  EXPECT_EQ(r.FailedCount, 2);  // pip's failure and the patch run's
  EXPECT_FALSE(r.Err);
  EXPECT_THAT(h.logs, ::testing::Contains("vulnfix: upgrading the Python package urllib3 2.2.2 "
                                          "(C:\\P\\Lib\\site-packages\\urllib3-2.0.0.dist-info\\METADATA)"));
}

TEST(VulnPackages, PythonLines) {
  // 3.11 -> 3.12 is a new line: moved machine-wide and queued for a user;
  // 3.11.9 stays on the line and goes to the patch run; the 32-bit install
  // is never moved here.
  FakeHost h;
  // The 3.11 line has a machine-wide install and one user's own install.
  h.pythons["3.11"] = patch::PythonInstalls{"C:\\Python311", {{"S-1-5-21-1", "C:\\Users\\ann\\Python311"}}};
  h.lineResult.NewDir = "C:\\Python312";
  h.lineResult.Moved = {"requests"};
  h.lineResult.Removed = true;
  // 3.11.4 to 3.12.1 changes the line, so it is moved. 3.10.2 to 3.10.11 stays on its line and
  // goes to the patch run, as does the 32-bit install.
  auto r = fixVulnPackages(bg(), h,
                           {pkg("Python 3.11.4 (64-bit)", "3.12.1"), pkg("Python 3.10.2 (64-bit)", "3.10.11"),
                            pkg("Python 3.11.4 (32-bit)", "3.12.1")});
  EXPECT_THAT(h.lineMoves, ElementsAre("3.11->3.12"));
  EXPECT_THAT(h.lineQueued, ElementsAre("3.11->3.12"));
  ASSERT_EQ(h.patchRuns.size(), 1u);
  EXPECT_THAT(h.patchRuns[0].Packages, ElementsAre("Python 3.10.2 (64-bit)", "Python 3.11.4 (32-bit)"));
  ASSERT_EQ(r.Updated.size(), 1u);
  // The text is built from NewDir, the count of Moved libraries and Removed.
  EXPECT_EQ(r.Updated[0],
            "Python 3.11.4 (64-bit) (Python 3.12 installed (C:\\Python312), 1 library moved to it; Python 3.11 removed)");
  EXPECT_EQ(r.Installed, 1);
  ASSERT_EQ(r.HandedToUser.size(), 1u);
  // "1 user(s)" is the length of the line's user list.
  EXPECT_EQ(r.HandedToUser[0],
            "Python 3.11.4 (64-bit) (installed for 1 user(s): their Merivane tray installs Python 3.12, moves the "
            "libraries and removes 3.11 if no project environment uses it)");

  // A move that kept the old line needs a person; one that failed counts as
  // failed; one that finds no install has no update.
  FakeHost k;
  // Only a machine install is set, with no users, so nothing is queued for a tray.
  k.pythons["3.11"].machine = "C:\\Python311";
  k.lineResult.NewDir = "C:\\Python312";
  // A project environment still using the old line keeps it, which needs a person and counts in
  // NeedsUserCount.
  k.lineResult.Venvs = {"D:\\proj\\.venv"};
  auto kept = fixVulnPackages(bg(), k, {pkg("Python 3.11.4 (64-bit)", "3.12.1")});
  ASSERT_EQ(kept.NeedPerson.size(), 1u);
  EXPECT_THAT(kept.NeedPerson[0], HasSubstr("Python 3.11 kept: project environments still use it (D:\\proj\\.venv)"));
  EXPECT_EQ(kept.NeedsUserCount, 1);
  // The result is reset so that only Error is set for the failing move.
  k.lineResult = {};
  k.lineResult.Error = "winget is not installed";
  auto bad = fixVulnPackages(bg(), k, {pkg("Python 3.11.4 (64-bit)", "3.12.1")});
  EXPECT_THAT(bad.Failed, ElementsAre("Python 3.11.4 (64-bit) (moving Python 3.11 to 3.12: winget is not installed)"));
  FakeHost none;
  // No 3.9 install is known, so the package lands in NoUpdate with the newer-line reason and a
  // note about the install. No patch run happens at all.
  auto missing = fixVulnPackages(bg(), none, {pkg("Python 3.9.1 (64-bit)", "3.12.1", "", "", "3.9.1")});
  ASSERT_EQ(missing.NoUpdate.size(), 1u);
  EXPECT_THAT(missing.NoUpdate[0], HasSubstr("fixed only in 3.12.1, a newer release line"));
  EXPECT_THAT(missing.NoUpdate[0], HasSubstr("; Merivane couldn't find where it's installed, or its user isn't signed in)"));
  EXPECT_TRUE(none.patchRuns.empty());
}

TEST(VulnPackages, PythonBudgetQueueAndInterruption) {
  FakeHost h;
  // At 20 minutes a call against the 30-minute budget: before "a" 0 minutes have passed, before
  // "b" 20, and before "c" 40, so "c" is never tried.
  h.perPip = std::chrono::minutes(20);
  h.pip["b"] = std::unexpected(base::Error("installed in a user's own Python (x)").withKind("user_python"));
  h.pipQueueFull = true;
  auto r = fixVulnPackages(bg(), h, {pkg("a", "", "pypi", "p1"), pkg("b", "", "pypi", "p2"), pkg("c", "", "pypi", "p3")});
  EXPECT_THAT(h.pipCalls, ElementsAre("a|p1|", "b|p2|"));
  EXPECT_THAT(r.Updated, ElementsAre("a"));
  EXPECT_THAT(r.NeedPerson,
              ElementsAre("b (in a user's own Python, and too many are already waiting for their tray: upgrade it as "
                          "that user)",
                          "c (not tried: this task's time for Python libraries ran out; run it again)"));

  // The agent stopping during pip: nothing more runs, nothing is reported.
  FakeHost s;
  // The task and the fake share this cancellable context, so cancelling it inside pip stops the
  // task.
  base::Context ctx = bg().withCancel();
  s.cancelAfterPip = ctx;
  s.cancelOnPip = true;
  auto out = vulnFixTask(ctx, s, {pkg("a", "", "pypi", "p1"), pkg("Foo")});
  // A value holding an empty optional is the task cut short. It is neither done nor failed.
  ASSERT_TRUE(out.has_value());
  EXPECT_FALSE(out->has_value());
  // No patch run starts once the context is cancelled during pip.
  EXPECT_TRUE(s.patchRuns.empty());
  EXPECT_THAT(s.logs, ::testing::Contains(
                          "tasks: patching for Wazuh's findings interrupted; it runs again when Merivane starts"));
}

TEST(FixTask, Flows) {
  auto uacFail = finding("uac", "User Account Control is on", "fail");
  auto uacPass = finding("uac", "User Account Control is on", "pass");
  auto noCmd = finding("disk-encryption", "Disk is encrypted", "fail", "high", "");

  {  // Another case finds the check; the rescan shows it fixed.
    FakeHost h;
    // The first report finds the check and the second, taken after the fix, shows it passing.
    h.scans = {report(70, {uacFail}), report(100, {uacPass})};
    // "UAC" finds "uac" because findFinding ignores case.
    auto r = fixTask(bg(), h, "UAC");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(**r, "fixed: User Account Control is on");
    EXPECT_THAT(h.fixed, ElementsAre("uac"));
    EXPECT_THAT(h.logs, ElementsAre("tasks: applying fix for User Account Control is on: Set-Thing -On"));
  }
  {  // Already passing: rescans, no fix.
    FakeHost h;
    h.scans = {report(100, {uacPass})};
    auto r = fixTask(bg(), h, "uac");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(**r, "already fixed: User Account Control is on");
    // An already passing check still triggers one runScan, and no fix runs.
    EXPECT_EQ(h.runScans, 1);
    EXPECT_TRUE(h.fixed.empty());
  }
  struct Fail {
    std::string id;
    std::vector<posture::Report> scans;
    std::optional<posture::FixResult> fix;
    std::string want;
  } fails[] = {
      {"nope", {report(90, {uacFail})}, std::nullopt, "this device has no check \"nope\""},
      {"disk-encryption", {report(90, {noCmd})}, std::nullopt, "Disk is encrypted has no automatic fix; do it by hand"},
      {"uac", {report(90, {uacFail})}, posture::FixResult{"  access denied\n", base::Error("exit status 1")},
       "User Account Control is on: exit status 1 access denied"},
      {"uac", {report(90, {uacFail})}, std::nullopt,
       "ran the fix for User Account Control is on but the check still fails: observed"},
      {"uac", {}, std::nullopt, "collector failed"},
  };
  for (const auto& c : fails) {
    FakeHost h;
    h.scans = c.scans;
    // Only "uac" ever gets a fix result, because the other IDs never reach fix.
    if (c.fix) h.fixes["uac"] = *c.fix;
    auto r = fixTask(bg(), h, c.id);
    ASSERT_FALSE(r.has_value()) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST(ComplyTask, OnlyRDPFailing) {
  FakeHost h;
  auto rdp = finding("rdp", "Remote Desktop is off", "fail", "medium");
  // Only one report is queued, so the rescan repeats it and the score stays at 85.
  h.scans = {report(85, {rdp, finding("uac", "UAC", "pass")})};
  auto r = complyTask(bg(), h, {});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(**r, "security score 85 -> 85; 0 update(s) installed; still failing: Remote Desktop is off");
  EXPECT_TRUE(h.fixed.empty());
  ASSERT_EQ(h.patchRuns.size(), 1u);
  // Comply's first patch run installs everything pending, hence All.
  EXPECT_TRUE(h.patchRuns[0].All);
  EXPECT_EQ(h.runScans, 1);
  // With no packages given, the SIEM agent is not restarted.
  EXPECT_EQ(h.siemRestarts, 0);
}

TEST(ComplyTask, FixesInSeverityOrderPatchesAndPackages) {
  FakeHost h;
  auto fw = finding("firewall", "Firewall is on", "fail", "high", "Set-NetFirewallProfile -Enabled True");
  auto smb = finding("smb1", "SMB1 is off", "fail", "critical", "Disable-SMB1");
  // Its command contains "Start-Process", so it is never fixed even though its ID is in the list.
  auto guest = finding("guest-account", "Guest is off", "fail", "medium", "Start-Process net");  // skipped
  auto av = finding("antivirus", "Antivirus is on", "fail", "low", "Enable-AV");
  h.fixes["antivirus"] = posture::FixResult{"no AV here", base::Error("exit status 2")};
  // Fixes run by severity (critical, high, then low), and the rescan report scores 80.
  h.scans = {report(40, {fw, guest, av, smb}), report(80, {guest, av})};
  patch::PatchReport rep;
  rep.Installed = {item("Mozilla Firefox (x64 en-US) 127.0 -> 128.0", "Mozilla.Firefox")};
  rep.RestartPending = true;
  h.patchRep = rep;
  auto r = complyTask(bg(), h, {pkg("Mozilla Firefox (x64 en-US)", "128.0"), pkg("7-Zip", "24.0")});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_THAT(h.fixed, ElementsAre("smb1", "firewall", "antivirus"));
  // Firefox came with the full run; only 7-Zip goes to the package step.
  ASSERT_EQ(h.patchRuns.size(), 2u);
  EXPECT_THAT(h.patchRuns[1].Packages, ElementsAre("7-Zip"));
  EXPECT_EQ(h.siemRestarts, 1);
  // "2 update(s)" counts the same one-item report once for each of the two runs. The antivirus fix
  // is listed as failed, not as applied.
  EXPECT_EQ(**r,
            "security score 40 -> 80; 2 fix(es) applied (SMB1 is off, Firewall is on); 2 update(s) installed; "
            "Wazuh's findings without an update yet: 7-Zip (fixed in 24.0, which its update source doesn't offer yet: "
            "update it from inside the app or its website); restart needed to finish; fixes that failed: Antivirus is "
            "on (exit status 2 no AV here); still failing: Guest is off, Antivirus is on");
}

TEST(ComplyTask, FailsWhenNothingHelped) {
  FakeHost h;
  auto av = finding("antivirus", "Antivirus is on", "fail", "high", "Enable-AV");
  h.fixes["antivirus"] = posture::FixResult{"", base::Error("exit status 2")};
  h.scans = {report(70, {av})};
  h.patchRep = base::fail("a backup is running; patching starts after it");
  auto r = complyTask(bg(), h, {pkg("7-Zip", "24.0")});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "security score 70 -> 70; updates not installed: a backup is running; patching starts after it; fixes "
            "that failed: Antivirus is on (exit status 2); still failing: Antivirus is on");
  // Only the full run happens, because its error stops the package step.
  EXPECT_EQ(h.patchRuns.size(), 1u);  // the package step is skipped after a patch error
}

TEST(VulnFixTask, Summaries) {
  {
    FakeHost h;
    auto r = vulnFixTask(bg(), h, {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "no packages to patch");
  }
  {  // The Firefox example: the display name's key matches winget's title.
    FakeHost h;
    patch::PatchReport rep;
    rep.Installed = {item("Mozilla Firefox (x64 en-US) 127.0 -> 128.0", "Mozilla.Firefox")};
    h.patchRep = rep;
    // The second package matches no report item, so it ends up in the no-update part.
    auto r = vulnFixTask(bg(), h, {pkg("Mozilla Firefox (x64 en-US)", "128.0"), pkg("Foo", "", "", "", "", "")});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(**r, "1 of 2 vulnerable package(s) updated: Mozilla Firefox (x64 en-US); no update available yet: Foo "
                   "(no update available yet)");
    // An updated package restarts the SIEM agent once.
    EXPECT_EQ(h.siemRestarts, 1);
  }
  {  // The patch run could not start and nothing was updated: its error.
    FakeHost h;
    h.patchRep = base::fail("a patch run is already running");
    auto r = vulnFixTask(bg(), h, {pkg("7-Zip")});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "a patch run is already running");
    // Nothing was updated, so there is no restart and the patch error becomes the task's error.
    EXPECT_EQ(h.siemRestarts, 0);
  }
  {  // Something failed and nothing updated: failed with the summary.
    FakeHost h;
    h.pip["a"] = base::fail("pip: nope");
    // The two identical libraries are merged by distinct, giving one pip call and "0 of 1".
    auto r = vulnFixTask(bg(), h, {pkg("a", "", "pypi", "p"), pkg("a", "", "pypi", "p")});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "0 of 1 vulnerable package(s) updated; failed: a (pip: nope)");
    EXPECT_EQ(h.pipCalls.size(), 1u);
  }
  {  // The patch run's own error after pip upgraded one: done, saying so.
    FakeHost h;
    patch::PatchReport rep;
    // The report's own error with no items: pip's upgrade still makes the task done, and the
    // summary carries that error.
    rep.Error = "Windows Update failed";
    h.patchRep = rep;
    auto r = vulnFixTask(bg(), h, {pkg("a", "", "pypi", "p"), pkg("7-Zip")});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(**r, "1 of 2 vulnerable package(s) updated: a; the other updates didn't run: Windows Update failed");
  }
}

}  // namespace
}  // namespace merivane::fixes
