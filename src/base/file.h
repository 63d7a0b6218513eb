// Whole-file reads, open folders, and writes that a crash or a power loss
// never leaves half done. This is the one place where package code meets
// the file system's handles; posix/file.cpp is the POSIX implementation,
// windows/file.cpp the Windows one.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/time.h"

namespace merivane::base {

// The whole content of the file at path. Errors read "open PATH: ..." or
// "read PATH: ..." and carry the errno.
Result<std::string> readFile(const std::string& path);

// An open folder: the anchor for the names inside it, so that a folder
// renamed or replaced by a link after it was opened does not redirect what
// is done in it. Closed on destruction.
class Dir {
 public:
  Dir() = default;
  ~Dir();
  Dir(Dir&& o) noexcept;
  Dir& operator=(Dir&& o) noexcept;
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;

  // The folder at path. Links in path are followed: the caller named it.
  static Result<Dir> open(const std::string& path);
  // The folder at path, made with mode (and its missing parents) if need be.
  static Result<Dir> openOrCreate(const std::string& path, uint32_t mode);

  // The folder `name` (one plain name) inside this one, never reached
  // through a link; with create, a missing one is made with mode. A link, or
  // anything else that is not a folder, fails with "PATH is not a folder
  // (links are not followed)".
  Result<Dir> child(std::string_view name, bool create, uint32_t mode) const;

  // Makes the folder's entries (created, renamed, removed names) durable.
  Status sync() const;

  // Another handle of the same folder.
  Result<Dir> clone() const;

  // Which folder this is (device and inode number), to tell whether two
  // handles name one folder.
  Result<std::pair<uint64_t, uint64_t>> identity() const;

  bool valid() const { return fd_ >= 0; }
  // The path it was opened by, for messages.
  const std::string& path() const { return path_; }
  // The path of a name inside it, for messages.
  std::string pathOf(std::string_view name) const;
  int native() const { return fd_; }

 private:
  Dir(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

// Syncs the folder at path (see Dir::sync).
Status syncDir(const std::string& path);

// A file written under a temporary name in its final folder and renamed
// over the final name only once its content is on disk; the folder is then
// synced, so that after a crash or power loss the name holds the old content
// or the new, never a mix or nothing. The temporary file is owner-only (0600)
// until commit gives it its mode. An AtomicFile that is not committed removes
// its temporary file when it goes.
class AtomicFile {
 public:
  AtomicFile() = default;
  ~AtomicFile();
  AtomicFile(AtomicFile&& o) noexcept;
  AtomicFile& operator=(AtomicFile&& o) noexcept;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // Starts the file `name` (one plain name) inside dir, which must stay open
  // until commit. tempName empty: a fresh name "." + name + ".XXXXXX";
  // otherwise that fixed name, whose leftover from an earlier run is removed
  // first. The temporary file is made new, never through a link.
  static Result<AtomicFile> create(const Dir& dir, std::string name, std::string tempName = {});
  // The same for a path; its folder is opened as Dir::open does.
  static Result<AtomicFile> create(const std::string& path, std::string tempName = {});

  Status write(std::string_view data);
  Status write(std::span<const uint8_t> data) {
    return write(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  }
  // Sets the access and modification times the file will have.
  Status setTimes(const Time& t);
  // Gives the file its mode, syncs it, renames it over the final name and
  // syncs the folder. On failure the temporary file is removed and the final
  // name is left as it was (unless the folder sync failed after the rename).
  Status commit(uint32_t mode);
  // The same without the folder's sync, for a caller that puts many files
  // in place in one folder and then syncs it once for all of them
  // (Dir::sync): the content is on disk before the rename, and the rename
  // is durable once the folder is synced.
  Status place(uint32_t mode);
  // Removes the temporary file.
  void abandon();

  // The temporary file's path, for messages and tests.
  std::string tempPath() const;

 private:
  // chmod, sync, close and rename; on failure the temporary file is gone.
  Status rename(uint32_t mode);

  int fd_ = -1;
  int dirfd_ = -1;   // borrowed from the Dir, or owned (ownDir_)
  bool ownDir_ = false;
  std::string dirPath_, name_, temp_;
};

// Writes data to path as an AtomicFile with a fresh temporary name and the
// final mode. The folder must exist.
Status writeFileAtomic(const std::string& path, std::string_view data, uint32_t mode);

}  // namespace merivane::base
