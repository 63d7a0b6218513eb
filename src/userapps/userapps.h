// Updates that the service cannot make itself and hands to the tray program
// running in each signed-in user's session: applications installed for one
// user only (a "pass" that opens after every full patch run), Python
// libraries in a user's own Python, and moves of a user's Python install to
// a newer release line. This package holds the records exchanged with the
// trays and the rules; the agent keeps the records in its state file under
// its state lock and serves them on the local API.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/record.h"
#include "base/time.h"
#include "patch/patch.h"
#include "patch/python.h"

namespace merivane::userapps {

using patch::PatchItem;
using patch::PatchReport;
using patch::PipJob;
using patch::PyLineJob;

// What a tray is told about how to work.
inline constexpr int kIdleMinutes = 15;
inline constexpr int kPerAppMinutes = 10;
// How long a pass lasts when it is not bound to a window.
inline constexpr std::chrono::hours kPassLength{24};

// Limits on what trays hand in.
inline constexpr size_t kMaxPostedItems = 50;  // items in one POST
inline constexpr size_t kMaxUserItems = 50;    // per-user items in the last report
inline constexpr size_t kUserBytes = 64;
inline constexpr size_t kTitleBytes = 200;
inline constexpr size_t kErrorBytes = 300;
inline constexpr size_t kAppsBodyLimit = 256 * 1024;
inline constexpr size_t kJobBodyLimit = 16 * 1024;

// What a tray is told when its body is refused.
inline constexpr std::string_view kAppsUsage = R"(send {"session": "1", "user": "name", "items": [...], "done": false})";
inline constexpr std::string_view kPipUsage = R"(send {"user": "name", "name": "pillow", "path": "...", "error": ""})";
inline constexpr std::string_view kPyLineUsage = R"(send {"user": "name", "old": "3.12", "new": "3.13", "summary": "..."})";

inline constexpr std::string_view kNotDueError = "this user's apps aren't due now (or this pass already finished)";
inline constexpr std::string_view kPipNotWaiting = "that library isn't waiting for a tray";
inline constexpr std::string_view kPyLineNotWaiting = "that Python move isn't waiting for a tray";
inline constexpr std::string_view kPyLineAlreadyDone = "this user's tray already did that";
inline constexpr std::string_view kTrayErrorTitle = "Updates of apps installed for this user";

// Node state "user_apps": the pass that is open.
struct userAppsState {
  base::Time DueUntil{};
  std::vector<std::string> ExcludeApps{};     // the run's exclude list
  std::map<std::string, base::Time> Done{};  // doneKey -> when that user's tray finished

  bool operator==(const userAppsState&) const = default;
  static constexpr std::string_view kName = "userAppsState";
  static constexpr auto fields() {
    using namespace base::rec;
    using S = userAppsState;
    return std::make_tuple(field("due_until", &S::DueUntil, kOmit), field("exclude_apps", &S::ExcludeApps, kOmit),
                           field("done", &S::Done, kOmit));
  }
};

// The pass's name: DueUntil in nanoseconds since the Unix epoch, in base 36
// (lower case); empty when no pass was ever opened.
std::string period(const userAppsState& s);

// The answer of GET /tray/user-apps.
struct UserAppsJob {
  bool Due = false;
  std::string Period{};
  std::vector<std::string> ExcludeApps{};
  int IdleMinutes = kIdleMinutes;
  int PerAppMinutes = kPerAppMinutes;
  std::vector<PipJob> Pip{};
  std::vector<PyLineJob> PyLine{};

  bool operator==(const UserAppsJob&) const = default;
  static constexpr std::string_view kName = "UserAppsJob";
  static constexpr auto fields() {
    using namespace base::rec;
    using J = UserAppsJob;
    return std::make_tuple(field("due", &J::Due), field("period", &J::Period, kOmit),
                           field("exclude_apps", &J::ExcludeApps, kOmit), field("idle_minutes", &J::IdleMinutes),
                           field("per_app_minutes", &J::PerAppMinutes), field("pip", &J::Pip, kOmit),
                           field("py_line", &J::PyLine, kOmit));
  }
};

// The body of POST /tray/user-apps.
struct UserAppsResult {
  std::string Session{};
  std::string User{};
  std::string Period{};
  std::vector<PatchItem> Items{};
  std::string Error{};
  bool Done = false;

