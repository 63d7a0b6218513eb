/*
 * Runs a restore task sent by the server. It builds the backup client, fetches and decodes the
 * task's own key, then fetches the encrypted manifest and opens it with keys derived from that
 * key. It refuses a target inside folders this same device backs up, then restores through a
 * remote that serves the already fetched manifest. taskTarget picks where files go and checkTarget
 * guards that choice.
 */
#include <fmt/format.h>

#include "backup/paths.h"
#include "backupjob/backupjob.h"
#include "proto/endpoints.h"

namespace merivane::backupjob {
namespace {

// Same shape as the backup key answer, used here for the task key.
struct KeyAnswer {
  std::string key;
  static constexpr std::string_view kName = "BackupKeyResponse";
  static constexpr auto fields() { return std::make_tuple(base::rec::field("key", &KeyAnswer::key)); }
};

}  // namespace

// An empty target (original locations) and a manifest from another device always pass. Otherwise
// each root is tested alone so the error can name it. For example, root "/home/a" rejects target
// "/home/a/restore/s1".
base::Status checkTarget(const std::string& target, const backup::Manifest& m, const std::string& deviceID) {
  if (target.empty() || m.device_id != deviceID) return {};
  for (const auto& root : m.roots) {
    if (backup::withinRoots(target, {root})) {
      return base::failf("the restore folder {} is inside {}, which this device backs up; choose a folder outside it",
                         target, root);
    }
  }
  return {};
}

// "original" maps to the empty string, which means original locations further on. Any other value
// is not used as a path: files go to home (or stateDir when home is empty), then kRestoreFolder,
// then the snapshot id.
std::string taskTarget(const std::string& target, const std::string& snapshot, const std::string& home,
                       const std::string& stateDir) {
  if (target == "original") return "";
  std::string base = home.empty() ? stateDir : home;
  return backup::joinPath(backup::joinPath(base, kRestoreFolder), snapshot);
}

base::Result<std::string> restoreTask(const base::Context& ctx, const Device& d, const proto::DeviceTask& t,
                                      const CoordGet& get, const base::Logf& logf, const std::string& home) {
  // The chunk store, and the rule that keys never travel over plain http.
  auto c = BackupClient(ctx, d);
  if (!c) return std::unexpected(c.error());

  // get caps the answer at kMaxSmallAnswer; a non-200 body goes into statusError for the message.
  auto kr = get(ctx, proto::taskKeyPath(t.id), backup::kMaxSmallAnswer);
  if (!kr) return base::wrapErr("restore key", kr.error());
  if (kr->status != 200) return base::wrapErr("restore key", backup::statusError(kr->status, kr->body));
  auto ans = base::rec::fromJSON<KeyAnswer>(kr->body);
  if (!ans) return base::wrapErr("restore key", ans.error());
  auto key = decodeKey(ans->key, "invalid restore key from server");
  if (!key) return std::unexpected(key.error());
  // This restore is decrypted with keys from the task key, not from the device's backup key.
  backup::Keys keys = backup::DeriveKeys(*key);

  std::string target = taskTarget(t.target, t.snapshot, home, d.stateDir);

  auto mr = get(ctx, proto::taskManifestPath(t.id), backup::kMaxManifestAnswer);
  if (!mr) return base::wrapErr("manifest", mr.error());
  if (mr->status != 200) return base::failf("manifest: HTTP {}", mr->status);
  // The manifest must be opened before checkTarget, because the roots and device id come from its
  // contents.
  auto m = keys.OpenManifest(secure::bytesOf(mr->body));
  if (!m) return std::unexpected(m.error());
  if (auto st = checkTarget(target, *m, d.deviceID); !st) return std::unexpected(st.error());

  ManifestRemote remote(*c->remote, t.snapshot, std::move(mr->body));
  auto r = backup::Restore(ctx, remote, t.snapshot, target, logf, keys, t.filter);
  // The restore failure carries its base error in the .error member.
  if (!r) return std::unexpected(r.error().error);
  return fmt::format("restored {} file(s), {} to {}", r->Files, backup::HumanBytes(r->Bytes),
                     target.empty() ? "their original locations" : target);
}

}  // namespace merivane::backupjob
