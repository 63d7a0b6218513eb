// The endpoint list a device publishes: its public address, the addresses
// peers reported seeing it at, and its own interface addresses with the
// socket's port. The list is built by a pure function; reading the
// machine's interface addresses is a separate, small one.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "proto/netaddr.h"

namespace merivane::magicsock {

// Peer-reflexive addresses are listed for this long after a peer last
// reported one.
inline constexpr std::chrono::seconds kPeerReflexiveLife{120};

// The IPv4 addresses of the machine's interfaces (IPv6 ones are left out:
// the magic socket is IPv4 only).
base::Result<std::vector<proto::IPAddr>> interfaceIPv4Addrs();

// The endpoint list as sorted, distinct IP:port texts:
//  - mapped (the public address from STUN), if valid;
//  - every peer-reflexive address in reflexive;
//  - every interface address with localPort, except 0.0.0.0, link-local
//    addresses (169.254.0.0/16) and addresses inside a skip prefix.
// IPv6 addresses never appear (the socket cannot use them); loopback
// addresses are not excluded.
std::vector<std::string> endpointList(const proto::IPPort& mapped, std::span<const proto::IPPort> reflexive,
                                      std::span<const proto::IPAddr> interfaces, uint16_t localPort,
                                      std::span<const proto::IPPrefix> skip);

}  // namespace merivane::magicsock
