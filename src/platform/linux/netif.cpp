/*
 * Linux helpers for network questions and probes: resolving a name with a time limit, listing
 * interface addresses in CIDR form, and picking the IPv4 default-route interface from
 * /proc/net/route. They also pin a socket to a device, find the local address the kernel would use
 * towards a peer, and send one ICMP echo and wait for its reply. Each function opens and releases
 * its own descriptors or kernel lists, closing sockets through the small Fd guard, and reports
 * failures as base results carrying errno text. The functions share no state; icmpEcho4 keeps a
 * per-thread random generator.
 */
#include "platform/netif.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <random>
#include <sstream>
#include <thread>

#include <fmt/format.h>

namespace merivane::platform {

namespace {

int maskBits(const sockaddr* mask) {
  if (!mask) return 0;
  const uint8_t* p = nullptr;
  size_t n = 0;
  if (mask->sa_family == AF_INET) {
    p = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else if (mask->sa_family == AF_INET6) {
    p = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  }
  int bits = 0;
  for (size_t i = 0; i < n; ++i) bits += __builtin_popcount(p[i]);
  return bits;
}

// Closes the descriptor when it leaves scope, so every early return below releases its socket. A
// negative value means there is nothing to close.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// This is the Internet checksum: big-endian 16-bit words are summed, an odd last byte is padded
// with a zero low byte, carries are folded back and the sum is complemented. For bytes 08 00 00 00
// 12 34 00 01 the words add to 0x1A35, and the result is 0xE5CA. The checksum field must be zero
// when this is computed.
uint16_t checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (n & 1) sum += static_cast<uint32_t>(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

}  // namespace

// Resolves name to its distinct IPv4 and IPv6 addresses, in the order getaddrinfo returns them.
// The task is held through a shared_ptr copied into the detached thread, so it stays alive after
// this call has returned on timeout.
base::Result<std::vector<std::string>> lookupHost(const std::string& name, std::chrono::milliseconds limit) {
  // getaddrinfo cannot be cancelled: it runs on its own thread, which owns
  // what it needs, and a late answer is dropped.
  auto task = std::make_shared<std::packaged_task<base::Result<std::vector<std::string>>()>>([name]() {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(name.c_str(), nullptr, &hints, &res);
    if (rc != 0) return base::Result<std::vector<std::string>>(
        base::failf("looking up {}: {}", name, gai_strerror(rc)));
    std::vector<std::string> out;
    for (addrinfo* i = res; i; i = i->ai_next) {
      char buf[INET6_ADDRSTRLEN] = {};
      const void* a = nullptr;
      if (i->ai_family == AF_INET) a = &reinterpret_cast<const sockaddr_in*>(i->ai_addr)->sin_addr;
      if (i->ai_family == AF_INET6) a = &reinterpret_cast<const sockaddr_in6*>(i->ai_addr)->sin6_addr;
      if (a && inet_ntop(i->ai_family, a, buf, sizeof buf)) {
        std::string t = buf;
        // The same address text can appear in several entries, so each one is added only the first
        // time it is seen.
        if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(std::move(t));
      }
    }
    freeaddrinfo(res);
    return base::Result<std::vector<std::string>>(std::move(out));
  });
  auto answer = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  // On timeout the lookup keeps running on its thread. A ready future is read with get, which
  // yields the lookup's own success or failure.
  if (answer.wait_for(limit) != std::future_status::ready) return base::failf("looking up {}: timed out", name);
  return answer.get();
}

base::Result<std::vector<InterfaceAddr>> interfaceAddrs() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return base::fail(base::sysError("getifaddrs", errno));
  std::vector<InterfaceAddr> out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || (a->ifa_addr->sa_family != AF_INET && a->ifa_addr->sa_family != AF_INET6)) continue;
    char text[INET6_ADDRSTRLEN] = {};
    const void* src = a->ifa_addr->sa_family == AF_INET
                          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr)
                          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr);
    if (!::inet_ntop(a->ifa_addr->sa_family, src, text, sizeof text)) continue;
    InterfaceAddr ia;
    ia.name = a->ifa_name;
    // if_nametoindex returns 0 when the name is no longer known, and that 0 is stored as it is.
    ia.index = static_cast<int>(::if_nametoindex(a->ifa_name));
    ia.up = (a->ifa_flags & IFF_UP) != 0;
    ia.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
    ia.cidr = std::string(text) + "/" + std::to_string(maskBits(a->ifa_netmask));
    out.push_back(std::move(ia));
  }
  ::freeifaddrs(list);
  return out;
}

