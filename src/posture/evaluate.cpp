// The checks, their texts and fixes, the operating system lifecycle tables
// and the score.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>
#include <set>

#include "base/text.h"
#include "posture/posture.h"

namespace merivane::posture {
namespace {

using namespace std::string_view_literals;

// One lifecycle row keyed by build number; the dates are ISO text that dateUTC parses once a row
// is matched.
struct winRelease {
  int64_t build;
  std::string_view name;
  std::string_view homePro;  // end of security updates, Home/Pro editions
  std::string_view entEdu;   // Enterprise/Education editions
};

// Rows stay in ascending build order, because windowsLifecycle uses the front and back rows as the
// table's lower and upper bounds.
constexpr std::array<winRelease, 10> kWinReleases{{
    {19041, "Windows 10 2004", "2021-12-14", "2021-12-14"},
    {19042, "Windows 10 20H2", "2022-05-10", "2023-05-09"},
    {19043, "Windows 10 21H1", "2022-12-13", "2022-12-13"},
    {19044, "Windows 10 21H2", "2023-06-13", "2024-06-11"},
    {19045, "Windows 10 22H2", "2025-10-14", "2025-10-14"},
    {22000, "Windows 11 21H2", "2023-10-10", "2024-10-08"},
    {22621, "Windows 11 22H2", "2024-10-08", "2025-10-14"},
    {22631, "Windows 11 23H2", "2025-11-11", "2026-11-10"},
    {26100, "Windows 11 24H2", "2026-10-13", "2027-10-12"},
    {26200, "Windows 11 25H2", "2027-10-12", "2028-10-10"},
}};

// Long-term servicing editions: only the Enterprise date counts.
constexpr std::array<winRelease, 3> kLtscReleases{{
    {17763, "Windows 10 LTSC 2019", "", "2029-01-09"},
    {19044, "Windows 10 LTSC 2021", "", "2027-01-12"},
    {26100, "Windows 11 LTSC 2024", "", "2034-10-10"},
}};

// TCP ports whose services should never face every network.
const std::map<int64_t, std::string_view>& riskyPorts() {
  // Built once on first use; checkExposure looks up each listening port here.
  static const std::map<int64_t, std::string_view> ports{
      {21, "FTP"},           {23, "Telnet"},   {69, "TFTP"},
      {445, "SMB"},          {1433, "SQL Server"}, {2375, "Docker API (unauthenticated)"},
      {3306, "MySQL"},       {5432, "PostgreSQL"}, {5900, "VNC"},
      {5901, "VNC"},         {5985, "WinRM (HTTP)"}, {6379, "Redis"},
      {9200, "Elasticsearch"}, {11211, "Memcached"}, {27017, "MongoDB"},
  };
  return ports;
}

// Entries are matched as substrings of the lowercased name and ID, so a short word such as "git"
// or "java" also matches any longer name that contains it.
constexpr std::array<std::string_view, 31> kHighRiskApps{
    "chrome", "firefox", "edge",     "brave",   "opera",   "java",   "jre",       "jdk",
    "adobe acrobat", "acrobat reader", "reader dc", "7-zip", "winrar", "zoom", "teams", "slack",
    "discord", "vlc",    "notepad++", "putty",  "winscp",  "filezilla", "openssh", "python",
    "node.js", "nodejs", "git",      "vmware",  "virtualbox", "anydesk", "teamviewer"};

constexpr std::string_view kUpgrade25H2 =
    "Install the latest Windows 11 feature update (25H2) from Settings > Windows Update. It installs like a "
    "normal update and keeps your files and apps.";
constexpr std::string_view kUpgradeWin10 =
    "Upgrade to Windows 11 if the PC supports it (Settings > Windows Update), or replace the PC. Windows 10 no "
    "longer gets free security fixes.";
constexpr std::string_view kWindowsUpdateAction = "Start-Process 'ms-settings:windowsupdate-action'";

// An empty vector gives an empty string, and the separator appears only between items.
std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); i++) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

// Plain byte-wise substring test; callers lowercase both sides first where case should not matter.
bool contains(std::string_view s, std::string_view sub) { return s.find(sub) != std::string_view::npos; }

