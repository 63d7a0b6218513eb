// Acting on what a posture scan and the vulnerability scanner found: the
// "fix" task (one finding's fix), the "comply" task (every safe fix, the
// pending updates, then the vulnerable packages) and the "vulnfix" task (the
// vulnerable packages only). Each vulnerable package is patched one way:
// through a patch run, with pip, by moving a Python install to a newer
// release line, by the signed-in user's tray, or it is explained why no
// update exists. The agent supplies the machine through Host.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "patch/patch.h"
#include "patch/python.h"
#include "posture/posture.h"
#include "proto/tasks.h"

namespace merivane::fixes {

using proto::VulnPackage;

// Findings the comply task may fix without a person.
inline constexpr std::string_view kAutomaticFixes[] = {
    "update-service", "auto-updates", "firewall", "antivirus", "antivirus-signatures",
    "uac",            "smb1",         "guest-account", "gatekeeper",
};

// How long comply's automatic fix may run, and how long Python libraries of
// one package list may take in total.
inline constexpr std::chrono::minutes kComplyFixLimit{10};
inline constexpr std::chrono::minutes kPythonBudget{30};

// The outcome of patching a package list.
struct VulnFixResult {
  std::vector<std::string> Updated;
  std::vector<std::string> Failed;
  std::vector<std::string> NeedPerson;
  std::vector<std::string> NoUpdate;
  std::vector<std::string> HandedToUser;
  std::vector<std::string> SelfUpdating;
  int Installed = 0;
  int FailedCount = 0;
  int NeedsUserCount = 0;
  bool Restart = false;
  bool Interrupted = false;
  std::optional<base::Error> Err;
};

// ---- Decisions (fixes.cpp)

bool automaticFix(const posture::Finding& f);
// Products whose release lines install side by side.
bool sideBySide(std::string_view name);
// Whether the major.minor of a is newer than that of b (both need two parts).
bool newerLine(std::string_view a, std::string_view b);
std::string noUpdateReason(const VulnPackage& p);
// Whether any item is the update of the package name.
bool anyMatch(std::string_view name, const std::vector<patch::PatchItem>& items);
// Texts joined with ", "; past 8, the first 8 and " and N more".
std::string list(const std::vector<std::string>& texts);
// The finding with this ID (without case).
std::optional<posture::Finding> findFinding(const posture::Report& r, std::string_view id);
// The list without repeats of the same package (same name, type and path,
// without case), in first-seen order.
std::vector<VulnPackage> distinct(const std::vector<VulnPackage>& pkgs);

// ---- The machine (the agent implements it)

class Host {
 public:
  virtual ~Host() = default;
  // A new collection of the facts, never a stand-in.
  virtual base::Result<posture::Report> freshScan(const base::Context& ctx) = 0;
  // The scan as configured (a stand-in in tests).
  virtual base::Result<posture::Report> scan(const base::Context& ctx) = 0;
  virtual posture::FixResult fix(const base::Context& ctx, const posture::Finding& f) = 0;
  // The agent's scan: keeps, stores and uploads the report.
  virtual base::Status runScan(const base::Context& ctx) = 0;
  virtual std::optional<posture::Report> lastReport() = 0;
  virtual base::Result<patch::PatchReport> runPatch(const base::Context& ctx, const patch::RunOptions& o) = 0;
  virtual base::Result<std::string> pipUpgrade(const base::Context& ctx, const std::string& name,
                                               const std::string& path, const std::string& fixed) = 0;
  // Queues a library for the owning user's tray; false when the queue is full.
  virtual bool queueUserPip(const std::string& name, const std::string& path, const std::string& fixed) = 0;
  virtual patch::PythonInstalls findPython(const std::string& line) = 0;
  virtual patch::PyLineResult upgradePythonLine(const base::Context& ctx, const std::string& oldLine,
                                                const std::string& newLine, const std::string& name) = 0;
  virtual void queueUserPyLine(const std::string& oldLine, const std::string& newLine, const std::string& name) = 0;
  virtual std::optional<std::string> selfUpdated(const std::string& name) = 0;
  // Restarts the SIEM agent so that it reads the installed software again.
  virtual void restartSiemAgent() = 0;
  virtual void log(const std::string& line) = 0;
  virtual std::chrono::steady_clock::time_point now() { return std::chrono::steady_clock::now(); }
};

// ---- Package lists and tasks (tasks.cpp)

VulnFixResult fixVulnPackages(const base::Context& ctx, Host& h, const std::vector<VulnPackage>& pkgs);
void movePythonLine(const base::Context& ctx, Host& h, const std::string& line, VulnFixResult& r,
                    const VulnPackage& p);

// A task's outcome: a summary for "done"; none when the task was cut short
// (it runs again at the next start); an error for "failed".
using Outcome = base::Result<std::optional<std::string>>;

Outcome fixTask(const base::Context& ctx, Host& h, std::string_view id);
Outcome complyTask(const base::Context& ctx, Host& h, const std::vector<VulnPackage>& pkgs);
Outcome vulnFixTask(const base::Context& ctx, Host& h, const std::vector<VulnPackage>& pkgs);

}  // namespace merivane::fixes
