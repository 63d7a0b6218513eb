// The relay tunnel: a device that cannot reach its relay over UDP opens an
// upgraded connection here; it is carried to the relay's own HTTPS tunnel
// endpoint, byte for byte in both directions.
#include <array>
#include <thread>

#include "base/text.h"
#include "coord/coord.h"
#include "coord/internal.h"
#include "http/client.h"
#include "tlspin/tlspin.h"

namespace merivane::coord {

using http::Response;
using http::ServerRequest;

namespace {

constexpr std::string_view kRelayProtocol = "merivane-relay";

// Copies from one stream to the other until either fails or ends.
void pump(http::Stream& from, http::Stream& to) {
  std::array<uint8_t, 64 * 1024> buf;
  for (;;) {
    auto n = from.read(buf);
    if (!n) return;
    if (!to.write(std::span<const uint8_t>(buf.data(), *n), base::Context::background())) return;
  }
}

}  // namespace

// Joins two streams until one side ends, then closes both.
void splice(std::shared_ptr<http::Stream> a, std::shared_ptr<http::Stream> b) {
  std::thread t([a, b] {
    pump(*b, *a);
    a->close();
    b->close();
  });
  pump(*a, *b);
  a->close();
  b->close();
  t.join();
}

Response Coord::handleRelayTunnel(const ServerRequest& r) {
  std::string device;
  {
    std::lock_guard lk(mu_);
    auto d = authLocked(r);
    if (!d) return errorResponse(d.error());
    touchLocked(**d, r);
    device = (*d)->id;
  }
  if (!base::equalFold(r.upgradeProtocol(), kRelayProtocol)) {
    return errorResponse(400, "this endpoint upgrades the connection to merivane-relay");
  }
  std::string relay = r.queryValue("relay");
  const proto::RelayTunnel* tunnel = nullptr;
  for (const auto& t : opts_.relayTunnels) {
    if (sameRelay(t.relay, relay)) tunnel = &t;
  }
  if (!tunnel) return errorResponse(404, fmt::format("relay {} is not reachable through this server", base::quote(relay)));

  http::ClientOptions co;
  co.timeout = std::chrono::seconds(15);
  co.tls = tlspin::makeClientContext(tunnel->pin);
  http::Client client(co);
  auto up = client.upgrade(tunnel->url + "/relay-tunnel", std::string(kRelayProtocol), http::Header{},
                           base::Context::background().withTimeout(std::chrono::seconds(15)));
  if (!up) {
    opts_.log("coord: relay tunnel for {} to {}: {}", device, relay, up.error().message());
    return errorResponse(502, fmt::format("relay {}: {}", relay, up.error().message()));
  }
  std::shared_ptr<http::Stream> upstream(std::move(*up));
  opts_.log("coord: relay tunnel for {} to {} open", device, relay);
  base::Logf log = opts_.log;
  return Response::switchProtocols(std::string(kRelayProtocol),
                                   [upstream, log, device, relay](std::unique_ptr<http::Stream> down) {
                                     splice(std::shared_ptr<http::Stream>(std::move(down)), upstream);
                                     log("coord: relay tunnel for {} to {} closed", device, relay);
                                   });
}

}  // namespace merivane::coord
