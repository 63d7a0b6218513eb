// The agent's side of the SIEM agent: the installer from the configuration
// (else the system's), the SIEM fields of the state file, the enrollment
// call and the tunnel dial through the coordination server. The work itself
// is the wazuh package's.
#include "wazuh/keeper.h"

#include "agent/agent.h"
#include "agent/policy.h"
#include "agent/tunnel.h"
#include "proto/endpoints.h"
#include "proto/wazuh.h"

namespace merivane::agent {
namespace {

// fieldsOf and storeFields copy the same eight SIEM fields. A field added to one but not the other
// would be lost on every keeper update.
wazuh::Fields fieldsOf(const nodeState& s) {
  return wazuh::Fields{s.wazuhID,     s.wazuhPort,    s.wazuhConfigured,        s.wazuhStatus,
                       s.wazuhError,  s.wazuhNextTry, s.wazuhDisconnectedSince, s.wazuhReenrolledAt};
}

void storeFields(nodeState& s, const wazuh::Fields& f) {
  s.wazuhID = f.id;
  s.wazuhPort = f.port;
  s.wazuhConfigured = f.configured;
  s.wazuhStatus = f.status;
  s.wazuhError = f.error;
  s.wazuhNextTry = f.nextTry;
  s.wazuhDisconnectedSince = f.disconnectedSince;
  s.wazuhReenrolledAt = f.reenrolledAt;
}

}  // namespace

// Built once under wazuhMu_, by whichever caller comes first. The package callback and installer
// are captured at that moment, so a later setWazuhPackage does not reach a keeper already made.
wazuh::Keeper& Agent::wazuhKeeper() {
  std::lock_guard lk(wazuhMu_);
  if (wazuh_) return *wazuh_;
  wazuh::KeeperParts p;
  // The configured installer wins; otherwise a system installer is made.
  p.installer = cfg_.WazuhInstaller ? cfg_.WazuhInstaller : std::make_shared<wazuh::systemWazuh>();
  if (wazuhPackage_) p.package = wazuhPackage_;
  p.read = [this] { return store_.read([](const nodeState& s) { return fieldsOf(s); }); };
  // Reads the fields, applies fn and writes them back within one store update, so the keeper's
  // change cannot interleave with another write to the state.
  p.update = [this](const std::function<void(wazuh::Fields&)>& fn) {
    store_.update([&](nodeState& s) {
      wazuh::Fields f = fieldsOf(s);
      fn(f);
      storeFields(s, f);
    });
  };
  p.enroll = [this](const base::Context& ctx) -> base::Result<wazuh::Enrollment> {
    std::string answer;
    // Posts an empty JSON object with the node token. The answer's agent_id and key become the
    // Enrollment, and a failed call or an unreadable answer is passed on as the error.
    if (auto st = callText(ctx, "POST", proto::kWazuhEnrollPath, store_.token(), std::string("{}"), &answer); !st) {
      return std::unexpected(st.error());
    }
    proto::WazuhEnrollResponse r;
    if (auto st = base::rec::fromJSON(answer, r); !st) return std::unexpected(st.error());
    return wazuh::Enrollment{r.agent_id, r.key};
  };
  p.dial = [this](const base::Context& ctx) -> base::Result<std::unique_ptr<http::Stream>> {
    std::string base = coordBase();
    // Without a coordination server base there is nothing to dial, so this fails before any
    // connection attempt.
    if (base.empty()) return base::fail("no coordination server");
    return dialUpgrade(ctx, base + std::string(proto::kWazuhTunnelPath), proto::kWazuhTunnelProtocol,
                       store_.token());
  };
  p.log = logf_;
  wazuh_ = std::make_unique<wazuh::Keeper>(std::move(p));
  return *wazuh_;
}

void Agent::setWazuhPackage(std::function<std::optional<wazuh::Package>()> f) {
  std::lock_guard lk(wazuhMu_);
  wazuhPackage_ = std::move(f);
}

void Agent::wazuhTick(const base::Context& ctx, const proto::NetMap& nm, base::Time now) {
  // A missing or unreadable policy counts as off.
  proto::WazuhPolicy policy;
  // Enabled only when the map's wazuh value is an object that decodes and has enabled set.
  bool enabled = nm.wazuh.value.is_object() && base::rec::fromValue(nm.wazuh.value, policy) && policy.enabled;
  wazuhKeeper().tick(ctx, enabled, now);
}

void Agent::restartWazuhAgent() { wazuhKeeper().restartAgent(); }

// The keeper, once made, lives as long as the agent.
void Agent::closeWazuh() {
  // The pointer is taken under the lock and close runs outside it. Unlike wazuhKeeper, this never
  // creates a keeper, so closing before any keeper exists does nothing.
  wazuh::Keeper* k;
  {
    std::lock_guard lk(wazuhMu_);
    k = wazuh_.get();
  }
  if (k) k->close();
}

uint16_t Agent::wazuhPort() {
  wazuh::Keeper* k;
  {
    std::lock_guard lk(wazuhMu_);
    k = wazuh_.get();
  }
  // Gives 0 until a keeper exists.
  return k ? k->listenerPort() : 0;
}

base::Status Agent::policyWazuh(const base::Context& ctx, const policyCheck& c) {
  // Always reports success, whatever the tick did.
  wazuhTick(ctx, c.map, c.now);
  return {};
}

}  // namespace merivane::agent
