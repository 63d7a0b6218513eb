/*
 * Runs a scheduled backup and turns its result into status fields. doBackup builds the client,
 * picks a snapshotter, converts the policy into RunOptions, lets an optional tune hook adjust
 * them, and runs the backup. recordOutcome updates the Outcome kept between runs, and statusPart
 * copies it out together with the policy. problemsRaw and problemsOf convert the file error list
 * to and from a raw JSON value.
 */
#include <fmt/format.h>

#include "backup/paths.h"
#include "backup/vss.h"
#include "backupjob/backupjob.h"

namespace merivane::backupjob {
namespace {

// A zero or negative interval counts as 24 hours.
int64_t intervalHours(const proto::BackupPolicy& p) { return p.interval_hours > 0 ? p.interval_hours : 24; }

std::string joined(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (const auto& s : v) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

}  // namespace

// When both flags are set, the running backup is the one reported. nullopt means a backup may
// start.
std::optional<base::Error> busyError(bool backupBusy, bool patchBusy) {
  if (backupBusy) return base::Error("a backup is already running");
  if (patchBusy) return base::Error("updates are being installed; the backup starts after that");
  return std::nullopt;
}

backup::RunOptions runOptions(const proto::BackupPolicy& p, const Device& d, const backup::Keys& keys,
                              const base::Logf& logf, std::shared_ptr<backup::Snapshotter> snap) {
  backup::RunOptions o;
  o.Keys = keys;
  // Empty policy paths fall back to DefaultPaths.
  o.Paths = p.paths.empty() ? backup::DefaultPaths() : p.paths;
  o.Exclude = p.exclude;
  // Everything under the state directory is excluded, so the backup never reads its own cache and
  // state files.
  if (!d.stateDir.empty()) o.Exclude.push_back(backup::joinPath(d.stateDir, "*"));
  // Converts megabytes to bytes: 5 gives 5 × 1048576 = 5242880. Zero or a negative value gives 0.
  o.MaxFileSize = p.max_file_mb > 0 ? p.max_file_mb * (int64_t{1} << 20) : 0;
  if (!d.stateDir.empty()) o.CachePath = backup::joinPath(d.stateDir, kCacheFile);
  o.DeviceID = d.deviceID;
  o.Hostname = d.hostname;
  o.Logf = logf;
  o.Snapshotter = std::move(snap);
  return o;
}

base::Result<backup::Result> doBackup(const base::Context& ctx, const proto::BackupPolicy& p, const Device& d,
                                      const base::Logf& logf, std::shared_ptr<backup::Snapshotter> snap,
                                      std::function<void(backup::RunOptions&)> tune) {
  auto c = BackupClient(ctx, d);
  if (!c) return std::unexpected(c.error());
  // Without a caller-supplied snapshotter, the system one is used.
  if (!snap) snap = backup::SystemSnapshotter(d.stateDir, logf);
  backup::RunOptions o = runOptions(p, d, c->keys, logf, std::move(snap));
  // tune runs after every default is set, so its changes are final.
  if (tune) tune(o);
  logf("backup: starting ({})", joined(o.Paths, ", "));
  return backup::Run(ctx, *c->remote, o);
}

void recordOutcome(Outcome& o, const base::Result<backup::Result>& r, base::Time now, const proto::BackupPolicy& p) {
  if (!r) {
    o.lastBackupError = r.error().message();
    // On failure lastBackup becomes now minus (interval − 1) hours, e.g. 23 hours back for 24.
    // lastBackup plus the interval therefore lands one hour from now.
    o.lastBackup = now.add(std::chrono::hours(1) - std::chrono::hours(intervalHours(p)));
    return;
  }
  o.lastBackup = now;
  o.lastBackupError.clear();
  o.lastSnapshot = r->SnapshotID;
  // Keeps only the first kKeptProblems errors; min keeps the end iterator inside the vector.
  o.problems.assign(r->Errors.begin(), r->Errors.begin() + std::min(r->Errors.size(), kKeptProblems));
  o.cloudOnly = r->CloudOnly;
}

// An empty list gives a default Raw. Otherwise the list is serialized and parsed back into a JSON
// value.
base::rec::Raw problemsRaw(const std::vector<backup::FileError>& p) {
  if (p.empty()) return {};
  boost::system::error_code ec;
  return base::rec::Raw{boost::json::parse(base::rec::toJSON(p), ec)};
}

std::vector<backup::FileError> problemsOf(const base::rec::Raw& raw) {
  std::vector<backup::FileError> out;
  // A null value means no problems were stored.
  if (raw.value.is_null()) return out;
  (void)base::rec::fromValue(raw.value, out);
  return out;
}

StatusPart statusPart(const Outcome& o, const base::rec::Raw& policy) {
  StatusPart s;
  // A zero time (never backed up) leaves last_backup unset instead of sending a zero time.
  if (!o.lastBackup.isZero()) s.last_backup = o.lastBackup;
  s.last_backup_error = o.lastBackupError;
  s.last_snapshot = o.lastSnapshot;
  s.backup_problems = o.problems;
  s.backup_cloud_only = o.cloudOnly;
  s.backup_policy = policy;
  return s;
}

}  // namespace merivane::backupjob
