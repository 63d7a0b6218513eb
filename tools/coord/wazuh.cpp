// The SIEM agent's side of the server: devices enroll their agent here (an
// agent ID and a key line made by this server) and carry the agent's
// connections to the manager through an upgraded connection, spliced to the
// manager's TCP address given on the command line.
#include <fmt/format.h>

#include "base/text.h"
#include "coord/coord.h"
#include "coord/internal.h"
#include "http/conn.h"
#include "proto/wazuh.h"

namespace merivane::coord {

using http::Response;
using http::ServerRequest;

namespace {

// A host name as one field of the key line.
std::string keyName(std::string_view s) {
  // Whitespace would split the space-separated key line, so each space, tab, CR or LF becomes '-':
  // "pc one" gives "pc-one"; an empty name becomes "device".
  std::string out;
  for (char c : s) out += (c == ' ' || c == '\t' || c == '\r' || c == '\n') ? '-' : c;
  return out.empty() ? std::string("device") : out;
}

}  // namespace

Response Coord::handleWazuhEnroll(const ServerRequest& r) {
  std::string device, name, id;
  {
    std::lock_guard lk(mu_);
    auto d = authLocked(r);
    if (!d) return errorResponse(d.error());
    touchLocked(**d, r);
    // Checked after authentication, so a request without a valid token gets 401 even when the
    // feature is off.
    if (opts_.wazuhManager.empty()) return errorResponse(404, "Wazuh is not turned on for this organization");
    device = (*d)->id;
    name = keyName((*d)->dns_name.empty() ? (*d)->hostname : (*d)->dns_name);
    // The counter is raised under mu_, so each enrollment gets a distinct id; it is padded to
    // three digits: 1 gives "001", 1000 gives "1000".
    id = fmt::format("{:03d}", ++wazuhAgents_);
  }
  proto::WazuhEnrollResponse out;
  out.agent_id = id;
  // The line is "<id> <name> any <64 hex digits>" (randomHex(32) gives 64 hex characters), sent
  // base64-encoded.
  out.key = base::base64Encode(fmt::format("{} {} any {}", id, name, randomHex(32)));
  opts_.log("coord: Wazuh agent {} enrolled for {}", id, device);
  return jsonResponse(base::rec::toJSON(out));
}

Response Coord::handleWazuhTunnel(const ServerRequest& r) {
  std::string device;
  {
    std::lock_guard lk(mu_);
    auto d = authLocked(r);
    if (!d) return errorResponse(d.error());
    touchLocked(**d, r);
    device = (*d)->id;
  }
  if (opts_.wazuhManager.empty()) return errorResponse(404, "Wazuh is not turned on for this organization");
  if (!base::equalFold(r.upgradeProtocol(), proto::kWazuhTunnelProtocol)) {
    return errorResponse(400, "this endpoint upgrades the connection to merivane-wazuh");
  }
  const std::string& addr = opts_.wazuhManager;
  // The last colon separates host from port, so "[::1]:1514" splits into "[::1]" and "1514", and
  // the brackets are then dropped, leaving "::1".
  size_t colon = addr.rfind(':');
  std::string host = addr.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  int port = std::atoi(addr.c_str() + colon + 1);
  // The manager is dialed before answering, so a failed dial becomes a 502 reply instead of an
  // upgrade that carries nothing.
  auto conn = http::detail::Conn::dial(host, static_cast<uint16_t>(port), nullptr,
                                       base::Context::background().withTimeout(std::chrono::seconds(15)));
  if (!conn) {
    opts_.log("coord: Wazuh tunnel for {}: {}", device, conn.error().message());
    return errorResponse(502, fmt::format("Wazuh manager: {}", conn.error().message()));
  }
  std::shared_ptr<http::Stream> upstream = std::make_shared<http::detail::ConnStream>(std::move(*conn));
  return Response::switchProtocols(std::string(proto::kWazuhTunnelProtocol),
                                   [upstream](std::unique_ptr<http::Stream> down) {
                                     splice(std::shared_ptr<http::Stream>(std::move(down)), upstream);
                                   });
}

// Checks the host:port form; a port is required, and an empty host is refused because the colon
// may not be first.
base::Status checkWazuhManager(std::string_view addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return base::failf("--wazuh-manager {}: want host:port", addr);
  int port = 0;
  for (char c : addr.substr(colon + 1)) {
    // The running value is checked before each multiply, so the int never grows past about 655,359
    // whatever the length of the digits.
    if (c < '0' || c > '9' || port > 65535) return base::failf("--wazuh-manager {}: bad port", addr);
    port = port * 10 + (c - '0');
  }
  // This catches a value that went over on the last digit ("siem:70000" gives 70000), as well as
  // an empty or zero port ("siem:" and "siem:0" give 0).
  if (port < 1 || port > 65535) return base::failf("--wazuh-manager {}: bad port", addr);
  return {};
}

}  // namespace merivane::coord
