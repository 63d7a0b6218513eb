// Work an administrator sends a device: one-off tasks in the network map's
// "tasks" with the report of each, and the scan and backup policies that the
// device's policy loop acts on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/record.h"

namespace merivane::proto {

// A vulnerable package that a "vulnfix" or "comply" task names.
struct VulnPackage {
  std::string name;
  std::string version;
  std::string fixed;
  std::string severity;
  std::string type;  // "pypi" for a Python library
  std::string path;
  std::string condition;
  std::vector<std::string> cves;

  bool operator==(const VulnPackage&) const = default;
  static constexpr std::string_view kName = "VulnPackage";
  static constexpr auto fields() {
    using namespace base::rec;
    using V = VulnPackage;
    return std::make_tuple(field("name", &V::name), field("version", &V::version, kOmit),
                           field("fixed", &V::fixed, kOmit), field("severity", &V::severity, kOmit),
                           field("type", &V::type, kOmit), field("path", &V::path, kOmit),
                           field("condition", &V::condition, kOmit), field("cves", &V::cves, kOmit));
  }
};

struct DeviceTask {
  std::string id;  // run at most once per run of the agent
  std::string kind;
  std::string snapshot;  // "restore"
  std::string filter;    // the finding ID ("fix"); the files ("restore")
  std::string target;    // where to restore
  std::vector<VulnPackage> packages;

  bool operator==(const DeviceTask&) const = default;
  static constexpr std::string_view kName = "DeviceTask";
  static constexpr auto fields() {
    using namespace base::rec;
    using T = DeviceTask;
    return std::make_tuple(field("id", &T::id), field("kind", &T::kind), field("snapshot", &T::snapshot, kOmit),
                           field("filter", &T::filter, kOmit), field("target", &T::target, kOmit),
                           field("packages", &T::packages, kOmit));
  }
};

inline constexpr std::string_view kTaskRunning = "running";
inline constexpr std::string_view kTaskDone = "done";
inline constexpr std::string_view kTaskFailed = "failed";

struct TaskReport {
  std::string state;  // "running", "done" or "failed"
  std::string detail;

  bool operator==(const TaskReport&) const = default;
  static constexpr std::string_view kName = "TaskReport";
  static constexpr auto fields() {
    using namespace base::rec;
    return std::make_tuple(field("state", &TaskReport::state), field("detail", &TaskReport::detail, kOmit));
  }
};

struct ScanPolicy {
  bool enabled = false;
  int64_t interval_hours = 0;  // 6 when 0 or less

  bool operator==(const ScanPolicy&) const = default;
  static constexpr std::string_view kName = "ScanPolicy";
  static constexpr auto fields() {
    using namespace base::rec;
    return std::make_tuple(field("enabled", &ScanPolicy::enabled),
                           field("interval_hours", &ScanPolicy::interval_hours));
  }
};

struct BackupPolicy {
  bool enabled = false;
  std::vector<std::string> paths;
  std::vector<std::string> exclude;
  int64_t interval_hours = 0;  // 24 when 0 or less
  int64_t keep_last = 0;
  int64_t max_file_mb = 0;

  bool operator==(const BackupPolicy&) const = default;
  static constexpr std::string_view kName = "BackupPolicy";
  static constexpr auto fields() {
    using namespace base::rec;
    using B = BackupPolicy;
    return std::make_tuple(field("enabled", &B::enabled), field("paths", &B::paths, kOmit),
                           field("exclude", &B::exclude, kOmit), field("interval_hours", &B::interval_hours),
                           field("keep_last", &B::keep_last), field("max_file_mb", &B::max_file_mb));
  }
};

// The map carries these records as they came until the map itself gets the
// types; these read them. A missing or null policy is a disabled one.
base::Result<DeviceTask> decodeTask(const base::rec::Raw& raw);
base::Result<ScanPolicy> decodeScanPolicy(const base::rec::Raw& raw);
base::Result<BackupPolicy> decodeBackupPolicy(const base::rec::Raw& raw);

}  // namespace merivane::proto
