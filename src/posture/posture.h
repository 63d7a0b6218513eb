// The device's security posture: a read-only collector gathers facts, a fixed
// list of checks turns them into findings with a severity, a plain-language
// detail, a remediation and (where one exists) a ready-made fix command, and
// the findings give a 0-100 score. Nothing on the machine changes except
// through RunFix.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/record.h"
#include "base/time.h"
#include "platform/command.h"

namespace merivane::posture {

// "critical", "high", "medium", "low", "info".
using Severity = std::string;
// "pass", "fail", "unknown".
using Status = std::string;

inline constexpr std::string_view kCritical = "critical";
inline constexpr std::string_view kHigh = "high";
inline constexpr std::string_view kMedium = "medium";
inline constexpr std::string_view kLow = "low";
inline constexpr std::string_view kInfo = "info";

inline constexpr std::string_view kPass = "pass";
inline constexpr std::string_view kFail = "fail";
inline constexpr std::string_view kUnknown = "unknown";

struct Finding {
  std::string ID;
  std::string Title;  // the passing state
  std::string Severity;  // a Severity
  std::string Status;    // a Status
  std::string Detail;       // what was observed
  std::string Remediation;  // what a person should do
  std::string FixCommand;   // one line that fixes it
  std::string FixShell;     // "powershell" or "sh"; only with FixCommand
  bool NeedsAdmin = false;

  bool operator==(const Finding&) const = default;
  static constexpr std::string_view kName = "Finding";
  static constexpr auto fields() {
    using namespace base::rec;
    using F = Finding;
    return std::make_tuple(field("id", &F::ID), field("title", &F::Title), field("severity", &F::Severity),
                           field("status", &F::Status), field("detail", &F::Detail, kOmit),
                           field("remediation", &F::Remediation, kOmit),
                           field("fix_command", &F::FixCommand, kOmit), field("fix_shell", &F::FixShell, kOmit),
                           field("needs_admin", &F::NeedsAdmin, kOmit));
  }
};

struct Report {
  std::string Hostname;
  std::string OS;
  std::string OSName;
  std::string OSVersion;
  base::Time Scanned;
  std::string Duration;  // "41.237s", "1m2.5s"
  int Score = 0;
  bool Elevated = false;
  std::vector<Finding> Findings;
  std::vector<std::string> Notes;

  bool operator==(const Report&) const = default;
  static constexpr std::string_view kName = "Report";
  static constexpr auto fields() {
    using namespace base::rec;
    using R = Report;
    return std::make_tuple(field("hostname", &R::Hostname), field("os", &R::OS), field("os_name", &R::OSName),
                           field("os_version", &R::OSVersion), field("scanned", &R::Scanned),
                           field("duration", &R::Duration), field("score", &R::Score),
                           field("elevated", &R::Elevated), field("findings", &R::Findings),
                           field("notes", &R::Notes, kOmit));
  }
};

// A listening TCP socket.
struct Port {
  int64_t port = 0;
  std::string addr;
  std::string process;

  bool operator==(const Port&) const = default;
  static constexpr std::string_view kName = "Port";
  static constexpr auto fields() {
    using namespace base::rec;
    return std::make_tuple(field("port", &Port::port), field("addr", &Port::addr),
                           field("process", &Port::process, kOmit));
  }
};

// An installed application with an update available.
struct App {
  std::string Name;
  std::string ID;
  std::string Version;
  std::string Available;

