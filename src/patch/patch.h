// Patching: one run lists what is pending, selects what the policy and the
// run's options allow, installs it through an Engine, lists again and gives
// a PatchReport. The schedule (maintenance windows, the overdue rule), the
// restart decision and the texts shown to people live here too; the agent
// only wires them to its state, its loop and its endpoints.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/record.h"
#include "base/time.h"
#include "proto/messages.h"

namespace merivane::patch {

using proto::PatchPolicy;
using proto::PatchWindow;

inline constexpr std::string_view kKindOS = "os";
inline constexpr std::string_view kKindApp = "app";

// One pending update.
struct Update {
  std::string Title{};
  std::string ID{};    // "KB<n>" or the update ID for the system; the package ID for apps
  std::string Kind{};  // "os" or "app"
  bool Security = false;  // only meaningful for "os"
  bool operator==(const Update&) const = default;
};

// One installed, failed or needs-the-user entry.
struct PatchItem {
  std::string Title{};
  std::string ID{};
  std::string Kind{};  // "os", "app" or "pypi"
  std::string Error{};
  std::string User{};
  bool NeedsUser = false;

  bool operator==(const PatchItem&) const = default;
  static constexpr std::string_view kName = "PatchItem";
  static constexpr auto fields() {
    using namespace base::rec;
    using I = PatchItem;
    return std::make_tuple(field("title", &I::Title), field("id", &I::ID, kOmit), field("kind", &I::Kind),
                           field("error", &I::Error, kOmit), field("user", &I::User, kOmit),
                           field("needs_user", &I::NeedsUser, kOmit));
  }
};

// The item of an update, with an error when given.
PatchItem itemOf(const Update& u, std::string error = {});

// What Engine::Install gives.
struct Result {
  std::vector<PatchItem> Installed{};
  std::vector<PatchItem> Failed{};
  std::vector<PatchItem> NeedsUser{};
  int Remaining = 0;
  bool RestartPending = false;
};

// One run's report.
struct PatchReport {
  base::Time Started{};
  base::Time Finished{};
  std::string Trigger{};  // "window", "overdue", "now"
  std::vector<PatchItem> Installed{};
  std::vector<PatchItem> Failed{};
  std::vector<PatchItem> NeedsUser{};
  int Remaining = 0;
  bool RestartPending = false;
  std::optional<base::Time> RestartAt{};
  std::string Error{};
  bool Interrupted = false;

  bool operator==(const PatchReport&) const = default;
  static constexpr std::string_view kName = "PatchReport";
  static constexpr auto fields() {
    using namespace base::rec;
    using R = PatchReport;
    return std::make_tuple(field("started", &R::Started), field("finished", &R::Finished),
                           field("trigger", &R::Trigger), field("installed", &R::Installed, kOmit),
                           field("failed", &R::Failed, kOmit), field("needs_user", &R::NeedsUser, kOmit),
                           field("remaining", &R::Remaining), field("restart_pending", &R::RestartPending),
                           field("restart_at", &R::RestartAt, kOmit), field("error", &R::Error, kOmit),
                           field("interrupted", &R::Interrupted, kOmit));
  }
};

// What a run is asked to do beyond the policy.
struct RunOptions {
  std::string Trigger{};
  std::string Only{};                   // title contains this, without case
  std::vector<std::string> Packages{};  // vulnerable package names
  std::vector<std::string> IDs{};       // update IDs, without case
  bool All = false;                   // everything, whatever the policy says
};

// The installer behind a run.
class Engine {
 public:
  virtual ~Engine() = default;
  virtual Result Install(const base::Context& ctx, const PatchPolicy& policy, const std::vector<Update>& updates) = 0;
  virtual base::Result<std::vector<Update>> Pending(const base::Context& ctx, const PatchPolicy& policy) = 0;
  virtual base::Status Restart(const base::Context& ctx, std::chrono::seconds delay, const std::string& message) = 0;
  virtual bool RestartPending(const base::Context& ctx) = 0;
};

// ---- A run (run.cpp)

// How long one run may take; tests shorten it.
extern std::chrono::nanoseconds runLimit;
inline constexpr std::string_view kRunLimitError = "the run was stopped after 2 hours; the rest is installed in the next window";
inline constexpr std::string_view kInterruptedError =
    "the run was interrupted (the Merivane service stopped); it carries on when the service starts again";

PatchReport Run(const base::Context& ctx, Engine& engine, const base::Logf& logf, const PatchPolicy& policy,
                const RunOptions& opts, const std::function<base::Time()>& now = base::Time::now);

std::vector<Update> selectUpdates(const std::vector<Update>& updates, const PatchPolicy& policy, const RunOptions& opts);

// When ctx (the run's parent) has ended: marks the report interrupted, drops
// its failures, logs and gives true.
bool interrupted(const base::Context& ctx, PatchReport& rep, const base::Logf& logf);

// ---- Package names and versions (match.cpp)

bool MatchPackage(std::string_view name, std::string_view title, std::string_view id, std::string_view kind,
                  bool security);
bool IsOSPackage(std::string_view name);
std::string idVersion(std::string_view id);
struct Parsed {
  std::string key{};
  std::vector<std::string> versions{};
  std::string arch{};
};
Parsed parse(std::string_view nameOrTitle);
std::string letters(std::string_view s);
bool VersionNewer(std::string_view a, std::string_view b);
// The numbers of a dotted version; readable false when a part is not a
// non-negative decimal number.
std::pair<std::vector<uint64_t>, bool> versionParts(std::string_view v);
std::string PyLineOf(std::string_view name);

// ---- Schedule and restarts (schedule.cpp)

// The offset east of UTC, in seconds, in force at an instant (seconds since
// the Unix epoch). Windows are read in the device's local zone.
using Zone = std::function<int32_t(int64_t unix)>;
Zone utcZone();
Zone localZone();

// A day of the calendar.
struct Date {
  int year = 1970;
  int month = 1;  // 1-12
  int day = 1;    // 1-31
  bool operator==(const Date&) const = default;
};
Date dateOf(base::Time t, const Zone& zone);
int weekday(Date d);  // 0 Sunday
Date addDays(Date d, int n);

// The start of the window on a day, in zone: the day at the window's start
// time; a start that falls into a daylight-saving gap moves an hour on.
base::Time windowStart(const PatchWindow& w, Date day, const Zone& zone);

struct Window {
  base::Time start{};
  base::Time end{};
  bool inside = false;
};
// The window that holds now (today's, or yesterday's that runs past
// midnight); inside false when none does.
Window CurrentWindow(const PatchWindow& w, base::Time now, const Zone& zone);

// Node state "patch_history".
struct History {
  base::Time Since{};
  base::Time LastRun{};
  base::Time LastSuccess{};
  base::Time LastOverdue{};

