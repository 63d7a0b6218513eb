// The device's state file ("state.json") and the identity the running agent
// keeps: the Curve25519 key pair and the machine token.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/record.h"
#include "base/time.h"
#include "proto/key.h"

namespace merivane::agent {

inline constexpr std::string_view kStateFileName = "state.json";

using PrivateKey = std::array<uint8_t, 32>;

// The content of "state.json". Records owned by features that read them
// themselves are carried as raw JSON, so they come back unchanged.
struct nodeState {
  std::string privateKey;  // 64 lowercase hexadecimal digits
  std::string coordURL;
  std::string machineToken;
  std::string deviceID;
  std::string address;
  std::string cidr;
  std::string network;
  std::string user;
  base::Time lastBackup;
  std::string lastBackupError;
  std::string lastSnapshot;
  base::rec::Raw lastBackupProblems;  // list of skipped files
  int64_t lastBackupCloudOnly = 0;
  base::rec::Raw patchHistory{boost::json::object{}};
  std::vector<std::string> bootRetryApps;
  base::rec::Raw restart{boost::json::object{}};
  base::rec::Raw lastPatch;  // reference: absent when null
  base::rec::Raw userApps{boost::json::object{}};
  base::rec::Raw userPip;     // list of jobs
  base::rec::Raw userPyLine;  // list of jobs
  std::string wazuhID;
  int64_t wazuhPort = 0;
  std::string wazuhConfigured;
  std::string wazuhStatus;
  std::string wazuhError;
  base::Time wazuhNextTry;
  base::Time wazuhDisconnectedSince;
  base::Time wazuhReenrolledAt;
  base::Time lastScan;
  std::string updateKey;
  std::vector<std::string> clusterURLs;
  std::string exitNode;
  base::Time keyCreated;
  std::string pendingKey;  // 64 hexadecimal digits
  bool exitNodeChosen = false;
  bool killSwitch = false;
  bool killSwitchChosen = false;

  bool operator==(const nodeState&) const = default;

  static constexpr std::string_view kName = "nodeState";
  static constexpr auto fields() {
    using namespace base::rec;
    using S = nodeState;
    return std::make_tuple(
        field("private_key", &S::privateKey), field("coord_url", &S::coordURL),
        field("machine_token", &S::machineToken), field("device_id", &S::deviceID),
        field("address", &S::address), field("cidr", &S::cidr), field("network", &S::network),
        field("user", &S::user, kOmit), field("last_backup", &S::lastBackup, kOmit),
        field("last_backup_error", &S::lastBackupError, kOmit),
        field("last_snapshot", &S::lastSnapshot, kOmit),
        field("last_backup_problems", &S::lastBackupProblems, kOmit),
        field("last_backup_cloud_only", &S::lastBackupCloudOnly, kOmit),
        field("patch_history", &S::patchHistory),
        field("boot_retry_apps", &S::bootRetryApps, kOmit), field("restart", &S::restart),
        field("last_patch", &S::lastPatch, kOmit), field("user_apps", &S::userApps),
        field("user_pip", &S::userPip, kOmit), field("user_py_line", &S::userPyLine, kOmit),
        field("wazuh_id", &S::wazuhID, kOmit), field("wazuh_port", &S::wazuhPort, kOmit),
        field("wazuh_configured", &S::wazuhConfigured, kOmit),
        field("wazuh_status", &S::wazuhStatus, kOmit), field("wazuh_error", &S::wazuhError, kOmit),
        field("wazuh_next_try", &S::wazuhNextTry, kOmit),
        field("wazuh_disconnected_since", &S::wazuhDisconnectedSince, kOmit),
        field("wazuh_reenrolled_at", &S::wazuhReenrolledAt, kOmit),
        field("last_scan", &S::lastScan, kOmit), field("update_key", &S::updateKey, kOmit),
        field("cluster_urls", &S::clusterURLs, kOmit), field("exit_node", &S::exitNode, kOmit),
        field("key_created", &S::keyCreated, kOmit), field("pending_key", &S::pendingKey, kOmit),
        field("exit_node_chosen", &S::exitNodeChosen, kOmit),
        field("kill_switch", &S::killSwitch, kOmit),
        field("kill_switch_chosen", &S::killSwitchChosen, kOmit));
  }
};

// A record the state carries as raw JSON: decoded (the empty record when
// absent or unreadable), and encoded back.
template <class T>
T recordOf(const base::rec::Raw& r) {
  T out{};
  if (!r.value.is_null()) (void)base::rec::fromValue(r.value, out);
  return out;
}
template <class T>
base::rec::Raw rawOf(const T& v) {
  return base::rec::Raw{boost::json::parse(base::rec::toJSON(v))};
}

// The indented JSON text of the state file. Records of later features that
// have no value yet are written as {}.
std::string encodeState(const nodeState& st);

// 32 random bytes, clamped for X25519.
PrivateKey newPrivateKey();
// The X25519 product of priv and the base point.
base::Result<proto::Key> publicKeyOf(const PrivateKey& priv);
// A private key written as 64 hexadecimal digits (either case); nullopt for
// any other text.
std::optional<PrivateKey> parsePrivateKey(std::string_view hex);
std::string privateKeyHex(const PrivateKey& priv);

// Reads a whole file; the error carries the errno ("permission" kind for
// EACCES/EPERM). Replaceable in tests.
using FileReader = std::function<base::Result<std::string>(const std::string& path)>;
base::Result<std::string> readStateFile(const std::string& path);

// The state of a device as loaded from its state directory, as the running
// agent starts from it: the decoded record (fresh, holding only a new key,
// when the stored key is unusable) and the private key it holds.
struct LoadedState {
  nodeState state;
  PrivateKey priv{};
  bool newKey = false;  // the stored key was missing or malformed
  bool found = false;   // a file was read
  std::string text;     // what it held
  std::optional<base::Error> decodeErr;
};
// dir empty: nothing is read. readErr receives the read failure, if any
// (a missing file is one too); a decoding error leaves what was decoded
// before it.
LoadedState loadStateFrom(const std::string& dir, const FileReader& read,
                          std::optional<base::Error>* readErr = nullptr);

// The state file and the identity of the running agent. stateMu guards the
// record and every save; keyMu guards the key pair; the machine token has a
// slot that is read and replaced without a lock.
class StateStore {
 public:
  // dir: the state directory; empty means no state file at all.
  explicit StateStore(std::string dir, base::Logf logf = {});

