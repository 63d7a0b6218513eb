// The development server's backup store: each device's backup key, its
// sealed chunks by ID, and its snapshots (sealed manifest and counts), kept
// in memory or below a folder. The store never sees a plaintext: chunk IDs
// are keyed hashes and chunks and manifests arrive sealed.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/time.h"
#include "http/http.h"

namespace merivane::coord {

class BackupStore {
 public:
  // dir empty: memory only. Otherwise dir/<device>/ holds "key",
  // "chunks/<id>" and "snapshots/<id>.json" with "snapshots/<id>.manifest".
  BackupStore(std::string dir, base::Logf log);

  // The handlers, for an authenticated device. rest is the path below
  // "/api/v1/backup".
  http::Response handle(const std::string& device, const std::string& method, const std::string& rest,
                        const std::string& body);

  // Faults for tests of the device's error handling, set through the
  // control interface: a key text handed out instead of the device's key
  // (empty: none), and a status with which chunk uploads are refused once
  // chunksOK more were accepted (0: none).
  struct Faults {
    std::string key;
    int chunkStatus = 0;
    int64_t chunksOK = 0;
  };
  void setFaults(Faults f);

  // Chunks the store holds for a device (tests).
  size_t chunkCount(const std::string& device);
  // Whether the device has the snapshot.
  bool hasSnapshot(const std::string& device, const std::string& snap);

 private:
  struct Snap {
    std::string id;
    base::Time created;
    int64_t files = 0;
    int64_t bytes = 0;
    int64_t errors = 0;
    std::string manifest;
  };
  struct Device {
    std::string key;  // 32 bytes
    std::map<std::string, std::string> chunks;
    std::vector<Snap> snaps;  // oldest first
  };

  http::Response key(const std::string& device);
  http::Response chunk(const std::string& device, const std::string& method, const std::string& id,
                       const std::string& body);
  http::Response commit(const std::string& device, const std::string& body);
  http::Response list(const std::string& device);
  http::Response manifest(const std::string& device, const std::string& snap);

  // Memory form and folder form of each operation; the caller holds mu_.
  Device& deviceLocked(const std::string& device);
  bool hasChunkLocked(const std::string& device, const std::string& id);
  std::string devDir(const std::string& device) const;

  std::string dir_;
  base::Logf log_;
  std::mutex mu_;
  std::map<std::string, Device> devices_;
  Faults faults_;
  int64_t faultPuts_ = 0;  // chunk uploads accepted since the faults were set
};

}  // namespace merivane::coord
