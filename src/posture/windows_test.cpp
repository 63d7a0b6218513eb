// The Windows collector's output as facts and findings: fixtures written from
// the script's keys (bare objects where PowerShell writes one-element arrays,
// missing keys, present-but-false values), winget tables, the script itself
// and the command lines that run it.
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/file.h"
#include "base/text.h"
#include "platform/recording_runner.h"
#include "posture/posture.h"

namespace merivane::posture {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A missing file is reported as a test failure but returns "", so the caller's parse also fails
// visibly.
std::string fixture(const std::string& name) {
  auto t = base::readFile(std::string(MERIVANE_SOURCE_DIR) + "/src/posture/testdata/" + name);
  EXPECT_TRUE(t.has_value()) << name;
  return t.value_or("");
}

// value() throws on a bad timestamp, so only fixed, valid literals belong here.
base::Time at(std::string_view rfc3339) { return base::parseRFC3339(rfc3339).value(); }

// This returns nullptr when the check was left out of the report, which several tests assert on.
const Finding* find(const Report& r, std::string_view id) {
  for (const auto& f : r.Findings) {
    if (f.ID == id) return &f;
  }
  return nullptr;
}

// Evaluation uses a fixed default time so lifecycle results do not depend on the day the test
// runs. A parse failure is reported, and empty Facts are evaluated instead so the test can
// continue.
Report evaluate(std::string_view json, std::string_view now = "2024-06-01T12:00:00Z") {
  auto f = ParseWindows(json);
  EXPECT_TRUE(f.has_value()) << (f ? "" : f.error().message());
  return Evaluate(f.value_or(Facts{}), at(now));
}

TEST(ParseWindows, TypicalHomePC) {
  // Byte-order mark, a warning line first, bare objects for one-element
  // lists, winget's table with a spinner above it.
  auto f = ParseWindows(fixture("win11-home.json"));
  ASSERT_TRUE(f.has_value()) << f.error().message();
  EXPECT_EQ(f->OS, "windows");
  EXPECT_EQ(f->Hostname, "DESK-01");
  EXPECT_EQ(f->Build, 22631);
  EXPECT_EQ(f->DisplayVer, "23H2");
  EXPECT_EQ(f->FirewallOn, true);
  EXPECT_EQ(f->FirewallDetail, "Public on");
  EXPECT_EQ(f->AVOn, true);
  EXPECT_EQ(f->AVName, "Windows Defender");
  EXPECT_EQ(f->AVSigAgeDays, 1);
  EXPECT_EQ(f->DiskEncrypted, false);
  EXPECT_EQ(f->DiskDetail, "BitLocker off or suspended");
  EXPECT_EQ(f->PendingUpdates, 1);
  EXPECT_EQ(f->PendingSecurity, 1);
  EXPECT_EQ(f->UpdateSvcOff, false);
  EXPECT_EQ(f->SMB1Server, false);  // present but false is known
  EXPECT_EQ(f->RDPEnabled, false);
  EXPECT_EQ(f->GuestEnabled, false);
  ASSERT_TRUE(f->Listening.has_value());
  // The single listening entry, written as a bare object, arrives as a one-element list.
  EXPECT_THAT(*f->Listening, ElementsAre(Port{6379, "0.0.0.0", "redis-server"}));
  ASSERT_TRUE(f->Outdated.has_value());
  ASSERT_EQ(f->Outdated->size(), 3u);
  EXPECT_EQ((*f->Outdated)[0], (App{"Google Chrome", "Google.Chrome", "120.0.6099.1", "121.0.6167.8"}));
  // Columns count characters, not bytes.
  EXPECT_EQ((*f->Outdated)[2], (App{"Notepad-Editor Ü", "Acme.Notepad", "1.0", "1.1"}));
  EXPECT_TRUE(f->Notes.empty());

  Report r = Evaluate(*f, at("2024-06-01T12:00:00Z"));
  std::vector<std::string> ids;
  for (const auto& x : r.Findings) ids.push_back(x.ID + ":" + x.Status + ":" + x.Severity);
  // Failing findings come first, then passing ones, each group ordered from critical down.
  EXPECT_THAT(ids, ElementsAre("os-updates:fail:critical", "disk-encryption:fail:high", "outdated-apps:fail:high",
                               "exposed-services:fail:medium", "os-supported:pass:critical",
                               "antivirus:pass:critical", "os-patch-age:pass:high", "update-service:pass:high",
                               "firewall:pass:high", "antivirus-signatures:pass:high", "uac:pass:high",
                               "smb1:pass:high", "autologon-password:pass:high", "reboot-pending:pass:medium",
                               "rdp:pass:medium", "guest-account:pass:medium"));
  // Only the four failures cost points: one critical at 30, two high at 15 each and one medium at
  // 7, 67 in all.
  EXPECT_EQ(r.Score, 100 - 30 - 15 - 15 - 7);
  EXPECT_EQ(find(r, "os-supported")->Detail, "Windows 11 23H2 supported until 2025-11-11");
  EXPECT_EQ(find(r, "outdated-apps")->Detail,
            "3 app(s) have updates: Google Chrome 120.0.6099.1 -> 121.0.6167.8; 7-Zip 22.01 (x64) 22.01 -> 23.01; "
            "Notepad-Editor Ü 1.0 -> 1.1. Internet-facing apps are outdated: Google Chrome, 7-Zip 22.01 (x64)");
  EXPECT_EQ(find(r, "exposed-services")->Detail, "Redis on port 6379 (redis-server) accept connections from any network");
}

// Keys that are absent or null leave their facts unknown, so only checks with known facts appear.
TEST(ParseWindows, MissingKeysLeaveChecksOut) {
  auto f = ParseWindows(fixture("win10-minimal.json"));
  ASSERT_TRUE(f.has_value()) << f.error().message();
  EXPECT_FALSE(f->FirewallOn.has_value());  // "firewall": null
  EXPECT_FALSE(f->AVOn.has_value());
  EXPECT_FALSE(f->PendingUpdates.has_value());
  // The notes come in order, the Windows Update error first and the missing-rights note last.
  EXPECT_THAT(f->Notes, ElementsAre("Windows Update search failed: Exception from HRESULT: 0x8024402C",
                                    "Scanned without administrator rights; some checks may be incomplete."));
  Report r = Evaluate(*f, at("2025-11-01T00:00:00Z"));
  std::vector<std::string> ids;
  for (const auto& x : r.Findings) ids.push_back(x.ID + ":" + x.Status);
  // Listening is always set on Windows, so the exposure check runs.
  EXPECT_THAT(ids, ElementsAre("os-supported:fail", "exposed-services:pass", "outdated-apps:unknown"));
  EXPECT_EQ(find(r, "outdated-apps")->Detail, "winget is not installed");
  EXPECT_EQ(find(r, "os-supported")->Detail,
            "Windows 10 22H2 Professional stopped receiving security updates on 2025-10-14 (unless enrolled in "
            "Extended Security Updates)");
  // Only os-supported fails, at the critical weight of 30, and the unknown finding costs nothing.
  EXPECT_EQ(r.Score, 70);
}

TEST(ParseWindows, BadOutput) {
  struct Case {
    std::string name, output, err;
  };
  // Each case checks only the start of the message, so the parser's or decoder's own wording can
  // change.
  std::vector<Case> cases{
      {"not JSON", "PowerShell is not recognized as a command", "parse collector output: no JSON object in the output"},
      {"truncated", R"({"hostname":"A","firewall":[{"name":"Domain")", "parse collector output: "},
      {"wrong type", R"({"hostname":"A","build":"22631"})", "parse collector output: "},
      {"huge", "{\"hostname\":\"" + std::string(kMaxCollectorOutput, 'a') + "\"}",
       "parse collector output: output of"},
  };
  for (const auto& c : cases) {
    auto f = ParseWindows(c.output);
    ASSERT_FALSE(f.has_value()) << c.name;
    EXPECT_THAT(f.error().message(), ::testing::StartsWith(c.err)) << c.name;
  }
  // Whatever the shell writes after the object does not matter.
  EXPECT_TRUE(ParseWindows("{\"hostname\":\"A\"}\r\nWARNING: something\r\n").has_value());
}

TEST(ParseWindows, FirewallProfiles) {
  // With all three profiles on, the check passes, and the detail lists the profiles in the order
  // the JSON gives them.
  Report on = evaluate(R"({"firewall":[{"name":"Domain","enabled":true},{"name":"Private","enabled":true},
                          {"name":"Public","enabled":true}]})");
  EXPECT_EQ(find(on, "firewall")->Status, "pass");
  EXPECT_EQ(find(on, "firewall")->Detail, "Domain on, Private on, Public on");
  Report off = evaluate(R"({"firewall":[{"name":"Domain","enabled":true},{"name":"Private","enabled":true},
                           {"name":"Public","enabled":false}]})");
  const Finding* f = find(off, "firewall");
  EXPECT_EQ(f->Status, "fail");
  EXPECT_EQ(f->Detail, "Domain on, Private on, Public OFF");
  // The fix turns on all three profiles, not only the one that is off, and needs administrator
  // rights.
  EXPECT_EQ(f->FixCommand, "Set-NetFirewallProfile -Profile Domain,Public,Private -Enabled True");
  EXPECT_EQ(f->FixShell, "powershell");
  EXPECT_TRUE(f->NeedsAdmin);
}

