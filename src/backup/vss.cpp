/*
 * Makes Windows volume shadow copies through PowerShell and reads root files from them. Open first
 * deletes copies listed in the leftovers file by an earlier run. It then creates one copy per
 * distinct drive-letter volume among the roots and rewrites the leftovers file after each
 * creation. The vssSnapshot it returns maps each volume to its shadow device. Close deletes the
 * copies, keeps any it could not delete in the leftovers file for the next Open, and releases
 * lock_, which Open acquired. Off Windows, SystemSnapshotter yields no snapshotter.
 */
#include "backup/vss.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <set>

#include "backup/paths.h"
#include "base/text.h"
#include "platform/private_file.h"

namespace merivane::backup {

// The prefix makes PowerShell errors terminating, so a failure ends the script and is reported by
// the runner, and it suppresses progress output.
platform::Command powerShellCommand(std::string_view script) {
  platform::Command c;
  c.program = "powershell.exe";
  c.args = {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command",
            "$ErrorActionPreference='Stop'; $ProgressPreference='SilentlyContinue'\n" + std::string(script)};
  return c;
}

base::Result<std::string> runPowerShell(platform::CommandRunner& runner, std::string_view script) {
  platform::CommandResult r = runner.run(powerShellCommand(script));
  if (r.err) {
    std::string_view out = base::trimSpace(r.output);
    std::string_view first = out.substr(0, out.find('\n'));
    // The error combines the runner's message with the first line of the trimmed output.
    return base::failf("{}: {}", r.err->message(), base::trimSpace(first));
  }
  return r.output;
}

// Braces are doubled because of fmt formatting. The script prints the new copy's ID and device
// joined by "|", which parseCreateAnswer splits again.
std::string createShadowScript(std::string_view volumeRoot) {
  return fmt::format(
      "$r = Invoke-CimMethod -ClassName Win32_ShadowCopy -MethodName Create -Arguments "
      "@{{Volume='{}'; Context='ClientAccessible'}}\n"
      "if ($r.ReturnValue -ne 0) {{ throw \"Volume Shadow Copy error $($r.ReturnValue)\" }}\n"
      "$s = Get-CimInstance -ClassName Win32_ShadowCopy | Where-Object {{ $_.ID -eq $r.ShadowID }}\n"
      "Write-Output ($r.ShadowID + '|' + $s.DeviceObject)\n",
      volumeRoot);
}

base::Result<ShadowCopy> parseCreateAnswer(std::string_view output) {
  std::string_view t = base::trimSpace(output);
  size_t bar = t.find('|');
  std::string_view id = bar == std::string_view::npos ? t : t.substr(0, bar);
  std::string_view dev = bar == std::string_view::npos ? std::string_view() : t.substr(bar + 1);
  // Without a "|" the device part is empty and fails the prefix check, so a malformed answer is
  // reported with the whole trimmed output quoted.
  if (!base::startsWith(dev, kDevicePrefix)) return base::failf("unexpected answer {}", base::quote(t));
  return ShadowCopy{std::string(id), std::string(dev)};
}

base::Result<std::string> deleteShadowScript(std::string_view id) {
  // The ID is placed between single quotes in the script, so IDs with quotes, backticks, "$" or
  // ";" are refused before any script is built.
  if (id.find_first_of("'\"`$;") != std::string_view::npos) return base::fail("bad shadow copy ID");
  return fmt::format("Get-CimInstance -ClassName Win32_ShadowCopy | Where-Object {{ $_.ID -eq '{}' }} | Remove-CimInstance\n",
                     id);
}

vss::vss(std::string stateDir, base::Logf logf, std::shared_ptr<platform::CommandRunner> runner)
    : stateDir_(std::move(stateDir)), logf_(std::move(logf)), runner_(std::move(runner)) {}

std::string vss::leftoversPath() const {
  // An empty stateDir means no leftovers file is kept; callers skip reading and writing it.
  return stateDir_.empty() ? "" : joinPath(stateDir_, std::string(kLeftoversFile));
}

base::Result<ShadowCopy> vss::createShadow(const std::string& volumeRoot) {
  auto out = runPowerShell(*runner_, createShadowScript(volumeRoot));
  if (!out) return std::unexpected(out.error());
  return parseCreateAnswer(*out);
}

base::Status vss::deleteShadow(const std::string& id) {
  auto script = deleteShadowScript(id);
  if (!script) return std::unexpected(script.error());
  auto out = runPowerShell(*runner_, *script);
  if (!out) return std::unexpected(out.error());
  return {};
}

// This is best effort and failures are ignored. An empty list removes the file, so a clean Close
// leaves nothing behind.
void vss::writeLeftovers(const std::vector<std::string>& ids) {
  std::string path = leftoversPath();
  if (path.empty()) return;
  if (ids.empty()) {
    ::unlink(path.c_str());
    return;
  }
  std::string body;
  for (const auto& id : ids) body += id + "\n";
#if defined(_WIN32)
  (void)platform::writePrivateFile(path, body);  // only this account may read it
#else
  // O_NOFOLLOW refuses a symbolic link at the path. The fchmod that follows sets 0600 even when
  // the file already existed or the umask changed the mode given to open.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ::fchmod(fd, 0600);
  [[maybe_unused]] ssize_t n = ::write(fd, body.data(), body.size());
  ::close(fd);
#endif
}

base::Result<std::unique_ptr<Snapshot>> vss::Open(const std::vector<std::string>& roots) {
  // The lock stays held past a successful return and is released by vssSnapshot::Close, or at once
  // if no copy was made.
  lock_.acquire();
  // Copies left by a run that did not end cleanly.
  if (std::string path = leftoversPath(); !path.empty()) {
    std::ifstream f(path);
    if (f) {
      std::string line;
      while (std::getline(f, line)) {
        std::string id(base::trimSpace(line));
        if (id.empty()) continue;
        // A copy that cannot be deleted is only logged; the file is removed anyway, so its ID is
        // not retried.
        if (auto st = deleteShadow(id); !st) {
          logf_("backup: couldn't remove an old shadow copy {}: {}", id, st.error().message());
        }
      }
      f.close();
      ::unlink(path.c_str());
    }
  }
  // Volume maps to device, with an empty device for a volume whose copy failed, so later roots on
  // that volume are not retried and Path returns nullopt for them.
  std::map<std::string, std::string> devices;
  std::vector<std::string> ids, failures, made;
  for (const auto& root : roots) {
    // The volume ends up upper-case ("c:\\x" gives "C:"). Network shares and paths without a
    // volume fail the size check and get no copy.
    std::string vol = base::toLower(volumeName(root));
    for (auto& c : vol) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (vol.size() != 2 || vol[1] != ':' || devices.contains(vol)) continue;
    auto sc = createShadow(vol + "\\");
    if (!sc) {
      failures.push_back(vol + " " + sc.error().message());
      devices[vol] = "";
      continue;
    }
    devices[vol] = sc->device;
    ids.push_back(sc->id);
    made.push_back(vol);
    // Recording after each creation means a crash partway through the loop still leaves every
    // created ID for the next Open to delete.
    writeLeftovers(ids);
  }
  if (ids.empty()) {
    lock_.release();
    // With no failures either, no root had a drive letter at all.
    if (failures.empty()) return base::fail("no local drives to shadow-copy");
    std::string joined;
    for (size_t i = 0; i < failures.size(); i++) joined += (i ? "; " : "") + failures[i];
    return base::fail(joined);
  }
  auto join = [](const std::vector<std::string>& v) {
    std::string s;
    for (size_t i = 0; i < v.size(); i++) s += (i ? ", " : "") + v[i];
    return s;
  };
  if (!failures.empty()) {
    logf_("backup: no shadow copy of {}; files there that are in use will be skipped", join(failures));
  }
  logf_("backup: reading from a shadow copy of {}, so files in use are included", join(made));
  // shared_from_this keeps this vss alive until the snapshot closes, so it must be owned by a
  // shared_ptr, as SystemSnapshotter arranges.
  return std::make_unique<vssSnapshot>(shared_from_this(), std::move(devices), std::move(ids));
}

// With device D for "C:", the original "c:\\Users\\a" gives D + "\\Users\\a": the volume is looked
// up in upper case and the rest is kept as written.
std::optional<std::string> vssSnapshot::Path(const std::string& original) {
  std::string vol = volumeName(original);
  std::string up = vol;
  for (auto& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto it = devices_.find(up);
  if (it == devices_.end() || it->second.empty()) return std::nullopt;
  return it->second + original.substr(vol.size());
}

base::Status vssSnapshot::Close() {
  // A second Close does nothing. Every copy is still attempted after a failure, and only the first
  // error is returned.
  if (closed_) return {};
  closed_ = true;
  std::optional<base::Error> first;
  std::vector<std::string> kept;
  for (const auto& id : ids_) {
    if (auto st = from_->deleteShadow(id); !st) {
      kept.push_back(id);
      if (!first) first = st.error();
    }
  }
  from_->writeLeftovers(kept);
  from_->unlock();
  if (first) return base::fail(*first);
  return {};
}

vssSnapshot::~vssSnapshot() {
  // Closing here deletes the copies and releases the lock even if the owner never called Close;
  // its error is dropped.
  if (!closed_) (void)Close();
}

std::shared_ptr<Snapshotter> SystemSnapshotter(const std::string& stateDir, std::optional<base::Logf> logf) {
#ifdef _WIN32
  return std::make_shared<vss>(stateDir, logf ? *logf : base::Logf::discard(), platform::systemRunner());
#else
  (void)stateDir;
  (void)logf;
  return nullptr;
#endif
}

}  // namespace merivane::backup
