// The agent's side of the relay tunnel: the upgrade dial that turns an
// HTTPS request into a raw two-way stream, and the dialer the socket layer
// uses to reach a relay over HTTPS (directly at the relay's own endpoint with
// its certificate pin, else through the coordination server).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "http/http.h"
#include "magicsock/conn.h"
#include "tlspin/tlspin.h"

namespace merivane::agent {

// The upgrade token of relay tunnels.
inline constexpr std::string_view kRelayUpgrade = "merivane-relay";

// Whether two relay texts name the same relay: equal texts, or both resolve
// as UDP addresses to the same address and port.
bool sameRelay(std::string_view a, std::string_view b);

// GETs url with "Connection: Upgrade", "Upgrade: protocol" and, when token is
// not empty, "Authorization: Bearer token", on a connection of its own with
// a 15-second limit for the answer's header. 101 gives the raw stream, which
// outlives ctx; any other status fails with "<status line>: <trimmed start
// of the body>". tls null: the process's shared TLS configuration.
base::Result<std::unique_ptr<http::Stream>> dialUpgrade(const base::Context& ctx, const std::string& url,
                                                        std::string_view protocol, const std::string& token,
                                                        tlspin::ContextPtr tls = nullptr);

// An upgraded stream as the socket layer's tunnel stream.
std::shared_ptr<magicsock::TunnelStream> tunnelStream(std::unique_ptr<http::Stream> s);

}  // namespace merivane::agent
