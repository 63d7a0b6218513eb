/*
 * Reads raw network-map records into DeviceTask, ScanPolicy and BackupPolicy: each function
 * default-constructs the target, fills it with base::rec::fromValue and passes any decode error
 * through unchanged.
 */
#include "proto/tasks.h"

namespace merivane::proto {

base::Result<DeviceTask> decodeTask(const base::rec::Raw& raw) {
  DeviceTask t;
  if (auto st = base::rec::fromValue(raw.value, t); !st) return std::unexpected(st.error());
  return t;
}

base::Result<ScanPolicy> decodeScanPolicy(const base::rec::Raw& raw) {
  ScanPolicy p;
  if (auto st = base::rec::fromValue(raw.value, p); !st) return std::unexpected(st.error());
  return p;
}

base::Result<BackupPolicy> decodeBackupPolicy(const base::rec::Raw& raw) {
  BackupPolicy p;
  if (auto st = base::rec::fromValue(raw.value, p); !st) return std::unexpected(st.error());
  return p;
}

}  // namespace merivane::proto