// Among IPv4 default routes that have a gateway, picks the one with the lowest metric, skipping lo
// and the interface named by exclude (compared without regard to case). With routes of metric 100
// and then 50, the second wins; on equal metrics the earlier line is kept. An unreadable file
// reads as no routes, and finding no match is an error.
base::Result<DefaultInterface> defaultInterface(const std::string& exclude) {
  // The kernel's IPv4 routing table: Iface Destination Gateway Flags RefCnt
  // Use Metric Mask ...; a default route has destination and mask 0.
  std::ifstream f("/proc/net/route");
  std::string line;
  std::getline(f, line);  // the header
  DefaultInterface best;
  // -1 marks that no route has been chosen yet, and it doubles as the failure test at the end.
  long bestMetric = -1;
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string iface, dst, gw, flags, refcnt, use, metric, mask;
    if (!(in >> iface >> dst >> gw >> flags >> refcnt >> use >> metric >> mask)) continue;
    // Destination, mask and gateway are compared as the hex text the kernel prints; a route with
    // gateway 00000000 is not taken.
    if (dst != "00000000" || mask != "00000000" || gw == "00000000") continue;
    std::string a = iface, b = exclude;
    std::transform(a.begin(), a.end(), a.begin(), ::tolower);
    std::transform(b.begin(), b.end(), b.begin(), ::tolower);
    if (!exclude.empty() && a == b) continue;
    if (iface == "lo") continue;
    long m = std::strtol(metric.c_str(), nullptr, 10);
    if (bestMetric >= 0 && m >= bestMetric) continue;
    int idx = static_cast<int>(::if_nametoindex(iface.c_str()));
    // An interface whose index cannot be found is passed over rather than returned with index 0.
    if (idx == 0) continue;
    best = {idx, iface};
    bestMetric = m;
  }
  if (bestMetric < 0) return base::fail("no network adapter with a default gateway");
  return best;
}

// Ties the socket to the device by name with SO_BINDTODEVICE. When name is empty, the error text
// says "no interface".
base::Status bindSocketToInterface(int fd, int index, const std::string& name, bool ipv6) {
  (void)index;
  (void)ipv6;
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name.c_str(), static_cast<socklen_t>(name.size())) != 0) {
    return base::fail(base::sysError(fmt::format("bind to {}", name.empty() ? "no interface" : name), errno));
  }
  return {};
}

// Asks the kernel which local address it would use to reach ip. Connecting a UDP socket sends no
// packet but chooses a route and source address, which getsockname then reports. ip must be a
// numeric IPv4 or IPv6 address; names are refused.
base::Result<std::string> localAddrTowards(const std::string& ip, uint16_t port) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET, ip.c_str(), &s4->sin_addr) == 1) {
    s4->sin_family = AF_INET;
    s4->sin_port = htons(port);
    len = sizeof *s4;
  } else if (::inet_pton(AF_INET6, ip.c_str(), &s6->sin6_addr) == 1) {
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(port);
    len = sizeof *s6;
  } else {
    return base::failf("bad address {}", ip);
  }
  // The socket family follows whichever parse succeeded, since ss_family overlays sin_family and
  // sin6_family.
  Fd s{::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  if (s.fd < 0) return base::fail(base::sysError("socket", errno));
  if (::connect(s.fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return base::fail(base::sysError("connect", errno));
  sockaddr_storage me{};
  socklen_t mlen = sizeof me;
  if (::getsockname(s.fd, reinterpret_cast<sockaddr*>(&me), &mlen) != 0) {
    return base::fail(base::sysError("getsockname", errno));
  }
  char text[INET6_ADDRSTRLEN] = {};
  const void* src = me.ss_family == AF_INET
                        ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&me)->sin_addr)
                        : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&me)->sin6_addr);
  if (!::inet_ntop(me.ss_family, src, text, sizeof text)) return base::fail(base::sysError("inet_ntop", errno));
  return std::string(text);
}