// Midnight UTC of an ISO calendar date.
base::Time dateUTC(std::string_view d) {
  // Fields are cut at fixed offsets 0, 5 and 8, so the text must be zero-padded YYYY-MM-DD.
  int y = std::atoi(std::string(d.substr(0, 4)).c_str());
  unsigned m = static_cast<unsigned>(std::atoi(std::string(d.substr(5, 2)).c_str()));
  unsigned day = static_cast<unsigned>(std::atoi(std::string(d.substr(8, 2)).c_str()));
  // sys_days counts whole days since the Unix epoch, so converting it to seconds gives midnight
  // UTC of that date.
  std::chrono::sys_days sd{std::chrono::year{y} / std::chrono::month{m} / std::chrono::day{day}};
  return base::Time::fromUnix(std::chrono::duration_cast<std::chrono::seconds>(sd.time_since_epoch()).count());
}

// A finding that starts as passing.
Finding make(std::string_view id, std::string_view title, std::string_view sev) {
  // Every finding starts as passing; each check overwrites the status and other fields only when
  // its fact shows a problem.
  Finding f;
  f.ID = id;
  f.Title = title;
  f.Severity = sev;
  f.Status = kPass;
  return f;
}

// Sets the fix command and the shell it runs in.
void setFix(Finding& f, const Facts& facts, std::string_view cmd, bool admin) {
  f.FixCommand = cmd;
  // The shell is chosen from the OS fact alone, not from the command text.
  f.FixShell = facts.OS == "windows" ? "powershell" : "sh";
  f.NeedsAdmin = admin;
}

std::optional<Finding> windowsLifecycle(const Facts& f, base::Time now) {
  // With no build number, or on a server edition, no lifecycle finding is produced at all.
  if (f.Build == 0 || contains(base::toLower(f.OSName), "server")) return std::nullopt;
  Finding out = make("os-supported", "Operating system version still supported", kCritical);
  // Each failure points the fix at the Windows Update settings page in PowerShell, whatever fix
  // was set earlier.
  auto failWith = [&](std::string_view sev, std::string detail, std::string_view remediation) {
    out.Status = kFail;
    out.Severity = sev;
    out.Detail = std::move(detail);
    out.Remediation = remediation;
    out.FixCommand = "Start-Process 'ms-settings:windowsupdate'";
    out.FixShell = "powershell";
  };

  std::string edition = base::toLower(f.Edition);
  const winRelease* row = nullptr;
  std::string_view end;
  // For editions matching these words the LTSC table is searched first, using its Enterprise date;
  // if the build has no LTSC row, the general table below is used.
  if (contains(edition, "enterprises") || contains(edition, "ltsc") || contains(edition, "iotenterprises")) {
    for (const auto& r : kLtscReleases) {
      if (r.build == f.Build) {
        row = &r;
        end = r.entEdu;
      }
    }
  }
  if (!row) {
    // Enterprise and Education editions take the entEdu date and every other edition takes
    // homePro, so the same build can pass for one edition and fail for another.
    bool entEdu = contains(edition, "enterprise") || contains(edition, "education");
    for (const auto& r : kWinReleases) {
      if (r.build == f.Build) {
        row = &r;
        end = entEdu ? r.entEdu : r.homePro;
      }
    }
    // A build below the first row fails as critical, a build above the last row passes with a
    // note, and a build between rows that matches none gives no finding.
    if (!row) {
      if (f.Build < kWinReleases.front().build) {
        failWith(kCritical, fmt::format("Windows build {} is years out of support", f.Build), kUpgrade25H2);
        return out;
      }
      if (f.Build > kWinReleases.back().build) {
        out.Detail = fmt::format("Windows build {} (newer than this scanner's lifecycle table)", f.Build);
        return out;
      }
      return std::nullopt;
    }
  }

  std::string name(row->name);
  // DisplayVer is appended only when the row's name does not already contain it.
  if (!f.DisplayVer.empty() && !contains(name, f.DisplayVer)) name += " (" + f.DisplayVer + ")";
  base::Time endTime = dateUTC(end);
  // Once now is past midnight UTC of the end date the check fails as critical; builds below 22000
  // also get the Windows 10 advice and the note about Extended Security Updates.
  if (now > endTime) {
    std::string detail = fmt::format("{} {} stopped receiving security updates on {}", name, f.Edition, end);
    if (f.Build < 22000) {
      failWith(kCritical, detail + " (unless enrolled in Extended Security Updates)", kUpgradeWin10);
    } else {
      failWith(kCritical, detail, kUpgrade25H2);
    }
    return out;
  }
  // Hours are truncated to whole days: 1463 hours left gives 60 days, which is not above 60 and
  // fails as medium, while 1464 hours gives 61 and passes.
  auto hours = std::chrono::duration_cast<std::chrono::hours>(endTime.sub(now)).count();
  int64_t days = hours / 24;
  if (days > 60) {
    out.Detail = fmt::format("{} supported until {}", name, end);
    return out;
  }
  failWith(kMedium,
           fmt::format("{} {} stops receiving security updates on {} ({} day(s) left)", name, f.Edition, end, days),
           kUpgrade25H2);
  return out;
}

