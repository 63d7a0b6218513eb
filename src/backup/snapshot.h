// Point-in-time copies of the volumes being backed up, so that files other
// programs hold open can still be read. The engine reads a root's files
// through the snapshot's path for it where there is one.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace merivane::backup {

class Snapshot {
 public:
  virtual ~Snapshot() = default;
  // The path to read instead of an original path, when the snapshot has one.
  virtual std::optional<std::string> Path(const std::string& original) = 0;
  virtual base::Status Close() = 0;
};

class Snapshotter {
 public:
  virtual ~Snapshotter() = default;
  virtual base::Result<std::unique_ptr<Snapshot>> Open(const std::vector<std::string>& roots) = 0;
};

}  // namespace merivane::backup
