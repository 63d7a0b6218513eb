// The device agent's care of the SIEM agent, one step a minute: installs it
// when missing, opens the local listener that carries its connections to the
// manager, enrolls it through the coordination server and points it at the
// listener, watches its connection and enrolls it again when it stays
// disconnected, and stops it when the organization turns it off. What it
// needs of the device agent (the stored fields, the enrollment call, the
// tunnel dial) comes in as functions, so that it runs on any clock.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "wazuh/listener.h"
#include "wazuh/system.h"
#include "wazuh/wazuh.h"

namespace merivane::wazuh {

// Statuses.
inline constexpr std::string_view kOff = "off";
inline constexpr std::string_view kInstalling = "installing";
inline constexpr std::string_view kInstallFailed = "install failed";
inline constexpr std::string_view kWaiting = "waiting";
inline constexpr std::string_view kRunning = "running";

// Waits before the next try.
inline constexpr std::chrono::hours kInstallRetry{24};
inline constexpr std::chrono::minutes kSetupRetry{10};
// A disconnection of this long leads to a fresh enrollment, at most once per
// kReenrollEvery.
inline constexpr std::chrono::hours kStuckAfter{1};
inline constexpr std::chrono::hours kReenrollEvery{6};

// The SIEM fields of the device's state file.
struct Fields {
  std::string id;          // agent ID of the last enrollment
  int64_t port = 0;        // local listener port
  std::string configured;  // "<id>:<port>" once the configuration was written
  std::string status;      // one of the statuses above, or empty
  std::string error;
  base::Time nextTry;
  base::Time disconnectedSince;
  base::Time reenrolledAt;
};

// The status view's text: empty without a status, "status: error" with an
// error, "running (Wazuh agent ID)" when running, else the status.
std::string statusLine(const Fields& f);

// What the enrollment endpoint gives.
struct Enrollment {
  std::string agentID;
  std::string key;  // standard Base64 of the key line
};

struct KeeperParts {
  std::shared_ptr<wazuhInstaller> installer;  // required
  // The package to install; null: the table's entry for this system
  // (thisPackageKey).
  std::function<std::optional<Package>()> package;
  // A copy of the stored fields (under the device's state lock).
  std::function<Fields()> read;
  // Runs fn on the stored fields under the device's state lock and saves
  // the state file.
  std::function<void(const std::function<void(Fields&)>&)> update;
  std::function<base::Result<Enrollment>(const base::Context&)> enroll;
  Dialer dial;  // opens the tunnel of one local connection
  base::Logf log;
};

class Keeper {
 public:
  explicit Keeper(KeeperParts p);
  ~Keeper();  // closes the listener

  // One step; enabled is the organization's policy.
  void tick(const base::Context& ctx, bool enabled, base::Time now);
  // Restarts the SIEM agent if it is installed (after software changes, so
  // that it reads the installed software again); failures are logged.
  void restartAgent();
  // Closes the local listener (the end of the run).
  void close();
  // The listener's port; 0 while none is open.
  uint16_t listenerPort();

 private:
  void set(std::string_view status, std::string error, base::Time nextTry);
  base::Status listen();
  bool stuck(base::Time now);
  bool install(const base::Context& ctx, base::Time now);

  KeeperParts p_;
  std::mutex mu_;  // guards listener_; taken alone
  std::unique_ptr<tunnelListener> listener_;
};

}  // namespace merivane::wazuh