std::optional<Finding> macLifecycle(const Facts& f) {
  Finding out = make("os-supported", "Operating system version still supported", kCritical);
  // atoi reads only the leading major number: "14.6" gives 14 and fails, "15.1" gives 15 and
  // passes, and text with no leading digits gives 0 and fails.
  int major = std::atoi(f.OSVersion.c_str());
  if (major > 14) {
    out.Detail = "macOS " + f.OSVersion;
    return out;
  }
  out.Status = kFail;
  out.Severity = kHigh;
  out.Detail = fmt::format("macOS {} likely no longer receives all security fixes", f.OSVersion);
  out.Remediation = "Upgrade macOS from System Settings > General > Software Update.";
  return out;
}

// The checks in report order. Each appends at most one finding.
void checkUpdates(const Facts& f, std::vector<Finding>& out) {
  // Each check below runs only when its optional fact was collected; a fact that was not collected
  // adds no finding, not a passing one.
  bool win = f.OS == "windows";
  if (f.PendingUpdates) {
    Finding x = make("os-updates", "Operating system updates installed", kHigh);
    if (*f.PendingUpdates > 0) {
      x.Status = kFail;
      // Waiting security updates raise the severity from high to critical.
      if (f.PendingSecurity.value_or(0) > 0) {
        x.Severity = kCritical;
        x.Detail = fmt::format("{} update(s) waiting, {} of them security updates", *f.PendingUpdates,
                               *f.PendingSecurity);
      } else {
        x.Detail = fmt::format("{} update(s) waiting to be installed", *f.PendingUpdates);
      }
      // Up to five titles are listed, and the rest are summed up as "and N more".
      if (!f.UpdateTitles.empty()) x.Detail += ": " + join(limit(f.UpdateTitles, 5), "; ");
      if (win) {
        x.Remediation = "Open Settings > Windows Update, install all updates and restart.";
        setFix(x, f, kWindowsUpdateAction, false);
      } else {
        x.Remediation = "Install the pending updates with the system's package manager, then restart if asked.";
        // The Linux fix uses the distribution's package manager and needs admin; the Windows fix
        // only opens Settings.
        setFix(x, f, linuxUpgradeCmd(f), true);
      }
    } else {
      x.Detail = "no pending updates";
    }
    out.push_back(std::move(x));
  }
  if (win && f.LastPatchDays) {
    Finding x = make("os-patch-age", "Security patches installed recently", kHigh);
    x.Detail = fmt::format("last update installed {} day(s) ago", *f.LastPatchDays);
    // More than 45 days fails, so exactly 45 still passes, with the day count in Detail either
    // way.
    if (*f.LastPatchDays > 45) {
      x.Status = kFail;
      x.Remediation =
          "Windows releases security fixes every month (Patch Tuesday). Run Windows Update and make sure updates "
          "aren't paused.";
      setFix(x, f, kWindowsUpdateAction, false);
    }
    out.push_back(std::move(x));
  }
  // The outer test only checks that the fact was collected; its value is true when the service is
  // disabled.
  if (f.UpdateSvcOff) {
    Finding x = make("update-service", "Windows Update service enabled", kHigh);
    if (*f.UpdateSvcOff) {
      x.Status = kFail;
      x.Detail = "the Windows Update service (wuauserv) is disabled, so no security fixes arrive";
      x.Remediation = "Re-enable the Windows Update service.";
      setFix(x, f, "Set-Service wuauserv -StartupType Manual; Start-Service wuauserv", true);
    }
    out.push_back(std::move(x));
  }
  if (f.RebootRequired) {
    Finding x = make("reboot-pending", "No restart pending to finish updates", kMedium);
    if (*f.RebootRequired) {
      x.Status = kFail;
      x.Detail = "updates were installed but only take effect after a restart";
      x.Remediation = "Save your work and restart the computer.";
    }
    out.push_back(std::move(x));
  }
  if (f.AutoUpdates) {
    Finding x = make("auto-updates", "Automatic security updates enabled", kMedium);
    if (!*f.AutoUpdates) {
      x.Status = kFail;
      x.Detail = "security updates are only installed when someone installs them by hand";
      x.Remediation = "Turn on automatic security updates (unattended-upgrades on Debian and Ubuntu).";
      setFix(x, f,
             "sudo apt-get install -y unattended-upgrades && sudo dpkg-reconfigure -f noninteractive "
             "unattended-upgrades",
             true);
    }
    out.push_back(std::move(x));
  }
}

