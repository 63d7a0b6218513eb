// The JSON records of a snapshot: the manifest with its file entries and
// errors, the commit request and the storage side's answer to it.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "base/record.h"
#include "base/time.h"

namespace merivane::backup {

// A file backed up: its original path, the bytes read, its permission bits,
// its modification time (UTC) and the IDs of the chunks that make it up.
struct FileEntry {
  std::string path;
  int64_t size = 0;
  uint32_t mode = 0;  // mode & 0777
  base::Time mtime;
  std::vector<std::string> chunks;

  bool operator==(const FileEntry&) const = default;
  static constexpr std::string_view kName = "FileEntry";
  static constexpr auto fields() {
    using base::rec::field;
    return std::make_tuple(field("p", &FileEntry::path), field("s", &FileEntry::size), field("m", &FileEntry::mode),
                           field("t", &FileEntry::mtime), field("c", &FileEntry::chunks));
  }
};

// A file or root that was not backed up, and why.
struct FileError {
  std::string path;
  std::string message;

  bool operator==(const FileError&) const = default;
  static constexpr std::string_view kName = "FileError";
  static constexpr auto fields() {
    using base::rec::field;
    return std::make_tuple(field("p", &FileError::path), field("e", &FileError::message));
  }
};

struct Manifest {
  int version = 1;
  std::string device_id;
  std::string hostname;
  std::string os = "windows";
  base::Time created;
  std::vector<std::string> roots;
  std::vector<FileEntry> files;
  std::vector<FileError> errors;
  bool shadow_copy = false;

  bool operator==(const Manifest&) const = default;
  static constexpr std::string_view kName = "Manifest";
  static constexpr auto fields() {
    using base::rec::field;
    using base::rec::kOmit;
    return std::make_tuple(field("version", &Manifest::version), field("device_id", &Manifest::device_id),
                           field("hostname", &Manifest::hostname), field("os", &Manifest::os),
                           field("created", &Manifest::created), field("roots", &Manifest::roots),
                           field("files", &Manifest::files), field("errors", &Manifest::errors, kOmit),
                           field("shadow_copy", &Manifest::shadow_copy, kOmit));
  }
};

// The commit request: the sealed manifest, every chunk it refers to (each
// once, sorted) and the snapshot's counts.
struct SnapshotUpload {
  base::rec::Bytes manifest;
  std::vector<std::string> chunks;
  int files = 0;
  int64_t bytes = 0;
  int errors = 0;

  static constexpr std::string_view kName = "SnapshotUpload";
  static constexpr auto fields() {
    using base::rec::field;
    return std::make_tuple(field("manifest", &SnapshotUpload::manifest), field("chunks", &SnapshotUpload::chunks),
                           field("files", &SnapshotUpload::files), field("bytes", &SnapshotUpload::bytes),
                           field("errors", &SnapshotUpload::errors));
  }
};

// The storage side's answer to a commit: the new snapshot's ID, or (with
// status 409) the chunks it does not hold.
struct CommitAnswer {
  std::string id;
  std::vector<std::string> missing;

  static constexpr std::string_view kName = "CommitAnswer";
  static constexpr auto fields() {
    using base::rec::field;
    using base::rec::kOmit;
    return std::make_tuple(field("id", &CommitAnswer::id, kOmit), field("missing", &CommitAnswer::missing, kOmit));
  }
};

}  // namespace merivane::backup
