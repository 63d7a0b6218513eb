// Whether a program may be run as the service: only when nobody but
// administrators can change it or the folders it lives in. The checks read
// the files' security descriptors (owner and access list) in their
// documented self-relative binary form. Also the few machine facts the
// patch and fix code reads from the registry and the drives.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace merivane::patch {

// Rights that change a file or folder: generic all, generic write, write
// owner, write access list, delete, delete child, append data / add
// subdirectory, write data / add file. For the install's own entries.
inline constexpr uint32_t kInstallRights = 0x500D0046;
// For each folder above the install: generic all, write owner, write access
// list, delete, delete child.
inline constexpr uint32_t kParentRights = 0x100D0040;

inline constexpr std::string_view kTrustedInstallerSID =
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

struct Sid {
  uint8_t revision = 1;
  uint64_t authority = 0;  // 48 bits
  std::vector<uint32_t> subs;
  std::string string() const;  // "S-1-5-32-544"
};

struct AccessEntry {
  uint8_t type = 0;
  uint8_t flags = 0;
  uint32_t mask = 0;
  std::optional<Sid> sid;  // read for plain allow entries (type 0)
};

struct SecurityInfo {
  std::optional<Sid> owner;
  bool daclPresent = false;
  // nullopt with daclPresent: a null access list (everyone may do anything).
  std::optional<std::vector<AccessEntry>> dacl;
};

// The self-relative form: header, owner, access list. Malformed input
// (offsets or sizes out of range) is an error.
base::Result<SecurityInfo> parseSecurityDescriptor(std::span<const uint8_t> b);

// Local System, the built-in Administrators group and TrustedInstaller.
bool trustedSID(std::string_view sid);

// The rules of adminOnly on an already read descriptor.
base::Status checkAdminOnly(std::string_view path, const SecurityInfo& info, uint32_t mask);

// What the checks read from the machine; the defaults read the real one.
struct MachineView {
  std::function<base::Result<std::vector<uint8_t>>(const std::string&)> descriptor;
  std::function<std::optional<std::string>(std::string_view key, std::string_view value)> registry;
  std::function<std::optional<std::string>(std::string_view)> getenv;
  std::function<base::Time()> now;
};
MachineView realMachine();

// Fails unless path is owned by a trusted account and no untrusted account
// is granted any right of mask.
base::Status adminOnly(const std::string& path, uint32_t mask, const MachineView& m = realMachine());

// The interpreter and its install folder (and, for a virtual environment,
// its base interpreter's folder) may only be changed by administrators: no
// links on the way, every entry inside checked with kInstallRights, every
// folder above with kParentRights.
base::Status adminOnlyInstall(const std::string& python, const std::string& dir, const MachineView& m = realMachine());

// The "home" of a virtual environment's pyvenv.cfg: its base interpreter's
// folder, which must be a local absolute path.
base::Result<std::string> pyvenvHome(const std::string& venvDir);

// The folder that holds the users' profiles, environment references
// expanded, without a trailing backslash; empty when unreadable.
std::string profilesDir(const MachineView& m = realMachine());

// A note for an installed app that updates itself although the programs
// list keeps showing the installer's version.
std::optional<std::string> SelfUpdated(std::string_view name, const MachineView& m = realMachine());

// The roots of the fixed drives.
std::vector<std::string> FixedDrives();

}  // namespace merivane::patch
