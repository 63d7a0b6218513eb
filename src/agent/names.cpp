/*
 * Connects the name-service resolver to the tunnel device's resolver interface, and passes the
 * wanted system DNS settings from the poll loop to a settings loop. The poll side stores
 * nameService::want under the agent's mu_ and calls kick. dnsLoop wakes in waitKick, copies want
 * under mu_, applies it through os under dnsMu, and logs a notice built by namesNotice. Kicks are
 * coalesced into one flag, so a burst of maps leads to a single apply of whatever want holds at
 * wake-up, not one apply per map.
 */
#include "agent/names.h"

#include <fmt/format.h>

#include "agent/agent.h"
#include "base/text.h"

namespace merivane::agent {
namespace {

// Both overrides forward to the wrapped resolver. The shared_ptr keeps that resolver alive for as
// long as the adapter exists.
class tunAdapter final : public meshResolver {
 public:
  explicit tunAdapter(std::shared_ptr<dns::Resolver> r) : r_(std::move(r)) {}
  bool handlePacket(std::span<const uint8_t> pkt, std::vector<uint8_t>& reply) override {
    return r_->handlePacket(pkt, reply);
  }
  proto::IPAddr address() const override { return r_->address(); }

 private:
  std::shared_ptr<dns::Resolver> r_;
};

}  // namespace

// The flag is set under kickMu_ and the notify happens after the lock is released. Several kicks
// before the next wait leave the flag true only once.
void nameService::kick() {
  {
    std::lock_guard lk(kickMu_);
    kicked_ = true;
  }
  kickCv_.notify_one();
}

bool nameService::waitKick(const base::Context& ctx) {
  // Registers a wake-up on context end, so cancellation can end a wait that no kick would end. The
  // callback takes kickMu_ before notifying, so its notify cannot land between the waiter's
  // predicate check and its sleep.
  uint64_t id = ctx.onDone([this] {
    std::lock_guard lk(kickMu_);
    kickCv_.notify_all();
  });
  std::unique_lock lk(kickMu_);
  kickCv_.wait(lk, [&] { return kicked_ || ctx.done(); });
  // When a kick and cancellation are both present, cancellation wins and the result is false. The
  // flag is still cleared in either case.
  bool got = kicked_ && !ctx.done();
  kicked_ = false;
  lk.unlock();
  // The done callback is unregistered only after kickMu_ is released, so it no longer fires for a
  // wait that has already returned.
  ctx.removeOnDone(id);
  return got;
}

std::shared_ptr<meshResolver> tunResolver(std::shared_ptr<dns::Resolver> r) {
  return std::make_shared<tunAdapter>(std::move(r));
}

std::vector<std::string> upstreamServers(const std::vector<std::string>& configured, const proto::IPAddr& resolver) {
  std::vector<std::string> out;
  for (const auto& s : configured) {
    auto ip = proto::parseIPAddr(base::trimSpace(s));
    // Entries that do not parse, including empty ones, are dropped. IPv4-mapped IPv6 addresses are
    // unmapped before the comparison and before printing, so the mapped form of the resolver's own
    // address is excluded too.
    if (!ip || ip->unmap() == resolver) continue;
    out.push_back(ip->unmap().string());
  }
  return out;
}

std::optional<std::string> namesNotice(const std::string& prev, const std::string& domain,
                                       const dns::NameTable& names, const proto::IPAddr& resolver) {
  // An empty domain means names are off, and that is reported only on the change from a non-empty
  // prev.
  if (domain.empty()) {
    if (prev.empty()) return std::nullopt;
    return std::string("names: device names are off");
  }
  if (domain == prev) return std::nullopt;
  // Picks the lexicographically smallest name, skipping entries that point at the resolver itself.
  // If no name is left, the example part of the line is empty.
  const std::string* best = nullptr;
  for (const auto& [name, ip] : names) {
    if (ip == resolver) continue;
    if (!best || name < *best) best = &name;
  }
  return fmt::format("names: devices can be reached by name, e.g. {}", best ? *best : std::string());
}

// The settings loop: applies the wanted settings on every kick.
void Agent::dnsLoop(const base::Context& ctx, std::shared_ptr<nameService> ns) {
  std::string last;
  while (ns->waitKick(ctx)) {
    nameService::Want want;
    {
      std::lock_guard lk(mu_);
      want = ns->want;
    }
    // A function-local static keeps the reference valid when want carries no tables.
    static const dns::NameTable kNone;
    const dns::NameTable& names = want.tables ? want.tables->names : kNone;
    // dnsMu is held across set, so os cannot be closed partway through. Cancellation and a null os
    // are checked only after taking the lock, because either can change while waiting for it.
    std::lock_guard lk(ns->dnsMu);
    if (ctx.done() || !ns->os) return;
    if (auto st = ns->os->set(want.domain, want.split, names); !st) {
      logf_("names: could not set up {} lookups on this computer: {}", want.domain, st.error());
      // On a failed set, last keeps the previously applied domain, so the next successful apply is
      // still compared against what was really in place.
      continue;
    }
    if (auto line = namesNotice(last, want.domain, names, ns->resolver->address())) logf_.line(*line);
    last = want.domain;
  }
}

}  // namespace merivane::agent
