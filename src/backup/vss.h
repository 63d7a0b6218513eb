// The Volume Shadow Copy snapshotter: a shadow copy of every local drive
// that holds a backup root, made and removed through PowerShell's CIM
// cmdlets. IDs of the copies alive are kept in "vss-shadow-copies.txt" in the
// state directory, so that copies a crash left behind are removed at the
// next Open. Script texts and answer parsing are pure functions.
#pragma once

#include <map>
#include <memory>
#include <semaphore>
#include <string>
#include <string_view>
#include <vector>

#include "backup/snapshot.h"
#include "base/error.h"
#include "base/log.h"
#include "platform/command.h"

namespace merivane::backup {

inline constexpr std::string_view kLeftoversFile = "vss-shadow-copies.txt";
inline constexpr std::string_view kDevicePrefix = "\\\\?\\GLOBALROOT\\";

// The command that runs a PowerShell script (preceded by the error and
// progress preferences) without a profile or prompts.
platform::Command powerShellCommand(std::string_view script);
// Runs it: the combined output, or "<process error>: <first output line>".
base::Result<std::string> runPowerShell(platform::CommandRunner& runner, std::string_view script);

// Creating a shadow copy of a drive root such as "C:\": the script prints
// "<ShadowID>|<DeviceObject>".
std::string createShadowScript(std::string_view volumeRoot);
struct ShadowCopy {
  std::string id;
  std::string device;
};
base::Result<ShadowCopy> parseCreateAnswer(std::string_view output);
// Deleting one; IDs with quote, backtick, dollar or semicolon characters
// are refused ("bad shadow copy ID").
base::Result<std::string> deleteShadowScript(std::string_view id);

class vss : public Snapshotter, public std::enable_shared_from_this<vss> {
 public:
  vss(std::string stateDir, base::Logf logf, std::shared_ptr<platform::CommandRunner> runner);

  base::Result<std::unique_ptr<Snapshot>> Open(const std::vector<std::string>& roots) override;

  // Used by the snapshots it gives.
  base::Status deleteShadow(const std::string& id);
  void writeLeftovers(const std::vector<std::string>& ids);
  void unlock() { lock_.release(); }
  const base::Logf& logf() const { return logf_; }

 private:
  base::Result<ShadowCopy> createShadow(const std::string& volumeRoot);
  std::string leftoversPath() const;

  std::string stateDir_;
  base::Logf logf_;
  std::shared_ptr<platform::CommandRunner> runner_;
  std::binary_semaphore lock_{1};  // held from Open to Close
};

class vssSnapshot : public Snapshot {
 public:
  vssSnapshot(std::shared_ptr<vss> from, std::map<std::string, std::string> devices, std::vector<std::string> ids)
      : from_(std::move(from)), devices_(std::move(devices)), ids_(std::move(ids)) {}
  ~vssSnapshot() override;
  std::optional<std::string> Path(const std::string& original) override;
  base::Status Close() override;

 private:
  std::shared_ptr<vss> from_;
  std::map<std::string, std::string> devices_;  // "C:" to its device path; empty when it failed
  std::vector<std::string> ids_;
  bool closed_ = false;
};

// The system's snapshotter: shadow copies on Windows; none (null: the live
// file system) elsewhere. A null log function logs nothing.
std::shared_ptr<Snapshotter> SystemSnapshotter(const std::string& stateDir, std::optional<base::Logf> logf);

}  // namespace merivane::backup
