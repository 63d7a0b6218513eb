// Posture scans of the agent: on schedule and on request from the policy
// loop, and as the "scan" task. The last report stays in memory; its time is
// kept in the state and the report goes to the coordination server.
#include <fmt/format.h>

#include "agent/agent.h"
#include "proto/endpoints.h"

namespace merivane::agent {

base::Status Agent::RunScan(const base::Context& ctx) {
  auto r = scan(ctx);
  if (!r) {
    logf_("scan: {}", r.error());
    return std::unexpected(r.error());
  }
  {
    std::lock_guard lk(scanMu_);
    lastReport_ = *r;
  }
  base::Time now = clock()->now();
  store_.update([&](nodeState& s) { s.lastScan = now; });

  int crit = 0, high = 0, med = 0;
  for (const auto& f : r->Findings) {
    if (f.Status != posture::kFail) continue;
    crit += f.Severity == posture::kCritical;
    high += f.Severity == posture::kHigh;
    med += f.Severity == posture::kMedium;
  }
  logf_("scan: security score {}/100 ({} critical, {} high, {} medium); run `merivane scan` for fixes", r->Score,
        crit, high, med);

  if (auto st = call(ctx, "POST", proto::kPosturePath, store_.token(), *r); !st) {
    logf_("scan: report: {}", st.error());
    return st;
  }
  return {};
}

base::Result<taskOutcome> Agent::scanTask(const base::Context& ctx, const proto::DeviceTask&) {
  if (auto st = RunScan(ctx); !st) return std::unexpected(st.error());
  auto last = lastReport();
  return taskOutcome(last ? fmt::format("security score {}/100", last->Score) : std::string());
}

std::optional<posture::Report> Agent::lastReport() const {
  std::lock_guard lk(scanMu_);
  return lastReport_;
}

std::optional<int> Agent::securityScore() const {
  std::lock_guard lk(scanMu_);
  if (!lastReport_) return std::nullopt;
  return lastReport_->Score;
}

void Agent::setScanFn(std::function<base::Result<posture::Report>(const base::Context&)> fn) {
  std::lock_guard lk(scanMu_);
  scanFn_ = std::move(fn);
}

void Agent::setClock(std::shared_ptr<WallClock> c) {
  std::lock_guard lk(scanMu_);
  clock_ = std::move(c);
}

std::shared_ptr<WallClock> Agent::clock() const {
  std::lock_guard lk(scanMu_);
  return clock_ ? clock_ : systemClock();
}

}  // namespace merivane::agent
