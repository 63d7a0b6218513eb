// The update supervisor: runs the agent as a worker process, installs a
// staged update when the worker asks for it (exit 75), reverts on request
// (exit 76), rolls back a new version that does not become healthy, and
// restarts a failing worker with back-off. Also the worker's side of the
// files they share in the state directory.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/record.h"
#include "base/time.h"

namespace merivane::updater {

inline constexpr std::string_view kPendingFile = "update.json";
inline constexpr std::string_view kUpdatesDir = "updates";
inline constexpr std::string_view kHealthFile = "health.json";

// Worker exit codes the supervisor acts on.
inline constexpr int kExitInstall = 75;
inline constexpr int kExitRevert = 76;

// What the worker asks the supervisor to do at its exit ("update.json").
struct Pending {
  std::string component;
  std::string rollout_id;
  std::string version;
  std::string from_version;
  std::string staged;  // full path of the staged binary
  bool revert = false;
  // The staged binary's SHA-256 (lowercase hex) and size as the release
  // manifest signed them; the supervisor installs only a file that has them.
  std::string sha256;
  int64_t size = 0;

  bool operator==(const Pending&) const = default;
  static constexpr std::string_view kName = "Pending";
  static constexpr auto fields() {
    using namespace base::rec;
    using P = Pending;
    return std::make_tuple(field("component", &P::component), field("rollout_id", &P::rollout_id),
                           field("version", &P::version), field("from_version", &P::from_version),
                           field("staged", &P::staged, kOmit), field("sha256", &P::sha256, kOmit),
                           field("size", &P::size, kOmit), field("revert", &P::revert, kOmit));
  }
};

// The health record a worker writes once it works.
struct Health {
  int64_t pid = 0;
  base::Time time;
  std::string version;

  static constexpr std::string_view kName = "Health";
  static constexpr auto fields() {
    using namespace base::rec;
    return std::make_tuple(field("pid", &Health::pid), field("time", &Health::time),
                           field("version", &Health::version));
  }
};

// The outcome of the last supervisor event, handed to the next worker in
// MERIVANE_UPDATE_RESULT as "state|rollout|version|reason".
struct Result {
  std::string State;
  std::string RolloutID;
  std::string Version;
  std::string Reason;
  bool operator==(const Result&) const = default;
};
std::string resultLine(const Result& r);
// The line split at "|" into at most four fields; nullopt for an empty one.
std::optional<Result> parseResultLine(std::string_view line);

struct Options {
  std::string exe;  // empty: this process's executable, links resolved
  std::vector<std::string> args;
  std::string stateDir;
  std::chrono::nanoseconds healthTimeout{0};  // 0: 2 minutes
  base::Logf logf;
  // Timings, shortened by tests.
  std::chrono::nanoseconds tick = std::chrono::milliseconds(300);
  std::chrono::nanoseconds backoffUnit = std::chrono::seconds(1);  // 1, 2, 4 ... 64 units
  std::chrono::nanoseconds stableAfter = std::chrono::seconds(30);  // a run this long is no quick failure
  std::chrono::nanoseconds stopWait = std::chrono::seconds(10);
};

// Runs and watches the worker until ctx ends (0), the worker stops with 0,
// or it keeps failing (its exit code). Setup failures give 1.
int Supervise(const base::Context& ctx, std::string exe, std::vector<std::string> args, std::string stateDir,
              std::chrono::nanoseconds healthTimeout, base::Logf logf);
int Supervise(const base::Context& ctx, Options opts);

// Worker side.

// Writes binary into the "updates" folder and p (with "staged" filled in) to
// "update.json"; gives the record written.
base::Result<Pending> Stage(const std::string& stateDir, std::string_view binary, Pending p);
// Writes p with "revert" set to "update.json".
base::Status RequestRevert(const std::string& stateDir, Pending p);
base::Result<Pending> ReadPending(const std::string& stateDir);
// Removes "update.json" and the "updates" folder.
void ClearPending(const std::string& stateDir);
// Writes the health record to MERIVANE_HEALTH_FILE when it is set; errors
// are ignored.
void MarkHealthy(std::string_view version);
// The supervisor's result for this start (MERIVANE_UPDATE_RESULT).
std::optional<Result> StartupResult();
// MERIVANE_WORKER is exactly "1".
bool IsWorker();

// The version as a file name part: anything but ASCII letters, digits, "-",
// "." and "_" becomes "_".
std::string sanitize(std::string_view s);

}  // namespace merivane::updater