void checkProtection(const Facts& f, std::vector<Finding>& out) {
  bool win = f.OS == "windows";
  // The collector's firewall detail is kept whether the check passes or fails.
  if (f.FirewallOn) {
    Finding x = make("firewall", "Firewall enabled", kHigh);
    x.Detail = f.FirewallDetail;
    if (!*f.FirewallOn) {
      x.Status = kFail;
      if (win) {
        x.Remediation = "Turn Windows Defender Firewall on for all network profiles.";
        setFix(x, f, "Set-NetFirewallProfile -Profile Domain,Public,Private -Enabled True", true);
      } else {
        x.Remediation =
            "Turn on a host firewall that drops unsolicited incoming connections (for example ufw or firewalld).";
        setFix(x, f, "sudo ufw enable", true);
      }
    }
    out.push_back(std::move(x));
  }
  if (win) {
    if (f.AVOn) {
      Finding x = make("antivirus", "Antivirus real-time protection on", kCritical);
      x.Detail = f.AVName;
      // On failure, the product name in Detail is replaced by the failure text.
      if (!*f.AVOn) {
        x.Status = kFail;
        x.Detail = "no antivirus product has real-time protection enabled";
        x.Remediation =
            "Turn on Microsoft Defender real-time protection (Windows Security > Virus & threat protection), or "
            "enable your third-party antivirus.";
        setFix(x, f, "Set-MpPreference -DisableRealtimeMonitoring $false", true);
      }
      out.push_back(std::move(x));
    }
    if (f.AVSigAgeDays) {
      Finding x = make("antivirus-signatures", "Antivirus definitions up to date", kHigh);
      x.Detail = fmt::format("definitions are {} day(s) old", *f.AVSigAgeDays);
      // Definitions older than 3 days fail.
      if (*f.AVSigAgeDays > 3) {
        x.Status = kFail;
        x.Remediation = "Update Microsoft Defender definitions.";
        setFix(x, f, "Update-MpSignature", false);
      }
      out.push_back(std::move(x));
    }
  }
  if (f.DiskEncrypted) {
    Finding x = make("disk-encryption", "System disk encrypted", kHigh);
    x.Detail = f.DiskDetail;
    if (!*f.DiskEncrypted) {
      x.Status = kFail;
      if (win) {
        x.Remediation =
            "Turn on BitLocker (or Device Encryption on Windows Home) for the system drive and save the recovery "
            "key somewhere safe. If the laptop is lost or stolen, the data stays unreadable.";
        setFix(x, f, "Start-Process control.exe -ArgumentList '/name Microsoft.BitLockerDriveEncryption'", false);
      } else {
        x.Remediation =
            "Encrypt the system disk (LUKS or FileVault). On Linux this usually means reinstalling with encryption "
            "turned on, so back up first.";
      }
    }
    out.push_back(std::move(x));
  }
  if (f.UACOn) {
    Finding x = make("uac", "User Account Control enabled", kHigh);
    if (!*f.UACOn) {
      x.Status = kFail;
      x.Detail = "UAC is off: every program runs with full administrator rights";
      x.Remediation = "Turn UAC back on (takes effect after a restart).";
      setFix(x, f,
             "Set-ItemProperty -Path 'HKLM:\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System' -Name "
             "EnableLUA -Value 1",
             true);
    } else if (f.UACNoPrompt.value_or(false)) {
      x.Status = kFail;
      x.Severity = kMedium;
      x.Detail = "administrators are elevated silently, without a UAC prompt";
      x.Remediation = "Set UAC to prompt for consent.";
      setFix(x, f,
             "Set-ItemProperty -Path 'HKLM:\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System' -Name "
             "ConsentPromptBehaviorAdmin -Value 5",
             true);
    }
    out.push_back(std::move(x));
  }
  if (f.SMB1Server) {
    Finding x = make("smb1", "SMBv1 disabled", kHigh);
    if (*f.SMB1Server) {
      x.Status = kFail;
      x.Detail = "the obsolete SMBv1 file-sharing protocol is enabled (exploited by WannaCry/NotPetya)";
      x.Remediation = "Disable SMBv1. Nothing modern needs it.";
      setFix(x, f,
             "Set-SmbServerConfiguration -EnableSMB1Protocol $false -Force; Disable-WindowsOptionalFeature -Online "
             "-FeatureName SMB1Protocol -NoRestart",
             true);
    }
    out.push_back(std::move(x));
  }
  if (f.RDPEnabled) {
    Finding x = make("rdp", "Remote Desktop secured", kMedium);
    // Remote Desktop off passes. On without NLA fails as high. On with NLA, or with NLA not
    // collected, fails at the default medium.
    if (!*f.RDPEnabled) {
      x.Detail = "Remote Desktop is off";
    } else if (f.RDPNLA && !*f.RDPNLA) {
      x.Status = kFail;
      x.Severity = kHigh;
      x.Detail = "Remote Desktop is on without Network Level Authentication";
      x.Remediation =
          "Require Network Level Authentication, and only allow Remote Desktop from your Merivane network.";
      setFix(x, f,
             "Set-ItemProperty -Path 'HKLM:\\SYSTEM\\CurrentControlSet\\Control\\Terminal "
             "Server\\WinStations\\RDP-Tcp' -Name UserAuthentication -Value 1; Set-NetFirewallRule -Group "
             "'@FirewallAPI.dll,-28752' -RemoteAddress 100.64.0.0/10",
             true);
    } else {
      x.Status = kFail;
      x.Detail = "Remote Desktop is on and reachable from any network the PC joins";
      x.Remediation =
          "Restrict Remote Desktop to the Merivane mesh (100.64.0.0/10) so it is never exposed to the LAN or "
          "internet.";
      setFix(x, f, "Set-NetFirewallRule -Group '@FirewallAPI.dll,-28752' -RemoteAddress 100.64.0.0/10", true);
    }
    out.push_back(std::move(x));
  }
  if (f.GuestEnabled) {
    Finding x = make("guest-account", "Guest account disabled", kMedium);
    if (*f.GuestEnabled) {
      x.Status = kFail;
      x.Remediation = "Disable the built-in Guest account.";
      setFix(x, f, "Get-LocalUser | Where-Object { $_.SID.Value -like '*-501' } | Disable-LocalUser", true);
    }
    out.push_back(std::move(x));
  }
  if (f.AutoLogonPwd) {
    Finding x = make("autologon-password", "No plaintext auto-logon password", kHigh);
    if (*f.AutoLogonPwd) {
      x.Status = kFail;
      x.Detail = "Windows auto-logon is configured with the password stored in plaintext in the registry";
      x.Remediation = "Turn off auto-logon and remove the stored password.";
      setFix(x, f,
             "Remove-ItemProperty -Path 'HKLM:\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon' -Name "
             "DefaultPassword -ErrorAction SilentlyContinue; Set-ItemProperty -Path 'HKLM:\\SOFTWARE\\Microsoft\\Windows "
             "NT\\CurrentVersion\\Winlogon' -Name AutoAdminLogon -Value 0",
             true);
    }
    out.push_back(std::move(x));
  }
}

