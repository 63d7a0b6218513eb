// What the network map hands the magic socket about the infrastructure:
// the STUN server and the relays, as host:port texts resolved to IPv4.
#pragma once

#include <optional>
#include <string_view>

#include "proto/netaddr.h"

namespace merivane::magicsock {

// Resolves host:port as an IPv4 UDP address (an IPv4-mapped address is made
// plain); nothing when the text is empty, malformed or names no IPv4
// address.
std::optional<proto::IPPort> resolveUDP4(std::string_view hostPort);

}  // namespace merivane::magicsock
