/*
 * Collects the machine's IPv4 interface addresses, from the platform interface list on Windows or
 * from getifaddrs elsewhere. It also turns them, together with the STUN-mapped and peer-reflexive
 * addresses, into the published endpoint list. The two steps are independent: a caller reads the
 * interfaces first, then passes them to endpointList with the socket's port and the prefixes to
 * skip.
 */
#include "magicsock/endpoints.h"

#if defined(_WIN32)
#include "platform/netif.h"
#else
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#endif

#include <algorithm>
#include <cerrno>
#include <set>

namespace merivane::magicsock {

#if defined(_WIN32)
base::Result<std::vector<proto::IPAddr>> interfaceIPv4Addrs() {
  auto list = platform::interfaceAddrs();
  if (!list) return base::wrapErr("interface addresses", list.error());
  std::vector<proto::IPAddr> out;
  for (const auto& a : *list) {
    // The CIDR text is cut at '/'; when there is none, find gives npos and the whole text is
    // parsed. Unparsable and non-IPv4 entries are dropped.
    auto ip = proto::parseIPAddr(a.cidr.substr(0, a.cidr.find('/')));
    if (ip && ip->is4()) out.push_back(*ip);
  }
  return out;
}
#else
base::Result<std::vector<proto::IPAddr>> interfaceIPv4Addrs() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    return base::fail(base::sysError("interface addresses", errno));
  }
  std::vector<proto::IPAddr> out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    // s_addr holds the address in network order; ntohl makes it the host-order value that from4
    // takes.
    out.push_back(proto::IPAddr::from4(ntohl(sin->sin_addr.s_addr)));
  }
  freeifaddrs(list);
  return out;
}
#endif

std::vector<std::string> endpointList(const proto::IPPort& mapped, std::span<const proto::IPPort> reflexive,
                                      std::span<const proto::IPAddr> interfaces, uint16_t localPort,
                                      std::span<const proto::IPPrefix> skip) {
  std::set<std::string> set;  // byte order of the texts
  auto addAddr = [&](const proto::IPPort& ap) {
    proto::IPAddr a = ap.addr().unmap();
    if (a.is4()) set.insert(proto::IPPort(a, ap.port()).string());
  };
  if (mapped.isValid()) addAddr(mapped);
  for (const auto& r : reflexive) {
    if (r.isValid()) addAddr(r);
  }
  for (const auto& raw : interfaces) {
    proto::IPAddr a = raw.unmap();
    if (!a.is4() || a.isUnspecified() || a.isLinkLocalUnicast()) continue;
    // Skip prefixes apply only to interface addresses; mapped and reflexive addresses are listed
    // whatever range they are in.
    if (std::any_of(skip.begin(), skip.end(), [&](const proto::IPPrefix& p) { return p.contains(a); })) continue;
    set.insert(proto::IPPort(a, localPort).string());
  }
  return {set.begin(), set.end()};
}

}  // namespace merivane::magicsock
