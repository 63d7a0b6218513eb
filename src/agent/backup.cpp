// The agent's side of backups: the busy flag shared with patch runs, the
// outcome in the state file, the "backup" and "restore" tasks and the
// policy's backups. The work itself is the backupjob package's.
#include <fmt/format.h>

#include "agent/agent.h"
#include "agent/coord.h"
#include "http/client.h"
#include "agent/policy.h"
#include "backup/paths.h"
#include "service/version.h"

namespace merivane::agent {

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

base::Result<backup::Result> Agent::RunBackup(const base::Context& ctx) {
  auto nm = currentNetmap();
  if (!nm) return base::fail("not connected yet");
  {
    std::lock_guard lk(patchMu_);
    if (auto e = backupjob::busyError(backupBusy_, patchBusy_)) return base::fail(*e);
    backupBusy_ = true;
  }
  struct Unbusy {
    Agent* a;
    ~Unbusy() {
      std::lock_guard lk(a->patchMu_);
      a->backupBusy_ = false;
    }
  } unbusy{this};

  // A missing or unreadable policy backs up the default folders.
  proto::BackupPolicy policy = proto::decodeBackupPolicy(nm->backup).value_or(proto::BackupPolicy{});
  auto r = backupjob::doBackup(ctx, policy, backupDevice(), logf_);
  base::Time now = clock()->now();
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

backupjob::StatusPart Agent::backupStatus() {
  nodeState s = store_.stateSnapshot();
  backupjob::Outcome o{s.lastBackup, s.lastBackupError, s.lastSnapshot, backupjob::problemsOf(s.lastBackupProblems),
                       s.lastBackupCloudOnly};
  auto nm = currentNetmap();
  return backupjob::statusPart(o, nm ? nm->backup : base::rec::Raw{});
}

base::Result<taskOutcome> Agent::backupTask(const base::Context& ctx, const proto::DeviceTask&) {
  auto r = RunBackup(ctx);
  if (!r) return std::unexpected(r.error());
  return taskOutcome(fmt::format("snapshot {}: {} files, {}", r->SnapshotID, r->Files, backup::HumanBytes(r->Bytes)));
}

base::Result<taskOutcome> Agent::restoreTaskRun(const base::Context& ctx, const proto::DeviceTask& t) {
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

base::Status Agent::policyBackup(const base::Context& ctx, const policyCheck&) {
  auto r = RunBackup(ctx);
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace merivane::agent