void checkOtherSystems(const Facts& f, std::vector<Finding>& out) {
  if (f.SSHRootLogin) {
    Finding x = make("ssh-root-login", "SSH root login disabled", kHigh);
    if (*f.SSHRootLogin) {
      x.Status = kFail;
      x.Detail = "the SSH server lets root log in with a password";
      x.Remediation = "Set PermitRootLogin to no (or prohibit-password) in /etc/ssh/sshd_config and reload sshd.";
      setFix(x, f,
             "sudo sed -i -E 's/^[#[:space:]]*PermitRootLogin[[:space:]].*/PermitRootLogin no/' /etc/ssh/sshd_config "
             "&& sudo systemctl reload ssh",
             true);
    }
    out.push_back(std::move(x));
  }
  if (f.SSHPasswordAuth) {
    Finding x = make("ssh-password-auth", "SSH password logins disabled", kMedium);
    if (*f.SSHPasswordAuth) {
      x.Status = kFail;
      x.Detail = "the SSH server accepts passwords, which can be guessed";
      x.Remediation =
          "Use SSH keys and set PasswordAuthentication to no in /etc/ssh/sshd_config once every user has a key.";
    }
    out.push_back(std::move(x));
  }
  if (f.Gatekeeper) {
    Finding x = make("gatekeeper", "Gatekeeper enabled", kHigh);
    if (!*f.Gatekeeper) {
      x.Status = kFail;
      x.Detail = "apps from unidentified developers run without a check";
      x.Remediation = "Turn Gatekeeper back on.";
      setFix(x, f, "sudo spctl --master-enable", true);
    }
    out.push_back(std::move(x));
  }
  if (f.SIP) {
    Finding x = make("sip", "System Integrity Protection enabled", kHigh);
    if (!*f.SIP) {
      x.Status = kFail;
      x.Detail = "System Integrity Protection is off";
      x.Remediation = "Restart into Recovery and run csrutil enable.";
    }
    out.push_back(std::move(x));
  }
}