TEST(ParseWindows, Antivirus) {
  struct Case {
    const char* name;
    const char* json;
    const char* status;      // of "antivirus"
    const char* detail;
    bool sigFinding;
  };
  // The state numbers follow the second-byte rule: 397568 gives 0x11, 393472 gives 0x01 and 266240
  // gives 0x10. Entries named Defender follow Defender's own status whatever their byte says.
  Case cases[] = {
      {"Security Center says on, realtime off",
       R"({"av_products":{"name":"Windows Defender","state":397568},
           "defender":{"av_enabled":true,"realtime":false,"sig_age":9,"mode":"Normal"}})",
       "fail", "no antivirus product has real-time protection enabled", false},
      {"another vendor with 0x10 in the second byte",
       R"({"av_products":[{"name":"Windows Defender","state":393472},{"name":"Acme AV","state":266240}],
           "defender":{"av_enabled":false,"realtime":false,"sig_age":0,"mode":"Passive Mode"}})",
       "pass", "Acme AV", false},
      {"Defender passive beside another product",
       R"({"av_products":[{"name":"Acme AV","state":266240}],
           "defender":{"av_enabled":true,"realtime":true,"sig_age":30,"mode":"passive mode"}})",
       "pass", "Acme AV", false},
      {"Defender on without a Security Center entry",
       R"({"defender":{"av_enabled":true,"realtime":true,"sig_age":4,"mode":"Normal"}})", "pass",
       "Microsoft Defender", true},
  };
  for (const auto& c : cases) {
    Report r = evaluate(c.json);
    const Finding* av = find(r, "antivirus");
    ASSERT_NE(av, nullptr) << c.name;
    EXPECT_EQ(av->Status, c.status) << c.name;
    EXPECT_EQ(av->Detail, c.detail) << c.name;
    // The signature finding appears only when Defender is real-time and not in passive mode, which
    // holds in the last case alone.
    EXPECT_EQ(find(r, "antivirus-signatures") != nullptr, c.sigFinding) << c.name;
  }
}

