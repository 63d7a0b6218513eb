// The installed SIEM agent as the device agent sees it: its files, its
// installer and its service, behind a small interface so that tests and
// other systems can stand in for it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "platform/command.h"
#include "tlspin/tlspin.h"
#include "wazuh/wazuh.h"

namespace merivane::wazuh {

// Limits of a package download.
inline constexpr std::chrono::minutes kDownloadTimeout{15};
inline constexpr size_t kMaxDownloadBytes = 209715200;  // 200 MiB

class wazuhInstaller {
 public:
  virtual ~wazuhInstaller() = default;
  // The agent's connection state ("connected", "disconnected", ...); empty
  // when unknown.
  virtual std::string AgentState() = 0;
  // Fetches the package into a new temporary file and gives its path.
  virtual base::Result<std::string> Download(const base::Context& ctx, const Package& p) = 0;
  virtual base::Status Install(const base::Context& ctx, const std::string& file, const Package& p) = 0;
  virtual bool Installed() = 0;
  virtual base::Result<std::string> ReadConf() = 0;
  virtual base::Status WriteConf(std::string_view conf, std::string_view keyLine) = 0;
  virtual base::Status Restart() = 0;
  virtual base::Status Stop() = 0;
};

// Where the agent keeps its files and how it is run, on one kind of system.
struct agentLayout {
  std::string dir;      // its folder
  std::string conf;     // below dir: the XML configuration
  std::string keys;     // below dir: the client key line
  std::string state;    // below dir: the connection state ("status=...")
  std::string service;  // its service
  // Windows: msiexec, sc.exe and net.exe; otherwise dpkg or rpm and systemctl.
  bool windows = false;

  bool operator==(const agentLayout&) const = default;
};

// The layout on "windows" (the agent in "C:\Program Files (x86)\ossec-agent",
// the "WazuhSvc" service) or "linux" (under /var/ossec, the "wazuh-agent"
// unit); empty for other systems.
std::optional<agentLayout> layoutFor(std::string_view os);
// "windows" or "linux": the system of this build.
std::string_view thisOS();

// The package table's key for a system: "windows/amd64"; on Linux
// "linux/<arch>/deb" where dpkg installs packages, else "linux/<arch>/rpm"
// where rpm does; empty when the table has none.
std::string packageKey(std::string_view os, std::string_view arch, bool dpkg, bool rpm);
// The key for this machine.
std::string thisPackageKey();

struct systemWazuhOptions {
  // The kind of system ("windows", "linux"); empty: this build's.
  std::string os;
  // The agent's folder; empty: the layout's.
  std::string dir;
  // Where downloads go; empty: the system's temporary folder.
  std::string tempDir;
  std::shared_ptr<platform::CommandRunner> runner;  // null: the system's
  tlspin::ContextPtr tls;                           // null: the process's shared one
  std::chrono::nanoseconds downloadTimeout = kDownloadTimeout;
  size_t maxDownloadBytes = kMaxDownloadBytes;
};

// The agent as installed on this system. On Windows: "ossec.conf",
// "client.keys" and "wazuh-agent.state" in its folder, msiexec for the
// package, the "WazuhSvc" service through sc.exe and net.exe. On Linux: the
// same files in /var/ossec's "etc" and "var/run" ("wazuh-agentd.state"),
// dpkg or rpm for the package, the "wazuh-agent" unit through systemctl.
class systemWazuh : public wazuhInstaller {
 public:
  explicit systemWazuh(systemWazuhOptions o = {});

  std::string AgentState() override;
  base::Result<std::string> Download(const base::Context& ctx, const Package& p) override;
  base::Status Install(const base::Context& ctx, const std::string& file, const Package& p) override;
  bool Installed() override;
  base::Result<std::string> ReadConf() override;
  base::Status WriteConf(std::string_view conf, std::string_view keyLine) override;
  base::Status Restart() override;
  base::Status Stop() override;

  std::string path(std::string_view name) const;

 private:
  base::Result<std::string> runOut(platform::Command c);
  systemWazuhOptions o_;
  agentLayout layout_;
};

// A failed installer command: the text is the command and its error; the
// combined output is kept for the log.
struct installError {
  std::string command;
  base::Error err;
  std::string output;
  base::Error error() const;
};

// Writes data to path through path + ".merivane-new", renamed over it
// (permissions mode); the temporary file goes when the rename fails. Outside
// Windows the new file keeps the owner and group of the one it replaces (the
// agent reads its files as its own group).
base::Status writeReplace(const std::string& path, std::string_view data, uint32_t mode);

}  // namespace merivane::wazuh
