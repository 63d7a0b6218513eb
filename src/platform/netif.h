// Network interfaces as the routing code needs them: their addresses, the
// interface of the default route, binding a socket to an interface, and
// one ICMP echo sent from this machine.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace merivane::platform {

struct InterfaceAddr {
  std::string name;
  int index = 0;
  bool up = false;
  bool loopback = false;
  std::string cidr;  // the address with its prefix length, "192.168.1.20/24"
};

// Every address of every interface (IPv4 and IPv6).
base::Result<std::vector<InterfaceAddr>> interfaceAddrs();

// The addresses (as text, IPv4 and IPv6) that the system's resolver gives
// for a host name, waiting at most `limit`. A lookup that takes longer is
// left to finish on its own thread and fails with "looking up NAME: timed out".
base::Result<std::vector<std::string>> lookupHost(const std::string& name, std::chrono::milliseconds limit);

struct DefaultInterface {
  int index = 0;
  std::string name;
};

// The interface that is up, is not loopback and not the adapter named
// exclude (any letter case), and has an IPv4 default gateway with the
// lowest metric (the first on a tie). Error "no network adapter with a
// default gateway" when there is none.
base::Result<DefaultInterface> defaultInterface(const std::string& exclude);

// Binds socket fd to the interface (index and name; 0 and "" remove the
// binding), so that its traffic leaves there whatever the routes say.
base::Status bindSocketToInterface(int fd, int index, const std::string& name, bool ipv6);

// The local address (text) the system picks towards ip (IPv4 or IPv6 text)
// and port: a UDP socket is connected, nothing is sent.
base::Result<std::string> localAddrTowards(const std::string& ip, uint16_t port);

// Sends one ICMP echo request with payload to an IPv4 address (4 bytes) and
// waits up to timeout for the matching reply. Error "no reply" when none comes.
base::Status icmpEcho4(std::span<const uint8_t, 4> dst, std::span<const uint8_t> payload,
                       std::chrono::milliseconds timeout);

}  // namespace merivane::platform