TEST(ParseWindows, SettingsToFindings) {
  struct Case {
    const char* json;
    const char* id;
    const char* status;  // "" when the check must not appear
    const char* severity;
    const char* detail;
  };
  // An empty status means the check's fact stays unknown, so the finding must be absent from the
  // report.
  Case cases[] = {
      {R"({"uac_enable_lua":1,"uac_consent_admin":0})", "uac", "fail", "medium",
       "administrators are elevated silently, without a UAC prompt"},
      {R"({"uac_enable_lua":0})", "uac", "fail", "high", "UAC is off: every program runs with full administrator rights"},
      {R"({"uac_consent_admin":0})", "uac", "", "", ""},
      {R"({"rdp_deny":0,"rdp_nla":0})", "rdp", "fail", "high", "Remote Desktop is on without Network Level Authentication"},
      {R"({"rdp_deny":0})", "rdp", "fail", "medium", "Remote Desktop is on and reachable from any network the PC joins"},
      {R"({"rdp_deny":0,"rdp_nla":1})", "rdp", "fail", "medium", "Remote Desktop is on and reachable from any network the PC joins"},
      {R"({"rdp_deny":1,"rdp_nla":0})", "rdp", "pass", "medium", "Remote Desktop is off"},
      {R"({"smb1_server":true})", "smb1", "fail", "high",
       "the obsolete SMBv1 file-sharing protocol is enabled (exploited by WannaCry/NotPetya)"},
      {R"({"smb1_server":null})", "smb1", "", "", ""},
      {R"({"guest_enabled":true})", "guest-account", "fail", "medium", ""},
      {R"({"autologon":true,"autologon_pwd":false})", "autologon-password", "pass", "high", ""},
      {R"({"wuauserv_start":"disabled"})", "update-service", "fail", "high",
       "the Windows Update service (wuauserv) is disabled, so no security fixes arrive"},
      {R"({"wuauserv_start":""})", "update-service", "", "", ""},
      {R"({"reboot_required":true})", "reboot-pending", "fail", "medium",
       "updates were installed but only take effect after a restart"},
      {R"({"last_hotfix_days":45})", "os-patch-age", "pass", "high", "last update installed 45 day(s) ago"},
      {R"({"last_hotfix_days":46})", "os-patch-age", "fail", "high", "last update installed 46 day(s) ago"},
      {R"({"defender":{"av_enabled":true,"realtime":true,"sig_age":3}})", "antivirus-signatures", "pass", "high",
       "definitions are 3 day(s) old"},
      {R"({"defender":{"av_enabled":true,"realtime":true,"sig_age":4}})", "antivirus-signatures", "fail", "high",
       "definitions are 4 day(s) old"},
      {R"({"bitlocker":{"source":"shell","value":6}})", "disk-encryption", "pass", "high", "BitLocker on"},
      {R"({"bitlocker":{"source":"shell","value":0}})", "disk-encryption", "", "", ""},
      {R"({"bitlocker":{"source":"cmdlet","protection":"Off","status":"FullyDecrypted"}})", "disk-encryption", "fail",
       "high", "BitLocker off, FullyDecrypted"},
      {R"({"pending_updates":[{"title":"Security Intelligence Update for Microsoft Defender Antivirus - KB2267602"}]})",
       "os-updates", "pass", "high", "no pending updates"},
      {R"({"pending_updates":[]})", "os-updates", "pass", "high", "no pending updates"},
      {R"({"pending_updates":[{"title":"a"},{"title":"b","security":true},{"title":"c"},{"title":"d"},
          {"title":"e","security":true},{"title":"f"},{"title":"g"}]})",
       "os-updates", "fail", "critical", "7 update(s) waiting, 2 of them security updates: a; b; c; d; e; and 2 more"},
      {R"({"pending_updates":{"title":"Feature update"}})", "os-updates", "fail", "high",
       "1 update(s) waiting to be installed: Feature update"},
      {R"({"winget":"No installed package found matching input criteria."})", "outdated-apps", "pass", "medium",
       "no updates available"},
      {R"({"winget":"Name   Id   Version\r\n------------------------\r\nA   a.a   1\r\n"})", "outdated-apps", "unknown",
       "medium", "unexpected winget header \"Name   Id   Version\""},
      {R"({"winget":"something went wrong"})", "outdated-apps", "unknown", "medium", "could not read winget output"},
  };
  // Boundary pairs pin the thresholds: patch age passes at 45 days and fails at 46, and signatures
  // pass at 3 days and fail at 4. Seven pending updates show five titles followed by "and 2 more".
  for (const auto& c : cases) {
    Report r = evaluate(c.json);
    const Finding* f = find(r, c.id);
    if (std::string(c.status).empty()) {
      EXPECT_EQ(f, nullptr) << c.json;
      continue;
    }
    ASSERT_NE(f, nullptr) << c.json;
    EXPECT_EQ(f->Status, c.status) << c.json;
    EXPECT_EQ(f->Severity, c.severity) << c.json;
    EXPECT_EQ(f->Detail, c.detail) << c.json;
    // Every failing Windows finding that carries a fix must use PowerShell.
    if (f->Status == "fail" && !f->FixCommand.empty()) {
      EXPECT_EQ(f->FixShell, "powershell") << c.json;
    }
  }
}