void checkExposure(const Facts& f, std::vector<Finding>& out) {
  if (f.Listening) {
    Finding x = make("exposed-services", "No risky services listening on all networks", kMedium);
    const auto& risky = riskyPorts();
    bool win = f.OS == "windows";
    std::vector<std::string> seen;
    std::set<std::string> dup;
    for (const auto& p : *f.Listening) {
      // On Windows, port 445 is skipped before the table lookup.
      if (win && p.port == 445) continue;  // SMB is part of every Windows machine
      auto it = risky.find(p.port);
      // Ports missing from the table, and addresses that isLoopback accepts, are not reported.
      if (it == risky.end() || isLoopback(p.addr)) continue;
      std::string d = fmt::format("{} on port {}", it->second, p.port);
      if (!p.process.empty()) d += " (" + p.process + ")";
      // Identical descriptions, such as one service listening on two addresses, are reported once,
      // in first-seen order.
      if (dup.insert(d).second) seen.push_back(std::move(d));
    }
    if (!seen.empty()) {
      x.Status = kFail;
      x.Detail = join(seen, "; ") + " accept connections from any network";
      x.Remediation =
          "Bind these services to 127.0.0.1 and reach them over Merivane instead (merivane up --userspace --expose "
          "PORT=127.0.0.1:PORT), or firewall them to 100.64.0.0/10.";
    }
    out.push_back(std::move(x));
  }
  // A finding is made when the list was gathered or when gathering failed; a failure gives an
  // unknown status carrying the error text.
  if (f.Outdated || !f.OutdatedErr.empty()) {
    Finding x = make("outdated-apps", "Installed applications up to date", kMedium);
    if (!f.Outdated) {
      x.Status = kUnknown;
      x.Detail = f.OutdatedErr;
    } else if (f.Outdated->empty()) {
      x.Detail = "no updates available";
    } else {
      x.Status = kFail;
      std::vector<std::string> desc;
      std::vector<std::string> risky;
      std::set<std::string> riskySeen;
      for (const auto& a : *f.Outdated) {
        desc.push_back(fmt::format("{} {} -> {}", a.Name, a.Version, a.Available));
        // High-risk apps are de-duplicated by Name, so one app with several outdated entries is
        // named once.
        if (isHighRiskApp(a) && riskySeen.insert(a.Name).second) risky.push_back(a.Name);
      }
      // The count is the full list size, while at most eight descriptions are shown.
      x.Detail = fmt::format("{} app(s) have updates: {}", f.Outdated->size(), join(limit(desc, 8), "; "));
      if (!risky.empty()) {
        // Any high-risk app among the outdated ones raises the finding from medium to high.
        x.Severity = kHigh;
        x.Detail += ". Internet-facing apps are outdated: " + join(risky, ", ");
      }
      if (f.OS == "windows") {
        x.Remediation = "Update the apps. Browsers, PDF readers, Java, archivers and chat apps are the most attacked.";
        setFix(x, f, "winget upgrade --all --silent --accept-package-agreements --accept-source-agreements", false);
      } else {
        x.Remediation = "Update the listed applications.";
      }
    }
    out.push_back(std::move(x));
  }
}

}  // namespace

