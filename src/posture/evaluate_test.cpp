// The checks from facts: the lifecycle tables, exposed services, the score
// and the order of the report, and its JSON form.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "posture/posture.h"

namespace merivane::posture {
namespace {

using ::testing::ElementsAre;

base::Time at(std::string_view rfc3339) { return base::parseRFC3339(rfc3339).value(); }

// Only OS, name and version are set; every other fact keeps its default. That is what lets tests
// such as the one at the end of ExposedServices expect no findings from Evaluate.
Facts facts(std::string os, std::string name = "", std::string version = "") {
  Facts f;
  f.OS = std::move(os);
  f.OSName = std::move(name);
  f.OSVersion = std::move(version);
  return f;
}

// Each case drives osLifecycle with one Windows build, edition, name and display version at a
// fixed scan time. Together the cases pin the boundaries: the end date itself still counts as
// supported with 0 days left; the 60-day warning window starts at exactly 60 days; edition "Core"
// takes the Home date and "EnterpriseS" takes the LTSC row; builds below the table fail critical,
// builds above it pass; an unlisted build inside the table, a Server edition and build 0 give no
// finding.
TEST(Lifecycle, WindowsReleases) {
  struct Case {
    const char* name;
    int64_t build;
    const char* edition;
    const char* osName;
    const char* displayVer;
    const char* now;
    // The empty string marks a case where osLifecycle must return no finding at all, so severity
    // and detail are not checked.
    const char* status;  // "" when there is no finding
    const char* severity;
    const char* detail;
  };
  Case cases[] = {
      {"Windows 10 Pro after its end", 19045, "Professional", "Microsoft Windows 10 Pro", "22H2",
       "2025-10-14T00:00:01Z", "fail", "critical",
       "Windows 10 22H2 Professional stopped receiving security updates on 2025-10-14 (unless enrolled in Extended "
       "Security Updates)"},
      {"the end date itself is still supported", 19045, "Professional", "Microsoft Windows 10 Pro", "",
       "2025-10-14T00:00:00Z", "fail", "medium",
       "Windows 10 22H2 Professional stops receiving security updates on 2025-10-14 (0 day(s) left)"},
      {"LTSC row for EnterpriseS", 26100, "EnterpriseS", "Microsoft Windows 11 IoT Enterprise LTSC 2024", "24H2",
       "2030-01-01T00:00:00Z", "pass", "critical", "Windows 11 LTSC 2024 (24H2) supported until 2034-10-10"},
      {"Enterprise, 61 days left", 22631, "Enterprise", "Microsoft Windows 11 Enterprise", "23H2",
       "2026-09-09T23:00:00Z", "pass", "critical", "Windows 11 23H2 supported until 2026-11-10"},
      {"Enterprise, 60 days left", 22631, "Enterprise", "Microsoft Windows 11 Enterprise", "23H2",
       "2026-09-10T23:00:00Z", "fail", "medium",
       "Windows 11 23H2 Enterprise stops receiving security updates on 2026-11-10 (60 day(s) left)"},
      {"Home date for Core", 22631, "Core", "Microsoft Windows 11 Home", "23H2", "2025-12-01T00:00:00Z", "fail",
       "critical", "Windows 11 23H2 Core stopped receiving security updates on 2025-11-11"},
      {"display version added when the name lacks it", 26100, "Professional", "Microsoft Windows 11 Pro", "24H2-x",
       "2025-01-01T00:00:00Z", "pass", "critical", "Windows 11 24H2 (24H2-x) supported until 2026-10-13"},
      {"below the table", 18363, "Professional", "Microsoft Windows 10 Pro", "", "2024-01-01T00:00:00Z", "fail",
       "critical", "Windows build 18363 is years out of support"},
      {"above the table", 26300, "Professional", "Microsoft Windows 11 Pro", "", "2024-01-01T00:00:00Z", "pass",
       "critical", "Windows build 26300 (newer than this scanner's lifecycle table)"},
      {"unlisted build inside the table", 22100, "Professional", "Microsoft Windows 11 Pro", "",
       "2024-01-01T00:00:00Z", "", "", ""},
      {"server", 17763, "ServerStandard", "Microsoft Windows Server 2019 Standard", "", "2030-01-01T00:00:00Z", "", "",
       ""},
      {"no build", 0, "Professional", "Microsoft Windows 11 Pro", "", "2030-01-01T00:00:00Z", "", "", ""},
  };
  for (const auto& c : cases) {
    Facts f;
    f.OS = "windows";
    f.Build = c.build;
    f.Edition = c.edition;
    f.OSName = c.osName;
    f.DisplayVer = c.displayVer;
    auto l = osLifecycle(f, at(c.now));
    if (std::string(c.status).empty()) {
      EXPECT_FALSE(l.has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(l.has_value()) << c.name;
    EXPECT_EQ(l->ID, "os-supported");
    EXPECT_EQ(l->Status, c.status) << c.name;
    EXPECT_EQ(l->Severity, c.severity) << c.name;
    EXPECT_EQ(l->Detail, c.detail) << c.name;
    // The test expects every failing Windows lifecycle finding to carry the Windows Update
    // settings command in PowerShell plus remediation text, and a passing one to carry no fix
    // command.
    if (l->Status == "fail") {
      EXPECT_EQ(l->FixCommand, "Start-Process 'ms-settings:windowsupdate'") << c.name;
      EXPECT_EQ(l->FixShell, "powershell");
      EXPECT_FALSE(l->Remediation.empty());
    } else {
      EXPECT_TRUE(l->FixCommand.empty()) << c.name;
    }
  }
  // Linux machines get no lifecycle finding; macOS by major version.
  EXPECT_FALSE(osLifecycle(facts("linux", "Debian GNU/Linux 12 (bookworm)"), at("2030-01-01T00:00:00Z")));
  // macOS is judged by version at the scan time: 13.6 in 2024 is expected to fail at high severity
  // while 15.1 passes.
  auto mac = osLifecycle(facts("darwin", "", "13.6"), at("2024-01-01T00:00:00Z"));
  ASSERT_TRUE(mac.has_value());
  EXPECT_EQ(mac->Status, "fail");
  EXPECT_EQ(mac->Severity, "high");
  EXPECT_EQ(mac->Detail, "macOS 13.6 likely no longer receives all security fixes");
  EXPECT_EQ(osLifecycle(facts("darwin", "", "15.1"), at("2024-01-01T00:00:00Z"))->Status, "pass");
}

// Only Listening and OS are set, so exposed-services is the single finding Evaluate can produce
// here.
TEST(Evaluate, ExposedServices) {
  struct Case {
    const char* name;
    std::string os;
    std::vector<Port> listening;
    const char* status;
    const char* detail;
  };
  std::vector<Case> cases{
      {"redis on both stacks is one entry", "windows",
       {{6379, "0.0.0.0", "redis-server"}, {6379, "::", "redis-server"}, {80, "0.0.0.0", "nginx"}},
       "fail", "Redis on port 6379 (redis-server) accept connections from any network"},
      {"loopback and mesh addresses are private", "windows",
       {{3306, "127.0.0.1", "mysqld"}, {3306, "100.64.0.7", "mysqld"}, {5432, "::1", ""}, {5432, "[::1]", ""},
        {27017, "LocalHost", ""}},
       "pass", ""},
      {"SMB is left alone on Windows", "windows", {{445, "0.0.0.0", "System"}}, "pass", ""},
      {"SMB counts elsewhere", "linux", {{445, "0.0.0.0", "smbd"}, {23, "::", ""}}, "fail",
       "SMB on port 445 (smbd); Telnet on port 23 accept connections from any network"},
  };
  for (const auto& c : cases) {
    Facts f;
    f.OS = c.os;
    f.Listening = c.listening;
    Report r = Evaluate(f, at("2024-01-01T00:00:00Z"));
    ASSERT_EQ(r.Findings.size(), 1u) << c.name;
    const Finding& x = r.Findings[0];
    EXPECT_EQ(x.ID, "exposed-services");
    EXPECT_EQ(x.Status, c.status) << c.name;
    EXPECT_EQ(x.Detail, c.detail) << c.name;
    EXPECT_TRUE(x.FixCommand.empty());
  }
  // Without the list (unset) there is no finding at all.
  EXPECT_TRUE(Evaluate(facts("linux"), at("2024-01-01T00:00:00Z")).Findings.empty());
}

// Ten ordinary tools plus two Chrome entries make 12 outdated apps. The detail lists the first
// eight, summarises the rest as "and 4 more", and names Chrome once although it appears under two
// package IDs. With an internet-facing app present, the Windows finding is high and offers a
// winget fix that needs no admin rights.
TEST(Evaluate, OutdatedApps) {
  Facts f;
  f.OS = "windows";
  f.Outdated = std::vector<App>{};
  for (int i = 0; i < 10; i++) f.Outdated->push_back(App{"Tool " + std::to_string(i), "Acme.Tool" + std::to_string(i), "1", "2"});
  f.Outdated->push_back(App{"Google Chrome", "Google.Chrome", "120", "121"});
  f.Outdated->push_back(App{"Google Chrome", "Google.Chrome.Beta", "120", "121"});
  Report r = Evaluate(f, at("2024-01-01T00:00:00Z"));
  ASSERT_EQ(r.Findings.size(), 1u);
  const Finding& x = r.Findings[0];
  EXPECT_EQ(x.Severity, "high");
  EXPECT_EQ(x.Detail,
            "12 app(s) have updates: Tool 0 1 -> 2; Tool 1 1 -> 2; Tool 2 1 -> 2; Tool 3 1 -> 2; Tool 4 1 -> 2; Tool 5 1 "
            "-> 2; Tool 6 1 -> 2; Tool 7 1 -> 2; and 4 more. Internet-facing apps are outdated: Google Chrome");
  EXPECT_EQ(x.FixCommand, "winget upgrade --all --silent --accept-package-agreements --accept-source-agreements");
  EXPECT_FALSE(x.NeedsAdmin);

  // On Linux a single ordinary app gives medium severity, generic remediation and no fix command.
  f.OS = "linux";
  f.Outdated = std::vector<App>{{"Tool", "acme.tool", "1", "2"}};
  Report lin = Evaluate(f, at("2024-01-01T00:00:00Z"));
  EXPECT_EQ(lin.Findings[0].Severity, "medium");
  EXPECT_EQ(lin.Findings[0].Remediation, "Update the listed applications.");
  EXPECT_TRUE(lin.Findings[0].FixCommand.empty());
}

TEST(Evaluate, OtherSystemsChecks) {
  Facts f;
  f.OS = "linux";
  f.OSName = "Fedora Linux 40 (Workstation Edition)";
  // Three pending updates with zero security updates still fail at high severity.
  f.PendingUpdates = 3;
  f.PendingSecurity = 0;
  f.FirewallOn = false;
  f.FirewallDetail = "nftables has no input chain: all incoming traffic is accepted";
  f.DiskEncrypted = false;
  f.AutoUpdates = false;
  f.SSHRootLogin = true;
  f.SSHPasswordAuth = true;
  // LastPatchDays of 400 produces no entry in the expected list on Linux either.
  f.AVOn = false;  // Windows only: never reported here
  f.LastPatchDays = 400;
  Report r = Evaluate(f, at("2024-01-01T00:00:00Z"));
  std::vector<std::string> ids;
  for (const auto& x : r.Findings) {
    ids.push_back(x.ID + ":" + x.Severity);
    EXPECT_EQ(x.Status, "fail") << x.ID;
    if (!x.FixCommand.empty()) {
      EXPECT_EQ(x.FixShell, "sh") << x.ID;
    }
  }
  // The expected order puts failing high findings before failing medium ones; within a severity
  // the check order is kept.
  EXPECT_THAT(ids, ElementsAre("os-updates:high", "firewall:high", "disk-encryption:high", "ssh-root-login:high",
                               "auto-updates:medium", "ssh-password-auth:medium"));
  EXPECT_EQ(r.Findings[0].FixCommand, "sudo dnf upgrade -y");
  // The firewall fix is expected to be the ufw command even though the release named is Fedora.
  EXPECT_EQ(r.Findings[1].FixCommand, "sudo ufw enable");
  EXPECT_TRUE(r.Findings[2].FixCommand.empty());
  EXPECT_TRUE(r.Findings[5].FixCommand.empty());
  // With high costing 15 and medium 7, four highs and two mediums give 100 - 60 - 14 = 26.
  EXPECT_EQ(r.Score, 100 - 4 * 15 - 2 * 7);

  // The upgrade command is chosen from the OS name: Arch gets pacman, Rocky gets dnf, and Debian
  // gets apt-get.
  EXPECT_EQ(linuxUpgradeCmd(facts("", "Arch Linux")), "sudo pacman -Syu --noconfirm");
  EXPECT_EQ(linuxUpgradeCmd(facts("", "Rocky Linux 9.3")), "sudo dnf upgrade -y");
  EXPECT_EQ(linuxUpgradeCmd(facts("", "Debian GNU/Linux 12")), "sudo apt-get update && sudo apt-get upgrade -y");
}

// The cases fix the cost of each failing severity. One critical and two highs reach 40, so
// critical costs 30 when high costs 15. Medium costs 7 and low, info and an unrecognised severity
// cost 3 together (100 - 7 - 3 = 90). Eight highs would reach -20 and are floored at 0. Unknown
// and passing statuses cost nothing.
TEST(Score, ExamplesAndOrder) {
  auto fnd = [](std::string id, std::string sev, std::string status) {
    Finding f;
    f.ID = std::move(id);
    f.Severity = std::move(sev);
    f.Status = std::move(status);
    return f;
  };
  struct Case {
    const char* name;
    std::vector<Finding> findings;
    int score;
  };
  std::vector<Case> cases{
      {"one critical, two high", {fnd("a", "critical", "fail"), fnd("b", "high", "fail"), fnd("c", "high", "fail")}, 40},
      {"eight high floor at zero", std::vector<Finding>(8, fnd("h", "high", "fail")), 0},
      {"unknown and passing cost nothing", {fnd("a", "critical", "unknown"), fnd("b", "critical", "pass")}, 100},
      {"medium, low, info and an unknown severity", {fnd("a", "medium", "fail"), fnd("b", "low", "fail"),
                                                     fnd("c", "info", "fail"), fnd("d", "severe", "fail")}, 90},
  };
  for (const auto& c : cases) EXPECT_EQ(score(c.findings), c.score) << c.name;

  // The order: failing first, by severity; ties keep check order.
  Facts f;
  f.OS = "windows";
  f.RebootRequired = false;     // reboot-pending pass medium
  f.FirewallOn = false;         // firewall fail high
  f.AVOn = true;                // antivirus pass critical
  f.UACOn = true;               // uac pass high
  f.UACNoPrompt = true;         //   -> fail medium
  f.SMB1Server = true;          // smb1 fail high
  f.GuestEnabled = false;       // guest pass medium
  f.AVSigAgeDays = 30;          // antivirus-signatures fail high
  Report r = Evaluate(f, at("2024-01-01T00:00:00Z"));
  std::vector<std::string> ids;
  for (const auto& x : r.Findings) ids.push_back(x.ID);
  EXPECT_THAT(ids, ElementsAre("firewall", "antivirus-signatures", "smb1", "uac", "antivirus", "reboot-pending",
                               "guest-account"));
  // Three failing highs and one failing medium: 100 - 45 - 7 = 48.
  EXPECT_EQ(r.Score, 100 - 15 - 15 - 15 - 7);
}

TEST(Helpers, LimitLoopbackHighRisk) {
  EXPECT_THAT(limit({"a", "b"}, 2), ElementsAre("a", "b"));
  // limit keeps the first n items and, when more remain, appends one "and k more" entry; here
  // three items with n = 2 leave 1 more.
  EXPECT_THAT(limit({"a", "b", "c"}, 2), ElementsAre("a", "b", "and 1 more"));
  // The expected loopback set includes the whole 127/8 range, bracketed ::1, "localhost" in any
  // case and 100.64.x.x addresses.
  for (const char* a : {"127.0.0.1", "127.1.2.3", "::1", "[::1]", "localhost", "LOCALHOST", "100.64.1.2"}) {
    EXPECT_TRUE(isLoopback(a)) << a;
  }
  // Wildcard binds, private LAN addresses and link-local IPv6 are not loopback, so services bound
  // to them count as exposed.
  for (const char* a : {"0.0.0.0", "::", "10.0.0.1", "192.168.1.4", "fe80::1"}) EXPECT_FALSE(isLoopback(a)) << a;
  // The expectations show that high-risk apps are recognised by display name or by package ID.
  EXPECT_TRUE(isHighRiskApp(App{"Mozilla Firefox (x64 en-US)", "Mozilla.Firefox", "", ""}));
  EXPECT_TRUE(isHighRiskApp(App{"Something", "Git.Git", "", ""}));
  EXPECT_FALSE(isHighRiskApp(App{"Paint.NET", "dotPDN.PaintDotNet", "", ""}));
}

// GuestEnabled fails at medium, so the score is 100 - 7 = 93. The passing smb1 finding serialises
// only id, title, severity and status, since empty fields are left out. The scanned time keeps its
// +02:00 offset and fractional second exactly as parsed.
TEST(Report, JSONForm) {
  Facts f;
  f.OS = "windows";
  f.Hostname = "PC";
  f.OSName = "Microsoft Windows 11 Pro";
  f.OSVersion = "10.0.26100";
  f.Elevated = true;
  f.GuestEnabled = true;
  f.SMB1Server = false;
  f.Notes = {"a note"};
  Report r = Evaluate(f, at("2024-05-06T07:08:09.5+02:00"));
  // Duration is set after Evaluate, so the report's duration field is assigned separately from the
  // evaluation.
  r.Duration = "41.237s";
  EXPECT_EQ(base::rec::toJSON(r),
            R"({"hostname":"PC","os":"windows","os_name":"Microsoft Windows 11 Pro","os_version":"10.0.26100",)"
            R"("scanned":"2024-05-06T07:08:09.5+02:00","duration":"41.237s","score":93,"elevated":true,"findings":[)"
            R"({"id":"guest-account","title":"Guest account disabled","severity":"medium","status":"fail",)"
            R"("remediation":"Disable the built-in Guest account.",)"
            R"("fix_command":"Get-LocalUser | Where-Object { $_.SID.Value -like '*-501' } | Disable-LocalUser",)"
            R"("fix_shell":"powershell","needs_admin":true},)"
            R"({"id":"smb1","title":"SMBv1 disabled","severity":"high","status":"pass"}],"notes":["a note"]})");
  // Parsing the JSON back must give a report equal to the original, which checks that omitted
  // empty fields read back as empty.
  auto back = base::rec::fromJSON<Report>(base::rec::toJSON(r));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, r);
}

}  // namespace
}  // namespace merivane::posture
