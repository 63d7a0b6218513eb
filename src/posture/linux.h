// The Linux collector's readers of each source's output, separate so that
// they can be tried on fixtures.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace merivane::posture {

struct FirewallState {
  bool on = false;
  std::string detail;
};
// "nft -j list ruleset": on when an input-hook filter chain drops by policy
// or has a rule that drops or rejects. Nullopt when the text is not a rule
// set.
std::optional<FirewallState> parseNftRuleset(std::string_view json);
// "iptables-save": the filter table's INPUT chain likewise.
std::optional<FirewallState> parseIptablesSave(std::string_view text);

struct DiskState {
  bool encrypted = false;
  std::string detail;
};
// "lsblk -J -o NAME,TYPE,FSTYPE,MOUNTPOINT": whether the device that holds
// "/" sits on dm-crypt; nullopt when "/" is on no block device (a container's
// overlay, a network file system).
std::optional<DiskState> parseLsblk(std::string_view json);

// Lower-cased values; empty when not set.
struct SSHSettings {
  std::string permitRootLogin;
  std::string passwordAuth;
};
// "sshd -T", the server's effective settings.
SSHSettings parseSshdT(std::string_view text);
// The configuration file at path below root, with its Include files; the
// first value wins and a Match block ends the global part.
SSHSettings parseSshdConfig(const std::string& root, std::string_view path, int depth = 0);

struct AptUpgrades {
  int64_t total = 0;
  int64_t security = 0;
  std::vector<std::string> titles;  // "name old -> new"
};
// "apt list --upgradable": packages with a newer version in the package
// lists as they are (nothing is refreshed); security ones come from a
// "-security" suite.
AptUpgrades parseAptUpgradable(std::string_view text);
// "apt-config dump": whether unattended upgrades are switched on.
bool parseUnattended(std::string_view aptConfigDump);

// KEY=value lines of os-release, quotes removed.
std::map<std::string, std::string> parseOSRelease(std::string_view text);

}  // namespace merivane::posture