// Points deducted for each failed finding; an unrecognised severity costs nothing.
int severityWeight(std::string_view sev) {
  if (sev == kCritical) return 30;
  if (sev == kHigh) return 15;
  if (sev == kMedium) return 7;
  if (sev == kLow) return 3;
  return 0;
}

// A lower rank sorts first; unrecognised severities sort after info.
int severityRank(std::string_view sev) {
  if (sev == kCritical) return 0;
  if (sev == kHigh) return 1;
  if (sev == kMedium) return 2;
  if (sev == kLow) return 3;
  if (sev == kInfo) return 4;
  return 5;
}

// Starts at 100 and subtracts each failure's weight: one critical and two high failures give 100 -
// 30 - 15 - 15 = 40. The result never goes below 0.
int score(const std::vector<Finding>& findings) {
  int s = 100;
  for (const auto& f : findings) {
    if (f.Status == kFail) s -= severityWeight(f.Severity);
  }
  return std::max(s, 0);
}

// Besides the loopback forms, any address starting with "100." is also accepted here, so services
// bound to such addresses are not reported as exposed.
bool isLoopback(std::string_view addr) {
  return base::startsWith(addr, "127.") || addr == "::1" || addr == "[::1]" || base::equalFold(addr, "localhost") ||
         base::startsWith(addr, "100.");
}

bool isHighRiskApp(const App& a) {
  // Name and ID are joined with a space and lowercased before matching.
  std::string s = base::toLower(a.Name + " " + a.ID);
  return std::any_of(kHighRiskApps.begin(), kHighRiskApps.end(), [&](std::string_view w) { return contains(s, w); });
}

// Seven items with n = 5 give the first five plus "and 2 more"; a list that already fits is
// returned unchanged.
std::vector<std::string> limit(const std::vector<std::string>& list, size_t n) {
  if (list.size() <= n) return list;
  std::vector<std::string> out(list.begin(), list.begin() + static_cast<ptrdiff_t>(n));
  out.push_back(fmt::format("and {} more", list.size() - n));
  return out;
}

std::string linuxUpgradeCmd(const Facts& f) {
  std::string name = base::toLower(f.OSName);
  // These distribution names select dnf, "arch" selects pacman, and anything else falls back to
  // apt.
  for (std::string_view w : {"fedora"sv, "red hat"sv, "rocky"sv, "alma"sv, "centos"sv}) {
    if (contains(name, w)) return "sudo dnf upgrade -y";
  }
  if (contains(name, "arch")) return "sudo pacman -Syu --noconfirm";
  return "sudo apt-get update && sudo apt-get upgrade -y";
}

std::optional<Finding> osLifecycle(const Facts& f, base::Time now) {
  if (f.OS == "windows") return windowsLifecycle(f, now);
  // macOS gets a finding only when a version was collected; other systems get none.
  if (f.OS == "darwin" && !f.OSVersion.empty()) return macLifecycle(f);
  return std::nullopt;
}

Report Evaluate(const Facts& f, base::Time now) {
  Report r;
  r.Hostname = f.Hostname;
  r.OS = f.OS;
  r.OSName = f.OSName;
  r.OSVersion = f.OSVersion;
  r.Scanned = now;
  r.Elevated = f.Elevated;
  r.Notes = f.Notes;

  std::vector<Finding>& out = r.Findings;
  // The lifecycle finding comes first, then the checks in a fixed order; the sort below keeps that
  // order among equal findings.
  if (auto l = osLifecycle(f, now)) out.push_back(std::move(*l));
  checkUpdates(f, out);
  checkProtection(f, out);
  checkOtherSystems(f, out);
  checkExposure(f, out);

  // Failures come before passes, then findings are ordered by severity rank; stable_sort keeps
  // check order among equals, and passing findings are also ordered by severity.
  std::stable_sort(out.begin(), out.end(), [](const Finding& a, const Finding& b) {
    bool af = a.Status == kFail, bf = b.Status == kFail;
    if (af != bf) return af;
    return severityRank(a.Severity) < severityRank(b.Severity);
  });
  // The score depends only on failed findings and their severities, not on their order.
  r.Score = score(out);
  return r;
}

}  // namespace merivane::posture
