/*
 * Judges, from one round's mapped addresses, whether the NAT keeps one public port for all
 * destinations.
 */
#include "magicsock/natclass.h"

#include <vector>

namespace merivane::magicsock {

bool publicMapped(const proto::IPAddr& raw) {
  proto::IPAddr ip = raw.unmap();
  if (!ip.isValid() || ip.isUnspecified() || ip.isLoopback() || ip.isMulticast() || ip.isLinkLocalUnicast() ||
      ip.isPrivate()) {
    return false;
  }
  if (ip.is4()) {
    auto b = ip.as4();
    if (b == std::array<uint8_t, 4>{255, 255, 255, 255}) return false;
    if (b[0] == 100 && (b[1] & 0xc0) == 64) return false;  // 100.64.0.0/10
  }
  return true;
}

std::string classifyNAT(std::span<const proto::IPPort> mapped) {
  std::vector<proto::IPPort> pub;
  for (const auto& m : mapped) {
    if (m.isValid() && publicMapped(m.addr())) pub.emplace_back(m.addr().unmap(), m.port());
  }
  if (pub.size() < 2) return {};
  bool samePort = true;
  for (const auto& m : pub) {
    // Two public IPs that disagree give no verdict, even when the ports match.
    if (m.addr() != pub.front().addr()) return {};
    if (m.port() != pub.front().port()) samePort = false;
  }
  return samePort ? "easy" : "hard";
}

}  // namespace merivane::magicsock