// Sends one ICMP echo request carrying payload to the IPv4 address dst and waits until timeout for
// the matching echo reply: type 0, from dst, with the same identifier and sequence. Other packets
// on the socket are read and ignored. A failure to send, or no reply in time, is an error.
base::Status icmpEcho4(std::span<const uint8_t, 4> dst, std::span<const uint8_t> payload,
                       std::chrono::milliseconds timeout) {
  // An unprivileged ICMP datagram socket when the system allows it (the
  // kernel then owns the identifier), else a raw one (root).
  bool raw = false;
  Fd s{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP)};
  if (s.fd < 0) {
    s.fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    raw = true;
  }
  if (s.fd < 0) return base::fail(base::sysError("icmp socket", errno));
  static thread_local std::mt19937 rng{std::random_device{}()};
  // A random identifier and sequence make it unlikely that a reply to another probe is taken for
  // this one.
  uint16_t id = static_cast<uint16_t>(rng()), seq = static_cast<uint16_t>(rng());
  std::vector<uint8_t> msg(8 + payload.size());
  // Type 8, code 0 is an echo request. The checksum bytes stay zero until the sum over the whole
  // message is written into them.
  msg[0] = 8;
  msg[4] = static_cast<uint8_t>(id >> 8);
  msg[5] = static_cast<uint8_t>(id);
  msg[6] = static_cast<uint8_t>(seq >> 8);
  msg[7] = static_cast<uint8_t>(seq);
  if (!payload.empty()) std::memcpy(msg.data() + 8, payload.data(), payload.size());
  uint16_t ck = checksum(msg.data(), msg.size());
  msg[2] = static_cast<uint8_t>(ck >> 8);
  msg[3] = static_cast<uint8_t>(ck);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  std::memcpy(&to.sin_addr, dst.data(), 4);
  if (::sendto(s.fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
    return base::fail(base::sysError("icmp send", errno));
  }
  if (!raw) {
    // The kernel replaced the identifier with the socket's port.
    sockaddr_in me{};
    socklen_t len = sizeof me;
    if (::getsockname(s.fd, reinterpret_cast<sockaddr*>(&me), &len) == 0) id = ntohs(me.sin_port);
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The extra room beyond the message leaves space for the IP header that a raw socket delivers in
  // front of the ICMP reply.
  std::vector<uint8_t> buf(msg.size() + 72);
  for (;;) {
    // The remaining time is recomputed on every pass, so ignored packets and interrupted polls do
    // not stretch the wait past the deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return base::fail("no reply");
    pollfd p{s.fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return base::fail("no reply");
    sockaddr_in from{};
    socklen_t flen = sizeof from;
    ssize_t n = ::recvfrom(s.fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &flen);
    if (n < 0) continue;
    const uint8_t* icmp = buf.data();
    size_t len = static_cast<size_t>(n);
    if (raw) {
      if (len < 20) continue;
      // A raw socket also receives the IPv4 header. Its length is the low nibble of the first byte
      // times four, so 0x45 means 20 bytes.
      size_t h = static_cast<size_t>(buf[0] & 0x0F) * 4;
      if (len < h) continue;
      icmp += h;
      len -= h;
    }
    if (len < 8 || icmp[0] != 0 || std::memcmp(&from.sin_addr, dst.data(), 4) != 0) continue;
    uint16_t rid = static_cast<uint16_t>(icmp[4] << 8 | icmp[5]), rseq = static_cast<uint16_t>(icmp[6] << 8 | icmp[7]);
    if (rid != id || rseq != seq) continue;
    return {};
  }
}

}  // namespace merivane::platform