TEST(ParseWinget, Tables) {
  // Spinner characters in front of the header, a wrapped line and the
  // closing count are not apps; a table without an Available column's end
  // cuts to the end of the line.
  std::string text =
      "\xE2\x96\x88\xE2\x96\x92 Name             Id                 Version   Available\n"
      "--------------------------------------------------------------\n"
      "Mozilla Firefox  Mozilla.Firefox    127.0     128.0\n"
      "Some very long   name that wraps\n"
      "Short\n"
      "Zoom             Zoom.Zoom          5.17.5    5.17.11\n"
      "2 upgrades available.\n"
      "\n"
      "Ignored          After.Blank        1         2\n";
  // Under this header, Available is the last column, so each kept row's value runs to the row's
  // end. The wrapped line, "Short" and the count line all end before the Available column and are
  // skipped.
  auto apps = ParseWinget(text);
  ASSERT_TRUE(apps.has_value()) << apps.error().message();
  EXPECT_THAT(*apps, ElementsAre(App{"Mozilla Firefox", "Mozilla.Firefox", "127.0", "128.0"},
                                 App{"Zoom", "Zoom.Zoom", "5.17.5", "5.17.11"}));

  // Without a separator line, the message text decides, and a known no-upgrade phrase gives an
  // empty list, not an error.
  auto none = ParseWinget("No applicable upgrade found.\r\n");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  // A table with a separator but no rows is an empty (set) list.
  auto empty = ParseWinget("Name Id Version Available Source\n-----------------------------\n");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(Collector, ScriptText) {
  std::string_view s = collectorScript();
  // The lower bound on size guards against an empty or cut-short embed.
  ASSERT_GT(s.size(), 3000u);
  // Stored without a byte-order mark (collect writes one, so that Windows
  // PowerShell 5.1 reads the file as UTF-8); valid UTF-8 throughout.
  EXPECT_FALSE(base::startsWith(s, "\xEF\xBB\xBF"));
  // This loop checks only the lead and continuation byte structure; unlike decodeUTF8, it does not
  // reject overlong forms.
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    ASSERT_NE(n, 0u) << "byte " << i;
    ASSERT_LE(i + n, s.size());
    for (size_t k = 1; k < n; k++) ASSERT_EQ(static_cast<unsigned char>(s[i + k]) & 0xC0, 0x80) << "byte " << i + k;
    i += n;
  }

  // It only reads: no cmdlet that changes the machine, no file written.
  std::regex changes(
      R"((^|[\s;|(&{])(set|remove|new-item|new-itemproperty|out-file|add|start|stop|restart|enable|disable|install|)"
      R"(uninstall|update|clear|rename|copy|move|register|unregister|invoke-webrequest|invoke-expression|iex|)"
      R"(tee|export|import|mount|dismount|suspend|resume|reset|write-(host|output|error))(-|\s))",
      std::regex::icase);
  // The regex matches a listed verb at the start of the text or after whitespace or one of ;|(&{,
  // when followed by a hyphen or whitespace, in any case. Each match is reported as its own
  // failure.
  std::string text(s);
  for (std::sregex_iterator it(text.begin(), text.end(), changes), end; it != end; ++it) {
    ADD_FAILURE() << "the script changes something: " << it->str();
  }
  // A lower-cased "reg " anywhere in the script fails the test, whatever follows it.
  EXPECT_EQ(base::toLower(s).find("reg "), std::string::npos);
  // Redirection only merges winget's error stream into its output.
  for (size_t p = s.find('>'); p != std::string_view::npos; p = s.find('>', p + 1)) {
    // Each '>' must be the middle of "2>&1", so any other '>' fails, including one inside a
    // string.
    EXPECT_EQ(s.substr(p - 1, 4), "2>&1") << "at " << p;
  }
  // Every key ParseWindows reads is written, and exactly one object is
  // printed, at the end.
  for (std::string_view key : {"hostname", "os_name", "os_version", "build", "display_version", "edition", "elevated",
                               "firewall", "av_products", "defender", "bitlocker", "reboot_required",
                               "wuauserv_start", "last_hotfix_days", "pending_updates", "pending_updates_error",
                               "uac_enable_lua", "uac_consent_admin", "smb1_server", "rdp_deny", "rdp_nla",
                               "guest_enabled", "autologon_pwd", "listening", "winget", "winget_error"}) {
    // Assignments are matched as "$r.<key> =", with exactly one space before the equals sign.
    EXPECT_NE(s.find("$r." + std::string(key) + " ="), std::string_view::npos) << key;
  }
  std::string lower = base::toLower(s);
  // find equals rfind when the text appears at most once, and the endsWith check below makes sure
  // it appears at all, at the very end.
  EXPECT_EQ(lower.find("convertto-json"), lower.rfind("convertto-json"));
  EXPECT_TRUE(base::endsWith(base::trimSpace(s), "$r | ConvertTo-Json -Compress -Depth 6"));
}

