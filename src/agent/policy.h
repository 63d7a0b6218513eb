// The policy loop: once the agent is ready, a first check after 30 seconds
// and then one every minute runs the policies of the network map that are
// due, in a fixed order; between checks it takes the scan and backup
// requests of the status API. One piece of work at a time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "agent/clock.h"
#include "agent/requests.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "proto/messages.h"

namespace merivane::agent {

inline constexpr std::chrono::seconds kFirstPolicyCheck{30};
inline constexpr std::chrono::seconds kPolicyTick{60};

// What a check sees: the current map, the stored times of the last scan and
// backup (zero: never), and the time of the check.
struct policyCheck {
  const proto::NetMap& map;
  base::Time lastScan;
  base::Time lastBackup;
  base::Time now;
};

struct policyEntry {
  std::string_view name;
  // Requests of this kind run this entry's work.
  std::optional<requestKind> request;
  // Whether a check runs the work; null: every check (a tick).
  std::function<bool(const policyCheck&)> due;
  // The work; null while this build has none (checks skip it, requests get
  // an error).
  std::function<base::Status(const base::Context&, const policyCheck&)> run;
};

// Due rules: enabled, and at least the interval (6 h for scans, 24 h for
// backups when the policy gives 0 or less) since the last one.
bool scanDue(const policyCheck& c);
bool backupDue(const policyCheck& c);

struct policyLoopParts {
  base::Context ready = base::Context::background();  // ends when the first map was applied
  std::function<std::optional<proto::NetMap>()> netmap;
  std::function<void(base::Time& lastScan, base::Time& lastBackup)> lastTimes;
  std::shared_ptr<WallClock> clock;
  policyRequests* requests = nullptr;
  std::vector<policyEntry> entries;  // in the order of a check
  base::Logf logf;
};

// Runs until ctx ends.
void runPolicyLoop(const base::Context& ctx, const policyLoopParts& p);

}  // namespace merivane::agent
