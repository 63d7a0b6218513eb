// The agent's start-up settings (filled by the up command, or by a program
// that embeds the agent) and what a supplied tunnel device is told.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "patch/patch.h"

namespace merivane::wg {
class TunDevice;
}
namespace merivane::wazuh {
class wazuhInstaller;
}

namespace merivane::agent {

// IP prefixes travel as their CIDR text ("100.64.0.0/10", "fd7a::/64") until
// the packet path brings its own address types.
using PrefixText = std::string;

// What a supplied tunnel device is told when the agent asks for it.
struct DeviceConfig {
  PrefixText Address{};            // IPv4 mesh address with the mesh prefix's length
  PrefixText Address6{};           // IPv6 mesh address with length 64; empty: none
  std::vector<PrefixText> Routes{};  // mesh prefixes and DeviceRoutes, sorted
  std::string Resolver{};          // the name service's address
  int MTU = 1280;
};

// The patch engine.
using PatchEngine = patch::Engine;

// Installs, configures and runs the SIEM agent (wazuh/system.h).
using SiemInstaller = wazuh::wazuhInstaller;

// How the userspace forwarder opens outbound connections: a connected socket
// descriptor. The forwarder brings its final form.
using DialFunc = std::function<base::Result<int>(std::string_view network, std::string_view address)>;

struct Config {
  std::string CoordURL{};  // required
  std::string AuthKey{};
  std::string StateDir{};  // empty: no state file
  std::string Hostname{};  // empty: the OS host name
  uint16_t ListenPort = 0;  // 0: chosen by the system
  bool Userspace = false;
  bool NoIPv6 = false;
  // Set by an embedding program: supplies the tunnel device instead of the
  // adapter that the agent would create.
  std::function<base::Result<std::shared_ptr<wg::TunDevice>>(const DeviceConfig&)> Device{};
  // Called on every socket the agent opens, before use.
  std::function<base::Status(int fd)> Protect{};
  std::vector<PrefixText> DeviceRoutes{};
  std::function<void(const std::vector<PrefixText>&)> OnDeviceRoutes{};
  std::vector<std::string> UpstreamDNS{};
  bool NoTasks = false;
  std::string TUNName{};  // empty: "Merivane"
  std::vector<std::string> Expose{};
  std::vector<std::string> Forward{};
  std::string Org{};
  bool OpenBrowser = false;
  bool AllowInsecureHTTP = false;
  bool DisablePolicies = false;
  std::shared_ptr<agent::PatchEngine> PatchEngine{};  // null: the system's engine
  bool IgnoreLocalServers = false;
  std::shared_ptr<agent::SiemInstaller> WazuhInstaller{};  // null: the system installer
  std::string StatusAddr{};  // empty: no status API
  std::string BindIP{};      // empty: all interfaces
  bool ForceRelay = false;
  std::string PinRelay{};
  bool RelayOverHTTPS = false;
  bool DropUDPForTests = false;
  std::string DrivesAddr{};  // empty: no drive server
  bool NoRelay = false;
  std::vector<std::string> AdvertiseRoutes{};
  bool AdvertiseExitNode = false;
  std::string ExitNode{};
  bool KillSwitch = false;
  bool ExitNodeAllowPrivate = false;
  DialFunc ForwardDial{};  // empty: the system dialer
  bool ExitIPv6ForTests = false;
  std::chrono::nanoseconds KeyRotateEvery{0};  // 0: 30 days; negative: never
  bool Verbose = false;
  base::Logf Logf{};  // default: the standard logger
};

}  // namespace merivane::agent