  bool operator==(const History&) const = default;
  static constexpr std::string_view kName = "History";
  static constexpr auto fields() {
    using namespace base::rec;
    using H = History;
    return std::make_tuple(field("since", &H::Since, kOmit), field("last_run", &H::LastRun, kOmit),
                           field("last_success", &H::LastSuccess, kOmit), field("last_overdue", &H::LastOverdue, kOmit));
  }
};

// Node state "restart".
struct RestartState {
  bool Pending = false;
  base::Time Since{};
  base::Time DeferredUntil{};
  base::Time FirstAsked{};
  base::Time LastAutoRestart{};

  bool operator==(const RestartState&) const = default;
  static constexpr std::string_view kName = "RestartState";
  static constexpr auto fields() {
    using namespace base::rec;
    using R = RestartState;
    return std::make_tuple(field("pending", &R::Pending), field("since", &R::Since, kOmit),
                           field("deferred_until", &R::DeferredUntil, kOmit),
                           field("first_asked", &R::FirstAsked, kOmit),
                           field("last_auto_restart", &R::LastAutoRestart, kOmit));
  }
};

inline constexpr std::string_view kTriggerWindow = "window";
inline constexpr std::string_view kTriggerOverdue = "overdue";
inline constexpr std::string_view kTriggerNow = "now";

// Whether a scheduled run is due, and as what ("window" or "overdue").
std::optional<std::string> Due(base::Time now, const PatchPolicy& policy, const History& h, const Zone& zone);

// The policy for runs by hand or by task when the map's is off or invalid.
PatchPolicy defaultPolicy(const std::vector<std::string>& excludeApps);
// The map's policy when it is enabled and valid.
bool usable(const PatchPolicy& p);

// A signed-in user's presence, as a tray reports it.
struct Presence {
  base::Time Seen{};
  std::chrono::nanoseconds Idle{0};
  bool active(base::Time now) const;
};

inline constexpr std::string_view kRestartMessage = "Merivane: restarting to finish installing security updates. Save your work.";
inline constexpr std::string_view kRestartNowMessage = "Merivane: restarting to finish installing security updates.";
inline constexpr std::chrono::hours kAskLimit{24};

struct RestartDecision {
  std::string action{};  // "none", "ask", "restart"
  std::chrono::seconds delay{0};
  std::string message{};
  bool operator==(const RestartDecision&) const = default;
};
RestartDecision DecideRestart(bool noAutoRestart, const Presence& presence, base::Time now, const PatchPolicy& policy,
                              const RestartState& rs, const Zone& zone);

// A postponement to until: the new state, or why not.
base::Result<RestartState> Defer(base::Time until, base::Time now, const RestartState& rs, const Zone& zone);

// "Tue 2:30 PM" in zone.
std::string shortTime(base::Time t, const Zone& zone);
// "2026-10-18 02:00" in zone.
std::string dateMinute(base::Time t, const Zone& zone);

// ---- Texts (summary.cpp)

// The result text of a "patch" task.
std::string patchSummary(const PatchReport& r);
std::string shortAgo(std::chrono::nanoseconds d);

// What the status line needs to know.
struct StatusFacts {
  bool policyShown = false;
  std::optional<PatchReport> last{};
  bool restartPending = false;
};
std::string PatchStatusLine(base::Time now, const StatusFacts& s);

// The report as the patch command prints it.
std::string printReport(const PatchReport& r, bool restart, const Zone& zone);

// ---- Engines

// The engine of this system: Windows Update, winget and friends on Windows,
// apt on Linux.
std::shared_ptr<Engine> systemEngine();

}  // namespace merivane::patch
