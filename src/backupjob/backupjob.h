// Backups of this device as its agent and its command run them: the device's
// backup key fetched from the coordination server (never over plain http),
// the list of its snapshots, one backup under the organization's policy with
// its outcome for the state file, and restore tasks, which may bring another
// device's snapshot onto this one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "backup/engine.h"
#include "backup/remote.h"
#include "backup/snapshot.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/record.h"
#include "base/time.h"
#include "http/http.h"
#include "proto/tasks.h"

namespace merivane::backupjob {

inline constexpr std::string_view kInsecureMessage =
    "backups need an https:// coordination server (the backup key must not travel unencrypted); use "
    "--allow-insecure-http only for testing";
inline constexpr std::string_view kCacheFile = "backup-cache.json";
inline constexpr std::string_view kRestoreFolder = "Merivane Restore";
// Problems of a successful backup that the state keeps.
inline constexpr size_t kKeptProblems = 20;

// What a backup, a listing or a restore needs of the device's state.
struct Device {
  std::string coordURL;
  std::string machineToken;
  std::string deviceID;
  std::string hostname;
  std::string stateDir;
  bool allowInsecure = false;  // plain http to a remote host (testing only)
};

// Whether url is plain http to anything but localhost or a loopback address
// (a host name other than "localhost" counts as remote).
bool insecureRemote(std::string_view url);

// A backup key as the server sends it: standard Base64 of 32 bytes; any
// other text fails with invalid.
base::Result<secure::Key> decodeKey(std::string_view b64, std::string_view invalid);

// The device's chunk store and the keys derived from its backup key.
struct Client {
  std::shared_ptr<backup::HTTPRemote> remote;
  backup::Keys keys;
};
base::Result<Client> BackupClient(const base::Context& ctx, const Device& d);

// This device's snapshots, newest first, as the server lists them.
base::Result<std::vector<boost::json::object>> Snapshots(const base::Context& ctx, const Device& d);

// One listed snapshot as the command shows it.
struct SnapshotInfo {
  std::string id;
  base::Time created;
  int64_t files = 0;
  int64_t bytes = 0;
  int64_t errors = 0;
};
SnapshotInfo snapshotInfo(const boost::json::object& o);

// ---- Backups

// Why a backup cannot start now, if it cannot.
std::optional<base::Error> busyError(bool backupBusy, bool patchBusy);

// The backup's options under the policy: roots, excludes (the policy's, then
// everything directly in the state directory), size limit, cache.
backup::RunOptions runOptions(const proto::BackupPolicy& p, const Device& d, const backup::Keys& keys,
                              const base::Logf& logf, std::shared_ptr<backup::Snapshotter> snap);

// Fetches the key and runs the engine; logs "backup: starting (...)".
// snap null: the system's snapshotter for the state directory.
base::Result<backup::Result> doBackup(const base::Context& ctx, const proto::BackupPolicy& p, const Device& d,
                                      const base::Logf& logf, std::shared_ptr<backup::Snapshotter> snap = nullptr,
                                      std::function<void(backup::RunOptions&)> tune = nullptr);

// The outcome of the last backup as the state file keeps it.
struct Outcome {
  base::Time lastBackup;
  std::string lastBackupError;
  std::string lastSnapshot;
  std::vector<backup::FileError> problems;
  int64_t cloudOnly = 0;
};
// After a failure the next scheduled try comes one hour later (LastBackup is
// set to now + 1 h - interval); after a success the interval applies.
void recordOutcome(Outcome& o, const base::Result<backup::Result>& r, base::Time now, const proto::BackupPolicy& p);
// The outcome's problems as the state's raw list, and back.
base::rec::Raw problemsRaw(const std::vector<backup::FileError>& p);
std::vector<backup::FileError> problemsOf(const base::rec::Raw& raw);

// The backup part of the agent's status view.
struct StatusPart {
  std::optional<base::Time> last_backup;
  std::string last_backup_error;
  std::string last_snapshot;
  std::vector<backup::FileError> backup_problems;
  int64_t backup_cloud_only = 0;
  base::rec::Raw backup_policy;

