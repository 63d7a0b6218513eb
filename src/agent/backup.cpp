// The agent's side of backups: the busy flag shared with patch runs, the
// outcome in the state file, the "backup" and "restore" tasks and the
// policy's backups. The work itself is the backupjob package's.
#include <fmt/format.h>

#include "agent/agent.h"
#include "agent/coord.h"
#include "http/client.h"
#include "agent/policy.h"
#include "agent/statusapi.h"
#include "backup/paths.h"
#include "service/version.h"

namespace merivane::agent {

// The job gets copies of the state, token and config values, so it holds no agent lock while it
// runs.
backupjob::Device Agent::backupDevice() {
  nodeState s = store_.stateSnapshot();
  backupjob::Device d;
  d.coordURL = coordBase();
  d.machineToken = store_.token();
  d.deviceID = s.deviceID;
  d.hostname = cfg_.Hostname;
  d.stateDir = store_.dir();
  d.allowInsecure = cfg_.AllowInsecureHTTP;
  return d;
}

// Refuses to run without a network map, then claims the busy flag that it shares with patch runs.
// The outcome is written to the state file on both success and failure.
base::Result<backup::Result> Agent::RunBackup(const base::Context& ctx) {
  auto nm = currentNetmap();
  if (!nm) return base::fail("not connected yet");
  {
    std::lock_guard lk(patchMu_);
    // The check and the set happen under one hold of patchMu_, so a patch run cannot start between
    // them.
    if (auto e = backupjob::busyError(backupBusy_, patchBusy_)) return base::fail(*e);
    backupBusy_ = true;
  }
  // Clears the busy flag on every return path below, including a failed job.
  struct Unbusy {
    Agent* a;
    ~Unbusy() {
      std::lock_guard lk(a->patchMu_);
      a->backupBusy_ = false;
    }
  } unbusy{this};

  // A missing or unreadable policy backs up the default folders.
  proto::BackupPolicy policy = proto::decodeBackupPolicy(nm->backup).value_or(proto::BackupPolicy{});
  {
    std::lock_guard lk(progressMu_);
    // Marks the backup as running with its start time and zero counts. It is reset after the job,
    // so backupProgress reports not running once the job ends.
    backupProgress_ = backupjob::ProgressView{true, clock()->now(), 0, 0, 0};
  }
  // Hooks the job's progress reports so each one copies the counts under progressMu_, where
  // backupProgress reads them.
  auto track = [this](backup::RunOptions& o) {
    o.OnProgress = [this](const backup::Progress& p) {
      std::lock_guard lk(progressMu_);
      backupProgress_.files = p.Files;
      backupProgress_.bytes = p.Bytes;
      backupProgress_.uploaded = p.Uploaded;
    };
  };
  auto r = backupjob::doBackup(ctx, policy, backupDevice(), logf_, nullptr, track);
  {
    std::lock_guard lk(progressMu_);
    backupProgress_ = backupjob::ProgressView{};
  }
  base::Time now = clock()->now();
  // Builds the outcome from the stored fields, lets recordOutcome merge the result into it, and
  // writes it back inside a single update so no other writer interleaves.
  store_.update([&](nodeState& s) {
    backupjob::Outcome o{s.lastBackup, s.lastBackupError, s.lastSnapshot, backupjob::problemsOf(s.lastBackupProblems),
                         s.lastBackupCloudOnly};
    backupjob::recordOutcome(o, r, now, policy);
    s.lastBackup = o.lastBackup;
    s.lastBackupError = o.lastBackupError;
    s.lastSnapshot = o.lastSnapshot;
    s.lastBackupProblems = backupjob::problemsRaw(o.problems);
    s.lastBackupCloudOnly = o.cloudOnly;
  });
  if (!r) logf_("backup: failed: {}", r.error());
  return r;
}

// With no network map yet, the status is built with an empty policy record.
backupjob::StatusPart Agent::backupStatus() {
  nodeState s = store_.stateSnapshot();
  backupjob::Outcome o{s.lastBackup, s.lastBackupError, s.lastSnapshot, backupjob::problemsOf(s.lastBackupProblems),
                       s.lastBackupCloudOnly};
  auto nm = currentNetmap();
  return backupjob::statusPart(o, nm ? nm->backup : base::rec::Raw{});
}

backupjob::ProgressView Agent::backupProgress() const {
  std::lock_guard lk(progressMu_);
  return backupProgress_;
}

void Agent::addBackupRoutes(statusServer& s, const base::Context& run) {
  // This device's snapshots, for a command that cannot read the state.
  s.handle("GET", "/backup/snapshots", true, [this, run](const http::ServerRequest&) {
    // Lists the snapshots under the agent's run context rather than the request's, and reports a
    // failure to reach the server as 502.
    auto list = backupjob::Snapshots(run, backupDevice());
    if (!list) return textAnswer(502, list.error().message());
    boost::json::array a;
    for (auto& o : *list) a.push_back(std::move(o));
    return jsonAnswer(200, boost::json::serialize(a));
  });
  s.handle("GET", "/backup/progress", true, [this](const http::ServerRequest&) {
    return jsonAnswer(200, base::rec::toJSON(backupProgress()));
  });
}

base::Result<taskOutcome> Agent::backupTask(const base::Context& ctx, const proto::DeviceTask&) {
  auto r = RunBackup(ctx);
  if (!r) return std::unexpected(r.error());
  return taskOutcome(fmt::format("snapshot {}: {} files, {}", r->SnapshotID, r->Files, backup::HumanBytes(r->Bytes)));
}

base::Result<taskOutcome> Agent::restoreTaskRun(const base::Context& ctx, const proto::DeviceTask& t) {
  // Reads coordBase and the token on each call, so a failover or re-enrollment in the middle of a
  // restore applies to the next request.
  auto get = [this](const base::Context& c, const std::string& path, size_t maxBody) {
    http::Request req;
    req.url = coordBase() + path;
    req.header.set("Authorization", "Bearer " + store_.token());
    req.header.set(kVersionHeader, std::string(service::kVersion));
    req.header.set(kPlatformHeader, std::string(service::platform()));
    return http_->send(req, c, maxBody);
  };
  auto r = backupjob::restoreTask(ctx, backupDevice(), t, get, logf_, backup::currentHome());
  if (!r) return std::unexpected(r.error());
  return taskOutcome(std::move(*r));
}

// The backup's result is dropped here and only its success or failure is passed on.
base::Status Agent::policyBackup(const base::Context& ctx, const policyCheck&) {
  auto r = RunBackup(ctx);
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace merivane::agent