TEST(Collector, RunsTheScriptAndCleansUp) {
  namespace fs = std::filesystem;
  // The folder is per process, so concurrent test runs do not share it.
  std::string tmp = (fs::temp_directory_path() / ("posture-test-" + std::to_string(::getpid()))).string();
  fs::create_directories(tmp);
  platform::RecordingRunner runner;
  std::string written;
  fs::perms mode{};
  // The fake runner reads the script and its permissions during the run, while the folder still
  // exists. The last argument is the script path.
  runner.respond = [&](const platform::Command& c) {
    const std::string& path = c.args.back();
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    written = ss.str();
    mode = fs::status(path).permissions();
    // Warning text comes before the JSON, as in a real run.
    return platform::RecordingRunner::success("WARNING: x\r\n{\"hostname\":\"PC\",\"elevated\":true}\r\n");
  };
  auto f = collectWindows(base::Context::background(), runner, tmp);
  ASSERT_TRUE(f.has_value()) << f.error().message();
  EXPECT_EQ(f->Hostname, "PC");

  auto calls = runner.snapshot();
  ASSERT_EQ(calls.size(), 1u);
  const auto& c = calls[0];
  EXPECT_EQ(c.program, "powershell.exe");
  ASSERT_EQ(c.args.size(), 6u);
  EXPECT_THAT(std::vector<std::string>(c.args.begin(), c.args.end() - 1),
              ElementsAre("-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File"));
  EXPECT_EQ(fs::path(c.args[5]).filename(), "collect.ps1");
  EXPECT_THAT(fs::path(c.args[5]).parent_path().filename().string(), ::testing::StartsWith("merivane-scan-"));
  EXPECT_TRUE(c.hidden);
  // The background context has no deadline, so the full six minutes is used.
  EXPECT_EQ(c.timeout, std::chrono::minutes(6));
  EXPECT_EQ(written, "\xEF\xBB\xBF" + std::string(collectorScript()));
  // Only permission bits are compared, masked with perms::all.
  EXPECT_EQ(mode & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // tmp is the parent, and the scan folder inside it is gone after the run.
  EXPECT_TRUE(fs::is_empty(tmp));  // the folder went with the script

  // A shorter deadline of the caller wins over the six minutes.
  auto ctx = base::Context::background().withTimeout(std::chrono::seconds(90));
  auto cmd = collectorCommand("C:\\t\\collect.ps1", ctx);
  // The remaining time is just under 90 s when collectorCommand reads the clock, and the 80 s
  // lower bound leaves room for a slow machine.
  EXPECT_LE(cmd.timeout, std::chrono::seconds(90));
  EXPECT_GT(cmd.timeout, std::chrono::seconds(80));

  // A run that printed nothing fails with its error; one that failed but
  // printed JSON still counts.
  runner.respond = [](const platform::Command&) {
    platform::CommandResult r;
    // This is an error with no output, as from a killed run.
    r.err = base::Error("signal: killed").withKind("timeout");
    return r;
  };
  auto timedOut = collectWindows(base::Context::background(), runner, tmp);
  ASSERT_FALSE(timedOut.has_value());
  // The runner's error is wrapped with "run collector: " and passed on, not parsed.
  EXPECT_EQ(timedOut.error().message(), "run collector: signal: killed");
  runner.respond = [](const platform::Command&) {
    return platform::RecordingRunner::failure(1, "{\"hostname\":\"PC\"}");
  };
  // The run exited with code 1 but printed JSON, so it still yields facts.
  EXPECT_TRUE(collectWindows(base::Context::background(), runner, tmp).has_value());
  // The folder is removed on the error path as well.
  EXPECT_TRUE(fs::is_empty(tmp));
  fs::remove_all(tmp);
}

TEST(RunFix, CommandLines) {
  platform::RecordingRunner runner;
  // Every call fails with exit code 1 and an access-denied text, which RunFix must hand back
  // unchanged.
  runner.respond = [](const platform::Command&) { return platform::RecordingRunner::failure(1, "Access is denied.\r\n"); };
  Finding win;
  win.ID = "smb1";
  win.FixCommand = "Set-SmbServerConfiguration -EnableSMB1Protocol $false -Force";
  win.FixShell = "powershell";
  FixResult r = RunFix(base::Context::background(), runner, win);
  EXPECT_EQ(r.output, "Access is denied.\r\n");
  ASSERT_TRUE(r.err.has_value());
  EXPECT_EQ(r.err->exitCode(), 1);

  Finding lin;
  lin.ID = "firewall";
  lin.FixCommand = "sudo ufw enable";
  lin.FixShell = "sh";
  // The result is not checked here; only the recorded command line matters.
  RunFix(base::Context::background(), runner, lin);

  auto calls = runner.snapshot();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].program, "powershell.exe");
  EXPECT_THAT(calls[0].args, ElementsAre("-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command",
                                         win.FixCommand));
  EXPECT_TRUE(calls[0].hidden);
  EXPECT_EQ(calls[0].timeout.count(), 0);  // the caller's context bounds it, nothing else
  EXPECT_EQ(calls[1].program, "sh");
  // The fix text is a single argument after -c, so sh splits it rather than the runner.
  EXPECT_THAT(calls[1].args, ElementsAre("-c", "sudo ufw enable"));
}

}  // namespace
}  // namespace merivane::posture
