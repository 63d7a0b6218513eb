// Device key rotation: a new WireGuard key pair now and then, without losing
// the device's identity at the coordination server. The new key is kept in
// the state file before the server hears of it, so a key the server may
// already know is never lost; it goes to the engine only once peers have had
// time to get a map with it.
#include <fmt/format.h>

#include "agent/agent.h"
#include "magicsock/conn.h"
#include "proto/endpoints.h"
#include "wg/device.h"

namespace merivane::agent {

namespace {

using namespace std::chrono_literals;

// How long a rotation waits for the map that carries the new key to peers.
constexpr auto kKeyMapWait = 3s;

}  // namespace

std::chrono::nanoseconds keyCheckInterval(std::chrono::nanoseconds every) {
  return every < 4h ? every / 4 : std::chrono::nanoseconds(1h);
}

uint64_t Agent::netmapVersion() {
  std::lock_guard lk(mu_);
  return netmap_ ? netmap_->version : 0;
}

void Agent::keyLoop(const base::Context& ctx) {
  std::optional<std::chrono::nanoseconds> every = keyRotatePeriod(cfg_);
  if (!every) return;
  store_.update([](nodeState& s) {
    if (s.keyCreated.isZero()) s.keyCreated = base::Time::now();
  });
  const std::chrono::nanoseconds interval = keyCheckInterval(*every);
  for (;;) {
    auto [pending, created] = store_.read([](const nodeState& s) { return std::pair(s.pendingKey, s.keyCreated); });
    bool due = !pending.empty() || base::Time::now().sub(created) > *every;
    bool blocked;
    {
      std::lock_guard lk(mu_);
      blocked = netmap_ && netmap_->self.access == "expired";
    }
    if (due && !blocked) {
      if (auto st = rotateKey(ctx); !st && !ctx.done()) {
        logf_("keys: couldn't replace this device's key yet: {}", st.error());
      }
    }
    if (waitKeyCheck(ctx, interval)) return;
  }
}

// Waits for the next check; true when ctx ended. A rotation whose answer was
// lost (the server took the new key, so peers now expect it, but its token
// never arrived) must not wait a whole interval: when the map shows this
// device with its pending key, the check comes at once, once per map.
bool Agent::waitKeyCheck(const base::Context& ctx, std::chrono::nanoseconds interval) {
  const auto end = std::chrono::steady_clock::now() + interval;
  uint64_t looked = netmapVersion();
  for (;;) {
    auto left = end - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) return ctx.done();
    if (ctx.waitFor(std::min<std::chrono::nanoseconds>(left, 1s))) return true;
    std::optional<proto::Key> selfKey;
    uint64_t version = 0;
    {
      std::lock_guard lk(mu_);
      if (netmap_) {
        selfKey = netmap_->self.node_key;
        version = netmap_->version;
      }
    }
    if (!selfKey || version == looked) continue;
    looked = version;
    std::string pending = store_.read([](const nodeState& s) { return s.pendingKey; });
    auto priv = parsePrivateKey(pending);
    if (!priv) continue;
    auto pub = publicKeyOf(*priv);
    if (pub && *pub == *selfKey && *pub != store_.publicKey()) return false;
  }
}

base::Status Agent::rotateKey(const base::Context& ctx) {
  // 1. The pending key, made and saved first.
  std::string pending = store_.update([](nodeState& s) {
    if (s.pendingKey.empty()) s.pendingKey = privateKeyHex(newPrivateKey());
    return s.pendingKey;
  });

  // 2, 3. The new pair.
  std::optional<PrivateKey> priv = parsePrivateKey(pending);
  if (!priv) {
    store_.update([&](nodeState& s) {
      if (s.pendingKey == pending) s.pendingKey.clear();
    });
    return base::fail("bad pending key; starting over");
  }
  auto pub = publicKeyOf(*priv);
  if (!pub) return std::unexpected(pub.error());

  // 4, 5. Tell the server; the pending key stays until it has answered.
  const uint64_t before = netmapVersion();
  proto::RotateKeyResponse ans;
  if (auto st = call(ctx, "POST", proto::kRotateKeyPath, store_.token(), proto::RotateKeyRequest{*pub}, &ans); !st) {
    return st;
  }
  // 6, 7. The stored identity moves to the new key.
  if (ans.machine_token.empty()) return base::fail("the server sent no token");
  const std::string hex = privateKeyHex(*priv);
  store_.update([&](nodeState& s) {
    s.privateKey = hex;
    s.pendingKey.clear();
    s.keyCreated = base::Time::now();
    s.machineToken = ans.machine_token;
  });
  store_.setToken(ans.machine_token);

  // 8. Peers get the new key with the next map: wait for it, briefly.
  const auto until = std::chrono::steady_clock::now() + kKeyMapWait;
  while (netmapVersion() <= before && std::chrono::steady_clock::now() < until) {
    if (ctx.waitFor(50ms)) break;
  }
  if (!ctx.done()) ctx.waitFor(300ms);

  // 9-11. The live pair, the engine, the socket layer.
  if (auto st = store_.setKeyPair(*priv); !st) return st;
  std::shared_ptr<wg::Device> dev;
  {
    std::lock_guard lk(mu_);
    dev = dev_;
  }
  if (dev) {
    if (auto st = dev->ipcSet(fmt::format("private_key={}\n", hex)); !st) logf_("keys: wireguard: {}", st.error());
  }
  if (auto c = magicConn()) c->SetSelf(*pub, *priv);
  logf_("keys: replaced this device's key ({})", pub->shortString());
  return {};
}

}  // namespace merivane::agent
