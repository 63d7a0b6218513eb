/*
 * Dials relay tunnels over HTTPS for the socket layer. dialRelayTunnel copies the network map's
 * tunnel entry for the relay under mu_, tries that relay's own endpoint with a TLS context from
 * its pin for up to 5 seconds, and on failure records the URL in tunnelFails_. For the next 300
 * seconds directTunnelFailed makes dials go through the coordination server with the device token
 * instead. dialUpgrade makes a fresh client per dial, and upgradedStream adapts the upgraded
 * stream to the socket layer's tunnel interface.
 */
#include "agent/tunnel.h"

#include <fmt/format.h>

#include "agent/agent.h"
#include "agent/coord.h"
#include "base/text.h"
#include "http/client.h"
#include "magicsock/infra.h"

namespace merivane::agent {

namespace {

using namespace std::chrono_literals;

constexpr auto kDirectTunnelTimeout = 5s;
constexpr auto kDirectFailMemory = 300s;

// Owns the upgraded stream and closes it on destruction, so dropping the last shared_ptr ends the
// connection. close() always reports success.
class upgradedStream final : public magicsock::TunnelStream {
 public:
  explicit upgradedStream(std::unique_ptr<http::Stream> s) : s_(std::move(s)) {}
  ~upgradedStream() override { s_->close(); }
  base::Result<size_t> read(std::span<uint8_t> b) override { return s_->read(b); }
  base::Status write(std::span<const uint8_t> b, const base::Context& ctx) override { return s_->write(b, ctx); }
  base::Status close() override {
    s_->close();
    return {};
  }

 private:
  std::unique_ptr<http::Stream> s_;
};

}  // namespace

bool sameRelay(std::string_view a, std::string_view b) {
  if (a == b) return true;
  // Equal texts match without any lookup. Otherwise both must resolve as IPv4 UDP addresses, and a
  // failed resolve means no match.
  auto x = magicsock::resolveUDP4(a), y = magicsock::resolveUDP4(b);
  return x && y && *x == *y;
}

base::Result<std::unique_ptr<http::Stream>> dialUpgrade(const base::Context& ctx, const std::string& url,
                                                        std::string_view protocol, const std::string& token,
                                                        tlspin::ContextPtr tls) {
  http::ClientOptions o;
  o.timeout = 15s;
  // No idle connections are kept for reuse per host.
  o.maxIdlePerHost = 0;
  o.idleTimeout = 1s;
  o.tls = std::move(tls);
  http::Client c(o);
  http::Header h;
  if (!token.empty()) h.set("Authorization", "Bearer " + token);
  return c.upgrade(url, std::string(protocol), h, ctx);
}

std::shared_ptr<magicsock::TunnelStream> tunnelStream(std::unique_ptr<http::Stream> s) {
  return std::make_shared<upgradedStream>(std::move(s));
}

bool Agent::directTunnelFailed(const std::string& url) {
  std::lock_guard lk(mu_);
  auto it = tunnelFails_.find(url);
  // A failure older than 300 seconds counts as none, so the direct endpoint is tried again.
  // Entries are overwritten, never erased.
  return it != tunnelFails_.end() && std::chrono::steady_clock::now() - it->second < kDirectFailMemory;
}

void Agent::markDirectTunnelFailed(const std::string& url) {
  std::lock_guard lk(mu_);
  tunnelFails_[url] = std::chrono::steady_clock::now();
}

base::Result<std::shared_ptr<magicsock::TunnelStream>> Agent::dialRelayTunnel(const base::Context& ctx,
                                                                              const std::string& relay) {
  std::optional<proto::RelayTunnel> direct;
  {
    std::lock_guard lk(mu_);
    if (netmap_) {
      for (const auto& t : netmap_->relay_tunnels) {
        // The last matching entry wins. It is copied so the dial below runs without holding mu_.
        if (sameRelay(t.relay, relay)) direct = t;
      }
    }
  }
  if (direct && !directTunnelFailed(direct->url)) {
    auto dctx = ctx.withTimeout(kDirectTunnelTimeout);
    auto s = dialUpgrade(dctx, trimTrailingSlashes(direct->url) + "/relay-tunnel", kRelayUpgrade, "",
                         tlspin::makeClientContext(direct->pin));
    // Safe to end the 5-second context here: the returned stream outlives it.
    dctx.cancel();
    if (s) return tunnelStream(std::move(*s));
    markDirectTunnelFailed(direct->url);
    logf_("relay over HTTPS: {}: {}; going through the coordination server instead for a while", direct->url,
          s.error());
  }
  std::string base = coordBase();
  // The fallback uses ctx without the 5-second limit, leaving only dialUpgrade's 15-second limit
  // for the answer header.
  if (base.empty()) return base::fail("no coordination server");
  auto s = dialUpgrade(ctx, base + "/api/v1/relay-tunnel?relay=" + http::queryEscape(relay), kRelayUpgrade,
                       store_.token());
  if (!s) return std::unexpected(s.error());
  return tunnelStream(std::move(*s));
}

}  // namespace merivane::agent