  static constexpr std::string_view kName = "Status";
  static constexpr auto fields() {
    using namespace base::rec;
    using S = StatusPart;
    return std::make_tuple(field("last_backup", &S::last_backup, kOmit),
                           field("last_backup_error", &S::last_backup_error, kOmit),
                           field("last_snapshot", &S::last_snapshot, kOmit),
                           field("backup_problems", &S::backup_problems, kOmit),
                           field("backup_cloud_only", &S::backup_cloud_only, kOmit),
                           field("backup_policy", &S::backup_policy, kOmit));
  }
};
StatusPart statusPart(const Outcome& o, const base::rec::Raw& policy);

// How far the backup under way is, as the agent's local API shows it to
// the backup command: not running, or files and bytes so far (see
// backup::Progress) since it started.
struct ProgressView {
  bool running = false;
  std::optional<base::Time> started;
  int64_t files = 0;
  int64_t bytes = 0;
  int64_t uploaded = 0;

  static constexpr std::string_view kName = "BackupProgress";
  static constexpr auto fields() {
    using namespace base::rec;
    using P = ProgressView;
    return std::make_tuple(field("running", &P::running), field("started", &P::started, kOmit),
                           field("files", &P::files, kOmit), field("bytes", &P::bytes, kOmit),
                           field("uploaded", &P::uploaded, kOmit));
  }
};

// ---- Restores

// A restore target must not lie inside a folder that the snapshot's device
// backs up (the files would come back in the next backup, nested once more
// with every restore): refused for this device's own snapshots.
base::Status checkTarget(const std::string& target, const backup::Manifest& m, const std::string& deviceID);

// Where a restore task puts the files: "" for "original" (exact case), else
// "<home>/Merivane Restore/<snapshot>" (the state directory when home is
// empty).
std::string taskTarget(const std::string& target, const std::string& snapshot, const std::string& home,
                       const std::string& stateDir);

// A GET at the coordination server with the device's token; the answer with
// any status.
using CoordGet =
    std::function<base::Result<http::Response>(const base::Context&, const std::string& path, size_t maxBody)>;

// A remote that gives one manifest it already holds and otherwise passes on.
class ManifestRemote : public backup::Remote {
 public:
  ManifestRemote(backup::Remote& inner, std::string snapshotID, std::string sealed)
      : inner_(inner), snap_(std::move(snapshotID)), sealed_(std::move(sealed)) {}
  base::Result<bool> HasChunk(const base::Context& ctx, const std::string& id) override {
    return inner_.HasChunk(ctx, id);
  }
  base::Status PutChunk(const base::Context& ctx, const std::string& id, std::string sealed) override {
    return inner_.PutChunk(ctx, id, std::move(sealed));
  }
  base::Result<std::string> GetChunk(const base::Context& ctx, const std::string& id) override {
    return inner_.GetChunk(ctx, id);
  }
  base::Status GetChunkInto(const base::Context& ctx, const std::string& id, std::string& sealed) override {
    return inner_.GetChunkInto(ctx, id, sealed);
  }
  std::expected<std::string, backup::CommitError> Commit(const base::Context& ctx,
                                                         const backup::SnapshotUpload& up) override {
    return inner_.Commit(ctx, up);
  }
  base::Result<std::string> GetManifest(const base::Context& ctx, const std::string& id) override {
    if (id == snap_) return sealed_;
    return inner_.GetManifest(ctx, id);
  }

 private:
  backup::Remote& inner_;
  std::string snap_;
  std::string sealed_;
};

// A restore task: the task's key (possibly another device's), its manifest
// through the task's endpoint, the chunks from this device's store. The
// result text, or the first error.
base::Result<std::string> restoreTask(const base::Context& ctx, const Device& d, const proto::DeviceTask& t,
                                      const CoordGet& get, const base::Logf& logf, const std::string& home);

}  // namespace merivane::backupjob
