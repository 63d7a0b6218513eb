// The backup and restore engine. Run walks the backup roots, cuts every
// regular file into 4 MiB chunks, uploads the sealed chunks the storage side
// lacks and commits a snapshot whose sealed manifest lists every file. A
// local chunk cache lists files whose size and time are unchanged without
// reading them. Restore writes a snapshot's files back, to their original
// places or into a folder, each under a temporary name renamed into place.
//
// Chunks are hashed, compressed, sealed and uploaded by a small pool of
// workers while the caller's thread reads ahead into a fixed set of 4 MiB
// buffers, so memory stays bounded whatever the file sizes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "backup/chunk.h"
#include "backup/records.h"
#include "backup/remote.h"
#include "backup/snapshot.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace merivane::backup {

inline constexpr int64_t kDefaultMaxFileSize = int64_t{1} << 30;
inline constexpr std::string_view kRestoreSuffix = ".merivane-restore";

// Name patterns always excluded, before the configured ones.
extern const std::vector<std::string> kDefaultExcludes;

// How far a run is: files listed so far, their bytes (unchanged files
// count in full at once, read ones as they are read) and the bytes of new
// chunks uploaded.
struct Progress {
  int64_t Files = 0;
  int64_t Bytes = 0;
  int64_t Uploaded = 0;
};

struct RunOptions {
  backup::Keys Keys;
  std::vector<std::string> Paths;    // before expansion
  std::vector<std::string> Exclude;  // extra name or path patterns
  int64_t MaxFileSize = 0;           // below 1: 1 GiB
  std::string CachePath;             // empty: no chunk cache
  std::string DeviceID;
  std::string Hostname;
  base::Logf Logf = base::Logf::discard();
  std::shared_ptr<backup::Snapshotter> Snapshotter;  // null: the live file system
  // Threads that hash, compress, seal and upload; 0: one more than there
  // are cores, at most 4.
  int Workers = 0;
  // How often a long run logs its progress; zero: never.
  std::chrono::nanoseconds ProgressEvery = std::chrono::seconds(30);
  // Told after every file and every chunk read, on the reading thread; it
  // must be quick. Absent: nobody is told.
  std::function<void(const Progress&)> OnProgress;
};

struct Result {
  std::string SnapshotID;
  int Files = 0;
  int64_t Bytes = 0;
  int NewChunks = 0;
  int64_t UploadedBytes = 0;
  int Reused = 0;
  std::vector<FileError> Errors;
  std::chrono::nanoseconds Duration{0};
  int CloudOnly = 0;
};

struct RestoreResult {
  int Files = 0;
  int64_t Bytes = 0;
};

// One entry of the chunk cache file: size, modification time and chunks of
// a file as the last committed snapshot lists it.
struct cacheEntry {
  int64_t size = 0;
  base::Time mtime;
  std::vector<std::string> chunks;

  static constexpr std::string_view kName = "cacheEntry";
  static constexpr auto fields() {
    using base::rec::field;
    return std::make_tuple(field("s", &cacheEntry::size), field("t", &cacheEntry::mtime),
                           field("c", &cacheEntry::chunks));
  }
};
using ChunkCache = std::map<std::string, cacheEntry>;

// A missing, unreadable or malformed cache file reads as empty.
ChunkCache loadCache(const std::string& path);

base::Result<Result> Run(const base::Context& ctx, Remote& remote, const RunOptions& opts);

// With an error after some files were restored, those stay and the result
// that comes with the error counts them.
struct RestoreError {
  base::Error error;
  RestoreResult partial;
};
std::expected<RestoreResult, RestoreError> Restore(const base::Context& ctx, Remote& remote,
                                                   const std::string& snapshotID, const std::string& target,
                                                   const base::Logf& logf, const Keys& keys,
                                                   const std::string& filter);

base::Result<Manifest> ListFiles(const base::Context& ctx, Remote& remote, const std::string& snapshotID,
                                 const Keys& keys);

// Whether a file's content lives only in the cloud (a placeholder that
// reading would download). Never true on this build's file systems.
bool cloudOnly(uint32_t attributes);

}  // namespace merivane::backup
