/*
 * Each tick moves the SIEM agent one step further. When the policy is off, the tick stops the
 * agent, closes the listener and forgets the configuration. When the policy is on, it waits for
 * `nextTry`, installs the agent if it is missing, opens the listener (the stored port first), and
 * then either keeps a matching configuration or enrolls the agent and writes its configuration and
 * key line. Everything that persists passes through `p_.read` and `p_.update`, while `listener_`
 * alone is guarded by `mu_`.
 */
#include "wazuh/keeper.h"

#include <filesystem>

#include <fmt/format.h>

namespace merivane::wazuh {

// The order of checks decides the text: an empty status hides any error, and an error outranks
// running. For example, status "waiting" with error "enrollment: X" gives "waiting: enrollment:
// X".
std::string statusLine(const Fields& f) {
  if (f.status.empty()) return "";
  if (!f.error.empty()) return f.status + ": " + f.error;
  if (f.status == kRunning) return "running (Wazuh agent " + f.id + ")";
  return f.status;
}

Keeper::Keeper(KeeperParts p) : p_(std::move(p)) {}

Keeper::~Keeper() { close(); }

uint16_t Keeper::listenerPort() {
  std::lock_guard lk(mu_);
  return listener_ ? listener_->port() : 0;
}

void Keeper::close() {
  // The listener is moved out under the lock, so `listenerPort` reports 0 at once and a second
  // close finds nothing to close.
  std::unique_ptr<tunnelListener> l;
  {
    std::lock_guard lk(mu_);
    l = std::move(listener_);
  }
  // Closed outside the lock: closing waits for the carried connections.
  if (l) l->close();
}

// One update saves status, error and `nextTry` together, so a stored status never carries a stale
// retry time.
void Keeper::set(std::string_view status, std::string error, base::Time nextTry) {
  p_.update([&](Fields& f) {
    f.status = std::string(status);
    f.error = std::move(error);
    f.nextTry = nextTry;
  });
}

base::Status Keeper::listen() {
  {
    std::lock_guard lk(mu_);
    // An open listener is kept across ticks, so only the first tick, or the first after `close`,
    // binds a port.
    if (listener_) return {};
  }
  int64_t stored = p_.read().port;
  // A stored value outside 1..65535 (including the initial 0) passes 0, which leaves the choice of
  // port to `tunnelListener::listen`.
  auto l = tunnelListener::listen(stored >= 1 && stored <= 65535 ? static_cast<int>(stored) : 0, p_.dial, p_.log);
  if (!l) return base::fail(l.error());
  uint16_t port = (*l)->port();
  {
    std::lock_guard lk(mu_);
    listener_ = std::move(*l);
  }
  // The port is saved only when it changed, so reopening on the stored port writes nothing.
  if (port != stored) p_.update([&](Fields& f) { f.port = port; });
  return {};
}

// An empty state or "connected" clears the mark. The first other state only records
// `disconnectedSince`. The method returns true once the disconnection reaches `kStuckAfter` and no
// re-enrollment happened within `kReenrollEvery`. Example: disconnected at 0:10 gives false at
// 1:09, true at 1:10, and true next at 7:10.
bool Keeper::stuck(base::Time now) {
  std::string state = p_.installer->AgentState();
  Fields f = p_.read();
  if (state.empty() || state == "connected") {
    if (!f.disconnectedSince.isZero()) p_.update([](Fields& g) { g.disconnectedSince = base::Time{}; });
    return false;
  }
  if (f.disconnectedSince.isZero()) {
    p_.update([&](Fields& g) { g.disconnectedSince = now; });
    return false;
  }
  if (now.sub(f.disconnectedSince) < kStuckAfter) return false;
  if (!f.reenrolledAt.isZero() && now.sub(f.reenrolledAt) < kReenrollEvery) return false;
  p_.update([&](Fields& g) { g.reenrolledAt = now; });
  return true;
}

bool Keeper::install(const base::Context& ctx, base::Time now) {
  std::optional<Package> pkg = p_.package ? p_.package() : PackageFor(thisPackageKey());
  if (!pkg) {
    set(kInstallFailed, "there is no Wazuh agent package for this system", now.add(kInstallRetry));
    return false;
  }
  set(kInstalling, "", base::Time{});
  p_.log("wazuh: installing the Wazuh agent {}", kVersion);
  std::string file;
  auto attempt = [&]() -> base::Status {
    auto f = p_.installer->Download(ctx, *pkg);
    if (!f) return base::fail(f.error());
    // `file` is set only after a successful download, so the removal below runs whether `Verify`
    // or `Install` failed and also after success.
    file = *f;
    if (auto st = Verify(file, pkg->SHA256); !st) return st;
    return p_.installer->Install(ctx, file, *pkg);
  };
  base::Status st = attempt();
  if (!file.empty()) {
    std::error_code ec;
    std::filesystem::remove(std::filesystem::u8path(file), ec);
  }
  if (!st) {
    p_.log("wazuh: install failed: {} (trying again in a day)", st.error());
    set(kInstallFailed, st.error().message(), now.add(kInstallRetry));
    return false;
  }
  return true;
}

void Keeper::tick(const base::Context& ctx, bool enabled, base::Time now) {
  Fields f = p_.read();
  if (!enabled) {
    // Nothing to undo when the keeper never ran or is already off, so repeated off ticks save
    // nothing.
    if (f.status.empty() || f.status == kOff) return;
    if (p_.installer->Installed()) {
      if (auto st = p_.installer->Stop(); !st) p_.log("wazuh: stopping the Wazuh agent: {}", st.error());
    }
    close();
    p_.update([](Fields& g) {
      g.configured.clear();
      g.status = std::string(kOff);
      g.error.clear();
      g.nextTry = base::Time{};
    });
    p_.log("wazuh: turned off for this organization; the Wazuh agent is stopped");
    return;
  }
  // A failed step waits here until its `nextTry`, which is 24h after an install failure or 10min
  // after a setup failure.
  if (!f.nextTry.isZero() && now < f.nextTry) return;

  if (!p_.installer->Installed()) {
    if (!install(ctx, now)) return;
  }

  if (auto st = listen(); !st) {
    set(kWaiting, "local port: " + st.error().message(), now.add(kSetupRetry));
    return;
  }

  // This re-reads the fields because `listen` may have saved a new port.
  f = p_.read();
  // The configuration counts only when it was written for this ID and this port. For example,
  // "007:1514" stops matching once the listener moves to 1515, which forces a fresh enrollment.
  bool configured = !f.id.empty() && f.configured == fmt::format("{}:{}", f.id, f.port);
  if (configured && stuck(now)) {
    p_.log("wazuh: the Wazuh agent has been disconnected for over an hour; enrolling it again");
    configured = false;
  }
  if (configured) {
    // This writes only when something differs, so a running, connected agent costs no save per
    // minute.
    if (f.status != kRunning || !f.error.empty() || !f.nextTry.isZero()) set(kRunning, "", base::Time{});
    return;
  }

  auto e = p_.enroll(ctx);
  if (!e) {
    // Clearing `reenrolledAt` lets `stuck` fire again after the 10-minute wait instead of the
    // 6-hour one when a re-enrollment failed.
    p_.update([](Fields& g) { g.reenrolledAt = base::Time{}; });
    p_.log("wazuh: enrollment: {} (trying again in 10 minutes)", e.error());
    set(kWaiting, "enrollment: " + e.error().message(), now.add(kSetupRetry));
    return;
  }

  // This is the port `listen` saved on this tick, so it fits in `uint16_t`.
  int64_t port = p_.read().port;
  auto apply = [&]() -> base::Status {
    auto line = ClientKeysLine(e->key);
    if (!line) return base::fail(line.error());
    auto conf = p_.installer->ReadConf();
    if (!conf) return base::fail(conf.error());
    auto edited = SetManager(*conf, static_cast<uint16_t>(port));
    if (!edited) return base::fail(edited.error());
    if (auto st = p_.installer->WriteConf(*edited, *line); !st) return st;
    return p_.installer->Restart();
  };
  if (auto st = apply(); !st) {
    p_.log("wazuh: setting up the Wazuh agent: {}", st.error());
    set(kWaiting, st.error().message(), now.add(kSetupRetry));
    return;
  }

  p_.update([&](Fields& g) {
    g.id = e->agentID;
    g.configured = fmt::format("{}:{}", e->agentID, port);
    g.status = std::string(kRunning);
    g.error.clear();
    g.nextTry = base::Time{};
  });
  p_.log("wazuh: the Wazuh agent ({}) reports through Merivane on 127.0.0.1:{}", e->agentID, port);
}

void Keeper::restartAgent() {
  if (!p_.installer->Installed()) return;
  if (auto st = p_.installer->Restart(); !st) {
    p_.log("wazuh: restarting the Wazuh agent after patching: {}", st.error());
  }
}

}  // namespace merivane::wazuh