  static constexpr std::string_view kName = "UserAppsResult";
  static constexpr auto fields() {
    using namespace base::rec;
    using R = UserAppsResult;
    return std::make_tuple(field("session", &R::Session), field("user", &R::User), field("period", &R::Period),
                           field("items", &R::Items, kOmit), field("error", &R::Error, kOmit),
                           field("done", &R::Done));
  }
};

// The body of POST /tray/user-pip.
struct PipResult {
  std::string User{};
  std::string Name{};
  std::string Path{};
  std::string Error{};
  bool NeedsUser = false;

  static constexpr std::string_view kName = "PipResult";
  static constexpr auto fields() {
    using namespace base::rec;
    using R = PipResult;
    return std::make_tuple(field("user", &R::User), field("name", &R::Name), field("path", &R::Path),
                           field("error", &R::Error, kOmit), field("needs_user", &R::NeedsUser, kOmit));
  }
};

// The body of POST /tray/user-pyline.
struct PyLineDone {
  std::string User{};
  std::string Old{};
  std::string New{};
  std::string Summary{};
  bool Removed = false;
  bool Failed = false;

  static constexpr std::string_view kName = "PyLineDone";
  static constexpr auto fields() {
    using namespace base::rec;
    using D = PyLineDone;
    return std::make_tuple(field("user", &D::User), field("old", &D::Old), field("new", &D::New),
                           field("summary", &D::Summary), field("removed", &D::Removed, kOmit),
                           field("failed", &D::Failed, kOmit));
  }
};

// The tray bodies as the local API reads them: the usage text as the error
// when the body is too large, does not decode or lacks what it needs.
base::Result<UserAppsResult> decodeUserAppsResult(std::string_view body);
base::Result<PipResult> decodePipResult(std::string_view body);
base::Result<PyLineDone> decodePyLineDone(std::string_view body);

// s cut to at most n bytes, never inside a UTF-8 sequence.
std::string cutUTF8(std::string_view s, size_t n);

// The key of a user's session in Done: session + "/" + lower-cased user.
std::string doneKey(std::string_view session, std::string_view user);

// The pass a full patch run opens, or none: only for a run whose policy
// includes apps and that had no Only filter; it lasts 24 hours, or to the
// end of the current window for a scheduled ("window") run, and none opens
// outside a window.
std::optional<userAppsState> openPass(base::Time now, const patch::PatchPolicy& policy, const patch::RunOptions& opts,
                                      const patch::Zone& zone);

// The map's patch policy as the pass reads it: apps are allowed unless an
// enabled policy turns them off. null: no map yet (allowed).
bool appsAllowed(const patch::PatchPolicy* mapPolicy);

// Whether the (session, user) has apps due at now.
bool due(const userAppsState& s, const patch::PatchPolicy* mapPolicy, std::string_view session, std::string_view user,
         base::Time now);

// The pass's exclude list followed by the map's, without repeats (without
// case).
std::vector<std::string> excludeList(const userAppsState& s, const patch::PatchPolicy* mapPolicy);

// The Python-line jobs this user's tray has not done yet, without DoneUsers.
std::vector<PyLineJob> pyLineFor(const std::vector<PyLineJob>& jobs, std::string_view user);

// The whole answer for a tray.
UserAppsJob jobFor(const userAppsState& s, const patch::PatchPolicy* mapPolicy, const std::vector<PipJob>& pip,
                   const std::vector<PyLineJob>& pyLine, std::string_view session, std::string_view user,
                   base::Time now);

// Merges a tray's result into the last report (and marks the user done when
// the tray says so). Refused with kNotDueError, changing nothing, unless
// there is a last report, the period is the current one and the user is due.
base::Status merge(std::optional<PatchReport>& last, userAppsState& s, const patch::PatchPolicy* mapPolicy,
                   base::Time now, const UserAppsResult& r);

// A tray's pip outcome: the job leaves the queue and its item goes into the
// last report (when there is one). Gives the item.
base::Result<PatchItem> pipDone(std::vector<PipJob>& queue, std::optional<PatchReport>& last, const PipResult& r);

// A tray's Python-line outcome: the user joins the job's DoneUsers and the
// item goes into the last report (when there is one). Gives the item.
base::Result<PatchItem> pyLineDone(std::vector<PyLineJob>& queue, std::optional<PatchReport>& last,
                                   const PyLineDone& d);

}  // namespace merivane::userapps
