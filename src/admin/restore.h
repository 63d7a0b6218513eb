// `admin restore`: downloads and decrypts a device's backup snapshot on the
// administrator's machine with the backup engine and the key the server
// hands to administrators.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "admin/admin.h"
#include "admin/client.h"
#include "backup/remote.h"

namespace merivane::admin {

// Runs the restore; prints the result line through io.
base::Status restore(const Command& c, const Flags& f, IO& io, Api& api);

// A remote that hands out one manifest it already holds and reports the
// plaintext bytes of every chunk fetched (sizes taken from the manifest), so
// that a long restore can show how far it is.
class ProgressRemote : public backup::Remote {
 public:
  ProgressRemote(backup::Remote& inner, std::string snapshotID, std::string sealedManifest,
                 std::function<void(int64_t done, int64_t total)> progress);
  // Chunk sizes of the entries that will be restored.
  void expect(const backup::Manifest& m, const std::string& filter);
  int64_t total() const { return total_; }

  base::Result<bool> HasChunk(const base::Context& ctx, const std::string& id) override;
  base::Status PutChunk(const base::Context& ctx, const std::string& id, std::string sealed) override;
  base::Result<std::string> GetChunk(const base::Context& ctx, const std::string& id) override;
  std::expected<std::string, backup::CommitError> Commit(const base::Context& ctx,
                                                         const backup::SnapshotUpload& up) override;
  base::Result<std::string> GetManifest(const base::Context& ctx, const std::string& snapshotID) override;

 private:
  backup::Remote& inner_;
  std::string snapshotID_;
  std::string manifest_;
  std::function<void(int64_t, int64_t)> progress_;
  std::map<std::string, int64_t> sizes_;
  int64_t total_ = 0;
  int64_t done_ = 0;
};

}  // namespace merivane::admin
