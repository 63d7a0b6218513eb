// NAT classification from the public addresses that STUN servers and relays
// report for one socket in one round. Pure functions.
#pragma once

#include <chrono>
#include <span>
#include <string>

#include "proto/netaddr.h"

namespace merivane::magicsock {

// A verdict counts for this long after it was reached.
inline constexpr std::chrono::seconds kNATValid{60};

// A mapped address that says something about the internet side of the NAT:
// global unicast (not unspecified, loopback, multicast, link-local or the
// IPv4 broadcast address), not private (10/8, 172.16/12, 192.168/16,
// fc00::/7) and not in the carrier-grade NAT space 100.64.0.0/10.
bool publicMapped(const proto::IPAddr& ip);

// The verdict for the mapped addresses of one round: only public ones count
// (publicMapped); with fewer than two, or with differing IP addresses, there
// is no verdict (empty). Same IP and same port everywhere: "easy"; same IP
// and any port differing: "hard" (the NAT gives each destination its own
// port).
std::string classifyNAT(std::span<const proto::IPPort> mapped);

}  // namespace merivane::magicsock