  const std::string& dir() const { return dir_; }
  std::string path() const;

  // Reads the state file, keeps or replaces the private key, derives the
  // public key and fills the token slot. A file that is there but cannot be
  // read is an error (it holds the identity). A file that does not decode,
  // or holds no usable key, is kept as "state.json.bad-<time>" (moved there
  // for a new identity, copied when the key stays) and logged; the new
  // identity is not written until the next save. Temporary files of a save
  // that stopped half way are removed first.
  base::Status loadOrCreateKey();

  // Writes the state file (directory 0700, file 0600) through a temporary
  // file and a rename. Failures leave the in-memory state as it is and are
  // logged, each distinct one once.
  void saveState();

  // A copy of the record.
  nodeState stateSnapshot() const;

  // Runs fn(nodeState&) under stateMu and saves; returns what fn returns.
  template <class F>
  auto update(F&& fn) -> std::invoke_result_t<F, nodeState&> {
    std::lock_guard lk(stateMu_);
    if constexpr (std::is_void_v<std::invoke_result_t<F, nodeState&>>) {
      std::forward<F>(fn)(state_);
      saveStateLocked();
    } else {
      auto r = std::forward<F>(fn)(state_);
      saveStateLocked();
      return r;
    }
  }

  // Runs fn(const nodeState&) under stateMu without saving.
  template <class F>
  auto read(F&& fn) const -> std::invoke_result_t<F, const nodeState&> {
    std::lock_guard lk(stateMu_);
    return std::forward<F>(fn)(static_cast<const nodeState&>(state_));
  }

  proto::Key publicKey() const;
  PrivateKey privateKey() const;
  // Replaces the live key pair (pub derived from priv).
  base::Status setKeyPair(const PrivateKey& priv);

  // The machine token slot.
  std::string token() const;
  void setToken(std::string tok);

 private:
  void saveStateLocked();
  base::Status writeStateLocked();
  void removeLeftovers();
  // The path the file was kept at, or empty.
  std::string keepAside(const LoadedState& ls);

  const std::string dir_;
  base::Logf logf_;

  mutable std::mutex stateMu_;
  nodeState state_;
  std::string lastSaveError_;  // under stateMu_

  mutable std::shared_mutex keyMu_;
  PrivateKey priv_{};
  proto::Key pub_;

  std::atomic<std::shared_ptr<const std::string>> tok_;
};

// The view of a device's state for local commands.
struct State : nodeState {
  std::string Dir;
  bool AllowInsecure = false;

  const std::string& CoordURL() const { return coordURL; }
  const std::string& DeviceID() const { return deviceID; }
};

// Loads the state in dir for a local command: fails with "can't read this
// device's state: ..." without read permission, and with the not-enrolled
// message when the device has no machine token.
base::Result<State> LoadState(const std::string& dir);
base::Result<State> LoadState(const std::string& dir, const FileReader& read);

}  // namespace merivane::agent
