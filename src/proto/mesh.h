// Mesh addressing: the IPv6 mesh prefix and addresses derived from the
// network name and the IPv4 mesh address, and the name-service address.
#pragma once

#include <optional>
#include <string_view>
#include <utility>

#include "proto/netaddr.h"

namespace merivane::proto {

// The network's IPv6 mesh prefix, a unique local /64: 0xFD, five bytes of
// SHA-256("merivane-ula-v1" 0x00 network), subnet zero. None for an empty
// network name.
std::optional<IPPrefix> meshPrefix6(std::string_view network);

// The IPv6 mesh address of a device: the prefix, four zero bytes and the
// four bytes of its IPv4 mesh address. None without a prefix or when ip4 is
// not plain IPv4.
std::optional<IPAddr> meshAddr6(std::string_view network, const IPAddr& ip4);

// The IPv4 mesh address inside an IPv6 mesh address, and true; or the
// address unchanged and false when it is not a true IPv6 address inside the
// prefix with zero bytes 8 to 11.
std::pair<IPAddr, bool> meshAddr4(const std::optional<IPPrefix>& prefix6, const IPAddr& ip);

// The name-service address of an IPv4 mesh prefix: 100.100.100.100 when the
// prefix holds it, else the prefix's highest address minus one. The zero
// (invalid) address for a prefix that is not IPv4.
IPAddr resolverAddr(const IPPrefix& prefix4);

}  // namespace merivane::proto