  bool operator==(const App&) const = default;
  static constexpr std::string_view kName = "App";
  static constexpr auto fields() {
    using namespace base::rec;
    return std::make_tuple(field("name", &App::Name), field("id", &App::ID), field("version", &App::Version),
                           field("available", &App::Available));
  }
};

// The system-neutral input of Evaluate. An unset optional is unknown, and a
// check whose fact is unknown is left out of the report.
struct Facts {
  std::string OS;  // "windows", "linux", "darwin"
  std::string OSName;
  std::string OSVersion;
  int64_t Build = 0;
  std::string Edition;
  std::string DisplayVer;
  bool Elevated = false;
  std::string Hostname;
  std::vector<std::string> Notes;
  std::optional<bool> FirewallOn;
  std::string FirewallDetail;
  std::optional<bool> AVPresent;
  std::optional<bool> AVOn;
  std::string AVName;
  std::optional<int64_t> AVSigAgeDays;
  std::optional<bool> DiskEncrypted;
  std::string DiskDetail;
  std::optional<int64_t> PendingUpdates;
  std::optional<int64_t> PendingSecurity;
  std::vector<std::string> UpdateTitles;
  std::optional<int64_t> LastPatchDays;
  std::optional<bool> RebootRequired;
  std::optional<bool> UpdateSvcOff;
  std::optional<bool> AutoUpdates;
  std::optional<bool> UACOn;
  std::optional<bool> UACNoPrompt;
  std::optional<bool> SMB1Server;
  std::optional<bool> RDPEnabled;
  std::optional<bool> RDPNLA;
  std::optional<bool> GuestEnabled;
  std::optional<bool> AutoLogonPwd;
  std::optional<bool> SSHRootLogin;
  std::optional<bool> SSHPasswordAuth;
  std::optional<bool> Gatekeeper;
  std::optional<bool> SIP;
  std::optional<std::vector<Port>> Listening;
  std::optional<std::vector<App>> Outdated;
  std::string OutdatedErr;
};

// ---- Evaluation (evaluate.cpp)

// The checks against the facts at time now; pure, never fails.
Report Evaluate(const Facts& f, base::Time now);
// The operating system's support lifecycle; false when it does not apply.
std::optional<Finding> osLifecycle(const Facts& f, base::Time now);

// Points subtracted per failing finding of a severity (0 for unknown ones).
int severityWeight(std::string_view sev);
// Sort rank of a severity: critical 0 ... info 4, anything else after.
int severityRank(std::string_view sev);
// 100 minus the weights of the failing findings, at least 0.
int score(const std::vector<Finding>& findings);

bool isLoopback(std::string_view addr);
bool isHighRiskApp(const App& a);
// The list itself when it has at most n items; else its first n and
// "and N more".
std::vector<std::string> limit(const std::vector<std::string>& list, size_t n);
// The upgrade command of the Linux distribution named in the facts.
std::string linuxUpgradeCmd(const Facts& f);

// ---- The Windows collector (windows.cpp)

// The collector script as embedded at build time (without a byte-order
// mark; collect writes it with one).
std::string_view collectorScript();

// The powershell.exe command that runs the script at path (hidden window,
// 6-minute limit, or less when ctx ends sooner).
platform::Command collectorCommand(const std::string& scriptPath, const base::Context& ctx);

// The collector's output turned into facts. Output over kMaxCollectorOutput
// is refused.
base::Result<Facts> ParseWindows(std::string_view output);
inline constexpr size_t kMaxCollectorOutput = 16u << 20;

// winget's "upgrade" table.
base::Result<std::vector<App>> ParseWinget(std::string_view text);

// ---- The Linux collector (linux.cpp)

// Where the Linux collector reads: commands go through runner, files are
// read below root (normally "/"), listening sockets come from listening.
struct LinuxSources {
  std::shared_ptr<platform::CommandRunner> runner;
  std::string root = "/";
  std::function<base::Result<std::vector<Port>>()> listening;
  std::function<bool()> elevated;
  std::function<std::string()> hostname;
  std::chrono::milliseconds commandTimeout{60000};
};
// The sources of the machine this runs on.
LinuxSources systemLinuxSources();
Facts collectLinux(const base::Context& ctx, const LinuxSources& src);

// ---- Scans and fixes (scan.cpp)

struct ScanOptions {
  std::shared_ptr<platform::CommandRunner> runner;  // null: the system runner
  std::string tempDir;                              // empty: the system's
  // Which collector: "windows" or "linux"; empty: the one of this build.
  std::string collector;
  // For the Linux collector; unset members come from the system.
  std::optional<LinuxSources> linuxSources;
};

// Collects and evaluates; errors come only from the collector.
base::Result<Report> Scan(const base::Context& ctx, const ScanOptions& opts = {});
// The Windows collector: writes the script to a fresh folder, runs it and
// parses its output.
base::Result<Facts> collectWindows(const base::Context& ctx, platform::CommandRunner& runner,
                                   const std::string& tempDir);

// The command that runs a finding's fix: powershell.exe -Command on Windows
// facts, sh -c elsewhere.
platform::Command fixCommand(const Finding& f, const base::Context& ctx);
// Runs the fix and gives its combined output and its exit error unchanged.
struct FixResult {
  std::string output;
  std::optional<base::Error> err;
};
FixResult RunFix(const base::Context& ctx, platform::CommandRunner& runner, const Finding& f);

}  // namespace merivane::posture
