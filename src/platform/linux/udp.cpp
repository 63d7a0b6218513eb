/*
 * Runs a pair of UDP sockets, IPv4 and IPv6 on one port, behind wg::Bind: open() creates and binds
 * both and returns one receive function per socket, and send() picks the socket by the endpoint's
 * family. Sends go out in sendmmsg batches of up to 128, and when GSO is on, runs of equal-sized
 * datagrams are grouped into segmented messages. Receives use recvmmsg; when GRO is on, whole
 * coalesced buffers are kept in a per-function store and cut into datagrams over later calls. The
 * shared mutex is held shared while a socket is in use and exclusive while descriptors are closed,
 * and closing_ plus shutdown is how close wakes blocked receivers. Addresses are normalized so
 * that IPv4-mapped IPv6 sources compare and print as IPv4.
 */
#include "platform/linux/udp.h"

#include <arpa/inet.h>
#include <netinet/udp.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

#include "platform/linux/udp_offload.h"

namespace merivane::platform {
namespace {

// Buffer size requested for both directions, 4 MiB (4 << 20).
constexpr int kSocketBuffer = 4 << 20;
// Datagrams per sendmmsg or plain recvmmsg call; stack arrays are sized by it, so longer inputs
// are handled in slices of this size.
constexpr size_t kMaxBatch = 128;
// Coalesced buffers taken per receive call when the kernel coalesces.
constexpr size_t kGroMessages = 64;

void normalize(sockaddr_storage& sa) {
  if (sa.ss_family != AF_INET6) return;
  auto* s6 = reinterpret_cast<sockaddr_in6*>(&sa);
  if (!IN6_IS_ADDR_V4MAPPED(&s6->sin6_addr)) return;
  sockaddr_in s4{};
  s4.sin_family = AF_INET;
  s4.sin_port = s6->sin6_port;
  std::memcpy(&s4.sin_addr, s6->sin6_addr.s6_addr + 12, 4);
  // Zeroing first keeps leftover IPv6 bytes out of the storage, so later byte-wise use sees only
  // the IPv4 form.
  std::memset(&sa, 0, sizeof sa);
  std::memcpy(&sa, &s4, sizeof s4);
}

// Compares family, port and address only; any family other than AF_INET is read as IPv6, and scope
// id and flow info are not compared.
bool sameAddr(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    auto* x = reinterpret_cast<const sockaddr_in*>(&a);
    auto* y = reinterpret_cast<const sockaddr_in*>(&b);
    return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
  }
  auto* x = reinterpret_cast<const sockaddr_in6*>(&a);
  auto* y = reinterpret_cast<const sockaddr_in6*>(&b);
  return x->sin6_port == y->sin6_port && std::memcmp(&x->sin6_addr, &y->sin6_addr, 16) == 0;
}

// Creates one UDP socket bound to the wildcard address on port, or returns -1 with err set;
// failures of the option calls are ignored, and only socket and bind failures are reported.
int makeSocket(int family, uint16_t port, uint32_t mark, base::Error& err) {
  int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    err = base::sysError("socket", errno);
    return -1;
  }
  int one = 1;
  // IPv6-only so that the IPv4 socket and this one can bind the same port side by side.
  if (family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  int size = kSocketBuffer;
  // The forcing option can go past the system cap but needs privilege; when it fails, the capped
  // option is tried instead.
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) < 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) < 0)
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  // A mark of zero means none is set.
  if (mark) setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
  sockaddr_storage sa{};
  socklen_t len;
  if (family == AF_INET) {
    auto* s = reinterpret_cast<sockaddr_in*>(&sa);
    s->sin_family = AF_INET;
    s->sin_port = htons(port);
    len = sizeof *s;
  } else {
    auto* s = reinterpret_cast<sockaddr_in6*>(&sa);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(port);
    len = sizeof *s;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), len) < 0) {
    err = base::sysError(fmt::format("listen on UDP port {}", port), errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

// The port the kernel actually bound, which differs from the requested one when 0 was asked for.
uint16_t localPort(int fd) {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return sa.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&sa)->sin_port)
                                 : ntohs(reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port);
}

// One datagram per message.
base::Status sendPlain(int fd, const UdpEndpoint& u, std::span<const std::span<const uint8_t>> bufs) {
  // Counts datagrams already handed to the kernel.
  size_t at = 0;
  while (at < bufs.size()) {
    size_t n = std::min(bufs.size() - at, kMaxBatch);
    mmsghdr msgs[kMaxBatch];
    iovec iov[kMaxBatch];
    for (size_t i = 0; i < n; ++i) {
      iov[i] = {const_cast<uint8_t*>(bufs[at + i].data()), bufs[at + i].size()};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      // Every message shares the endpoint's address, and len() gives the size that matches its
      // family.
      msgs[i].msg_hdr.msg_name = const_cast<sockaddr_storage*>(&u.addr());
      msgs[i].msg_hdr.msg_namelen = u.len();
    }
    int r = sendmmsg(fd, msgs, unsigned(n), 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::sysError("send to " + u.dstToString(), errno));
    }
    // When sendmmsg reports nothing sent, one datagram is stepped over so the loop cannot spin on
    // it.
    at += size_t(r == 0 ? 1 : r);
  }
  return {};
}

// Per receive function: the last source seen, so that a steady stream from
// one peer reuses one endpoint object.
struct EndpointCache {
  // The last source address seen and the endpoint built for it.
  sockaddr_storage sa{};
  wg::EndpointPtr ep;
  // Normalizes from in place, then returns the cached endpoint if it matches and otherwise builds
  // and caches a new one; three datagrams from one peer share one object, and one from a second
  // peer replaces the cache.
  wg::EndpointPtr endpoint(sockaddr_storage& from) {
    normalize(from);
    if (!ep || !sameAddr(sa, from)) {
      sa = from;
      ep = std::make_shared<UdpEndpoint>(from);
    }
    return ep;
  }
};

// What one receive call took from a socket that coalesces: whole buffers,
// handed out one datagram at a time, possibly over several calls.
struct Coalesced {
  std::mutex mu;  // one caller at a time
  // 64 buffers of kMaxReceive bytes, about 4 MiB, allocated once per receive function; buffer i
  // starts at i * kMaxReceive.
  std::unique_ptr<uint8_t[]> store{new uint8_t[kGroMessages * udpoffload::kMaxReceive]};
  size_t lens[kGroMessages] = {};
  size_t segment[kGroMessages] = {};  // 0: one datagram
  // False for an entry with neither bytes nor a source address; take skips it.
  bool valid[kGroMessages] = {};
  sockaddr_storage from[kGroMessages];
  // Endpoint per held buffer, set by the receive function after each fill and released by take
  // once the buffer is used up.
  wg::EndpointPtr eps[kGroMessages];
  size_t count = 0;   // buffers held
  size_t next = 0;    // the buffer handed out now
  size_t offset = 0;  // where its next datagram starts

  uint8_t* buffer(size_t i) { return store.get() + i * udpoffload::kMaxReceive; }

  // Fills the buffers from the socket (blocking for the first); count of
  // buffers or -1 with errno.
  int receive(int fd) {
    mmsghdr msgs[kGroMessages];
    iovec iov[kGroMessages];
    // Room for one int of control data per message, enough for the UDP_GRO segment size.
    alignas(cmsghdr) uint8_t ctl[kGroMessages][CMSG_SPACE(sizeof(int))];
    for (size_t i = 0; i < kGroMessages; ++i) {
      iov[i] = {buffer(i), udpoffload::kMaxReceive};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof from[i];
      msgs[i].msg_hdr.msg_control = ctl[i];
      msgs[i].msg_hdr.msg_controllen = sizeof ctl[i];
    }
    // MSG_WAITFORONE blocks until at least one message arrives, then takes whatever else is
    // already queued without waiting.
    int r = recvmmsg(fd, msgs, unsigned(kGroMessages), MSG_WAITFORONE, nullptr);
    if (r < 0) return r;
    count = size_t(r);
    // A new fill discards any earlier position; callers only receive once next has reached count.
    next = offset = 0;
    for (size_t i = 0; i < count; ++i) {
      lens[i] = msgs[i].msg_len;
      valid[i] = !(msgs[i].msg_len == 0 && msgs[i].msg_hdr.msg_namelen == 0);
      segment[i] = 0;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msgs[i].msg_hdr); c; c = CMSG_NXTHDR(&msgs[i].msg_hdr, c)) {
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
          int v = 0;
          std::memcpy(&v, CMSG_DATA(c), sizeof v);
          // A non-positive value is treated as not coalesced.
          segment[i] = v > 0 ? size_t(v) : 0;
        }
      }
    }
    return r;
  }

  // Copies out the next datagrams, as many as bufs hold; their count.
  size_t take(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
              std::span<wg::EndpointPtr> eps) {
    size_t got = 0;
    // Stops when the caller's buffers are full or every held buffer is used; a partly used buffer
    // resumes at offset on the next call.
    while (got < bufs.size() && next < count) {
      if (!valid[next]) {
        ++next;
        continue;
      }
      size_t len = lens[next];
      // Example: len 3204 with segment 1452 gives pieces at offsets 0, 1452 and 2904 of 1452, 1452
      // and 300 bytes; with no segment size the whole buffer is one piece.
      size_t seg = segment[next] ? segment[next] : len;
      size_t piece = std::min(seg, len - offset);
      // A piece larger than the caller's buffer is cut to fit, but offset still advances by the
      // whole piece, so the rest of it is dropped.
      size_t copy = std::min(piece, bufs[got].size());
      std::memcpy(bufs[got].data(), buffer(next) + offset, copy);
      sizes[got] = copy;
      eps[got] = this->eps[next];
      ++got;
      offset += piece;
      // The buffer is finished: its endpoint reference is dropped and the next buffer is used.
      if (offset >= len) {
        this->eps[next].reset();
        ++next;
        offset = 0;
      }
    }
    return got;
  }
};

// Reading UDP_SEGMENT succeeds only where the kernel supports segmented sends.
bool hasGso(int fd) {
  int v = 0;
  socklen_t len = sizeof v;
  return getsockopt(fd, SOL_UDP, UDP_SEGMENT, &v, &len) == 0;
}

bool enableGro(int fd) {
  int one = 1;
  return setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one) == 0;
}

}  // namespace

// The offload default is read from the environment at construction; setOffload can change it
// before open.
UdpBind::UdpBind() : offload_(udpoffload::enabledByEnvironment()) {}

// Keeps the normalized address and builds the text once: a.b.c.d:port for IPv4, [addr]:port for
// IPv6.
UdpEndpoint::UdpEndpoint(const sockaddr_storage& sa) : sa_(sa) {
  normalize(sa_);
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa_.ss_family == AF_INET) {
    auto* s = reinterpret_cast<const sockaddr_in*>(&sa_);
    inet_ntop(AF_INET, &s->sin_addr, buf, sizeof buf);
    text_ = fmt::format("{}:{}", buf, ntohs(s->sin_port));
  } else {
    auto* s = reinterpret_cast<const sockaddr_in6*>(&sa_);
    inet_ntop(AF_INET6, &s->sin6_addr, buf, sizeof buf);
    text_ = fmt::format("[{}]:{}", buf, ntohs(s->sin6_port));
  }
}

// Address bytes in network order (4 or 16 of them), followed by the port with its low byte first.
std::vector<uint8_t> UdpEndpoint::dstToBytes() const {
  std::vector<uint8_t> out;
  uint16_t port;
  if (sa_.ss_family == AF_INET) {
    auto* s = reinterpret_cast<const sockaddr_in*>(&sa_);
    auto* p = reinterpret_cast<const uint8_t*>(&s->sin_addr);
    out.assign(p, p + 4);
    port = ntohs(s->sin_port);
  } else {
    auto* s = reinterpret_cast<const sockaddr_in6*>(&sa_);
    out.assign(s->sin6_addr.s6_addr, s->sin6_addr.s6_addr + 16);
    port = ntohs(s->sin6_port);
  }
  out.push_back(uint8_t(port));
  out.push_back(uint8_t(port >> 8));
  return out;
}

std::string UdpEndpoint::dstIP() const {
  auto colon = text_.rfind(':');
  std::string ip = text_.substr(0, colon);
  if (!ip.empty() && ip.front() == '[') ip = ip.substr(1, ip.size() - 2);
  return ip;
}

// Only another UdpEndpoint with the same family, address and port matches.
bool UdpEndpoint::sameAs(const wg::Endpoint& other) const {
  if (this == &other) return true;
  auto* o = dynamic_cast<const UdpEndpoint*>(&other);
  return o && sameAddr(sa_, o->sa_);
}

// Splits at the last colon so that IPv6 colons stay in the host. The port must be all digits and
// fit in 16 bits, so 99999 fails. A bracketed host is parsed as IPv6 and normalized; any other
// host must be dotted IPv4, so host names fail.
base::Result<sockaddr_storage> parseUdpAddress(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return base::failf("address {}: missing port in address", text);
  std::string_view host = text.substr(0, colon), portText = text.substr(colon + 1);
  uint16_t port = 0;
  auto [p, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty() || ec != std::errc() || p != portText.data() + portText.size())
    return base::failf("address {}: invalid port", text);
  sockaddr_storage sa{};
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    std::string h(host.substr(1, host.size() - 2));
    auto* s = reinterpret_cast<sockaddr_in6*>(&sa);
    if (inet_pton(AF_INET6, h.c_str(), &s->sin6_addr) != 1) return base::failf("address {}: invalid IPv6 address", text);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(port);
    normalize(sa);
    return sa;
  }
  std::string h(host);
  auto* s = reinterpret_cast<sockaddr_in*>(&sa);
  if (inet_pton(AF_INET, h.c_str(), &s->sin_addr) != 1) return base::failf("address {}: invalid IP address", text);
  s->sin_family = AF_INET;
  s->sin_port = htons(port);
  return sa;
}

base::Result<wg::OpenResult> UdpBind::open(uint16_t port) {
  std::unique_lock l(mu_);
  // Refused while either socket from an earlier open is still held.
  if (fd4_ >= 0 || fd6_ >= 0) return base::fail(wg::errBindOpen());
  base::Error err;
  int fd4 = -1, fd6 = -1;
  // With port 0, the IPv4 socket gets a kernel-chosen port and IPv6 tries to bind it too; if IPv6
  // finds it in use, the IPv4 socket is dropped and up to ten attempts are made. A fixed port, or
  // any other IPv6 error, keeps the IPv4 socket and goes on without IPv6.
  for (int attempt = 0; attempt < 10; ++attempt) {
    fd4 = makeSocket(AF_INET, port, mark_, err);
    if (fd4 < 0) return base::fail(err);
    uint16_t actual = localPort(fd4);
    base::Error err6;
    fd6 = makeSocket(AF_INET6, actual, mark_, err6);
    if (fd6 >= 0 || port != 0 || err6.sysErrno() != EADDRINUSE) break;
    ::close(fd4);  // the random port is taken for IPv6: try another
    fd4 = -1;
  }
  if (fd4 < 0) return base::fail(err);
  fd4_ = fd4;
  fd6_ = fd6;  // may be -1 without IPv6
  closing_ = false;
  // One flag serves both sockets, so segmented sends are used only if every open socket supports
  // them; coalescing is decided per socket.
  gso_ = offload_ && hasGso(fd4_) && (fd6_ < 0 || hasGso(fd6_));
  gro4_ = offload_ && enableGro(fd4_);
  gro6_ = offload_ && fd6_ >= 0 && enableGro(fd6_);
  wg::OpenResult r;
  r.port = localPort(fd4);
  // Receivers are ordered IPv4 first, then IPv6 when it is present.
  r.receivers.push_back(receiver(fd4_, gro4_));
  if (fd6_ >= 0) r.receivers.push_back(receiver(fd6_, gro6_));
  return r;
}

// Builds the receive function for one socket. Each function has its own endpoint cache; with
// coalescing it also gets its own store, whose lock admits one caller at a time.
wg::ReceiveFunc UdpBind::receiver(int fd, bool gro) {
  auto cache = std::make_shared<EndpointCache>();
  if (gro) {
    auto ring = std::make_shared<Coalesced>();
    return [this, fd, cache, ring](std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                   std::span<wg::EndpointPtr> eps) -> base::Result<size_t> {
      // The shared lock keeps close from closing the descriptor while this call is using it.
      std::shared_lock l(mu_);
      std::lock_guard rl(ring->mu);
      for (;;) {
        if (closing_) return base::fail(wg::errClosed());
        // Held datagrams are handed out before the socket is read again; when only skipped entries
        // remain, take returns 0 and the loop reads the socket again.
        if (ring->next < ring->count) {
          size_t got = ring->take(bufs, sizes, eps);
          if (got > 0) return got;
          continue;
        }
        int r = ring->receive(fd);
        if (r < 0) {
          if (errno == EINTR) continue;
          if (closing_) return base::fail(wg::errClosed());
          return base::fail(base::sysError("receive", errno));
        }
        // closing_ is checked after the wakeup so that whatever the shutdown produced is reported
        // as closed instead of being handed out.
        if (closing_) return base::fail(wg::errClosed());
        uint64_t coalesced = 0;
        for (size_t i = 0; i < ring->count; ++i) {
          if (!ring->valid[i]) continue;
          // Endpoints are resolved once per buffer, so every datagram cut from a buffer shares one
          // endpoint.
          ring->eps[i] = cache->endpoint(ring->from[i]);
          size_t k = udpoffload::segments(ring->lens[i], ring->segment[i]);
          // Only buffers holding more than one datagram are counted; 3204 bytes in 1452-byte
          // segments adds 3.
          if (k > 1) coalesced += k;
        }
        if (coalesced) coalescedReceived_.fetch_add(coalesced, std::memory_order_relaxed);
      }
    };
  }
  return [this, fd, cache](std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                           std::span<wg::EndpointPtr> eps) -> base::Result<size_t> {
    std::shared_lock l(mu_);
    // At most 128 per call, however many buffers the caller gives.
    size_t n = std::min(bufs.size(), kMaxBatch);
    mmsghdr msgs[kMaxBatch];
    iovec iov[kMaxBatch];
    sockaddr_storage from[kMaxBatch];
    for (size_t i = 0; i < n; ++i) {
      iov[i] = {bufs[i].data(), bufs[i].size()};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof from[i];
    }
    for (;;) {
      if (closing_) return base::fail(wg::errClosed());
      int r = recvmmsg(fd, msgs, unsigned(n), MSG_WAITFORONE, nullptr);
      if (r < 0) {
        if (errno == EINTR) continue;
        if (closing_) return base::fail(wg::errClosed());
        return base::fail(base::sysError("receive", errno));
      }
      if (closing_) return base::fail(wg::errClosed());
      size_t got = 0;
      for (int i = 0; i < r; ++i) {
        // Entries with no bytes and no source are skipped, and the kept ones move down so results
        // are contiguous: if entry 1 is skipped, entry 2 lands in bufs[1].
        if (msgs[i].msg_len == 0 && msgs[i].msg_hdr.msg_namelen == 0) continue;
        if (got != size_t(i)) std::memmove(bufs[got].data(), bufs[i].data(), msgs[i].msg_len);
        sizes[got] = msgs[i].msg_len;
        eps[got] = cache->endpoint(from[i]);
        ++got;
      }
      // A pass that held only skipped entries reads the socket again instead of returning 0.
      if (got > 0) return got;
    }
  };
}

// Sets closing_ first so every receive and send loop sees it, then shuts the sockets down under
// the shared lock to wake receives blocked in recvmmsg; the exclusive lock then waits for them to
// release the mutex before the descriptors are closed.
base::Status UdpBind::close() {
  closing_ = true;
  {
    std::shared_lock l(mu_);
    if (fd4_ >= 0) shutdown(fd4_, SHUT_RDWR);
    if (fd6_ >= 0) shutdown(fd6_, SHUT_RDWR);
  }
  std::unique_lock l(mu_);
  if (fd4_ >= 0) ::close(fd4_);
  if (fd6_ >= 0) ::close(fd6_);
  fd4_ = fd6_ = -1;
  return {};
}

// Kept for sockets made by a later open and applied to the open ones; stops at the first failure.
base::Status UdpBind::setMark(uint32_t mark) {
  std::shared_lock l(mu_);
  mark_ = mark;
  for (int fd : {fd4_, fd6_}) {
    if (fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) < 0)
      return base::fail(base::sysError("set fwmark", errno));
  }
  return {};
}

// Only UdpEndpoint is accepted. IPv6 destinations use the IPv6 socket, and when it is absent the
// closed error is returned.
base::Status UdpBind::send(std::span<const std::span<const uint8_t>> bufs, const wg::Endpoint& ep) {
  auto* u = dynamic_cast<const UdpEndpoint*>(&ep);
  if (!u) return base::fail(wg::errWrongEndpoint());
  std::shared_lock l(mu_);
  if (closing_) return base::fail(wg::errClosed());
  int fd = u->addr().ss_family == AF_INET ? fd4_ : fd6_;
  if (fd < 0) return base::fail(wg::errClosed());
  // A single datagram always goes out plainly.
  if (bufs.size() > 1 && gso_.load(std::memory_order_relaxed)) return sendSegmented(fd, *u, bufs);
  return sendPlain(fd, *u, bufs);
}

// Groups each slice of up to 128 datagrams; sizes 1452, 1452, 300, 1452 become one 3-datagram
// message with segment 1452 and one lone datagram. A group's message points at its consecutive
// iovecs, and only groups of two or more carry a UDP_SEGMENT control message.
base::Status UdpBind::sendSegmented(int fd, const UdpEndpoint& u,
                                    std::span<const std::span<const uint8_t>> bufs) {
  using udpoffload::Group;
  size_t at = 0;
  while (at < bufs.size()) {
    size_t n = std::min(bufs.size() - at, kMaxBatch);
    size_t sizes[kMaxBatch];
    Group groups[kMaxBatch];
    for (size_t i = 0; i < n; ++i) sizes[i] = bufs[at + i].size();
    size_t ng = udpoffload::group(std::span(sizes, n), groups);
    mmsghdr msgs[kMaxBatch];
    iovec iov[kMaxBatch];
    alignas(cmsghdr) uint8_t ctl[kMaxBatch][CMSG_SPACE(sizeof(uint16_t))];
    for (size_t i = 0; i < n; ++i) iov[i] = {const_cast<uint8_t*>(bufs[at + i].data()), sizes[i]};
    for (size_t g = 0; g < ng; ++g) {
      msgs[g] = {};
      auto& h = msgs[g].msg_hdr;
      h.msg_iov = &iov[groups[g].first];
      h.msg_iovlen = groups[g].count;
      h.msg_name = const_cast<sockaddr_storage*>(&u.addr());
      h.msg_namelen = u.len();
      if (groups[g].count > 1) {
        h.msg_control = ctl[g];
        h.msg_controllen = sizeof ctl[g];
        cmsghdr* c = CMSG_FIRSTHDR(&h);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        uint16_t seg = uint16_t(groups[g].segment);
        std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
      }
    }
    size_t g = 0;
    while (g < ng) {
      // sendmmsg may take fewer messages than offered; the remaining ones are offered again
      // starting at g.
      int r = sendmmsg(fd, msgs + g, unsigned(ng - g), 0);
      if (r > 0) {
        for (size_t k = g; k < g + size_t(r); ++k)
          if (groups[k].count > 1) segmentedSent_.fetch_add(groups[k].count, std::memory_order_relaxed);
        g += size_t(r);
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      int err = r < 0 ? errno : 0;
      if (groups[g].count > 1 && (err == EIO || err == EINVAL)) {
        // EIO: the device cannot offload the checksum, so segmenting will
        // never work here; EINVAL: this group does not fit the path (a
        // datagram larger than the route's MTU). Either way the group goes
        // out one datagram at a time.
        if (err == EIO) gso_.store(false, std::memory_order_relaxed);
        auto st = sendPlain(fd, u, bufs.subspan(at + groups[g].first, groups[g].count));
        if (!st) return st;
        ++g;
        continue;
      }
      // Nothing was sent and there was no error, so the group is stepped over.
      if (r == 0) {
        ++g;
        continue;
      }
      return base::fail(base::sysError("send to " + u.dstToString(), err));
    }
    at += n;
  }
  return {};
}

base::Result<wg::EndpointPtr> UdpBind::parseEndpoint(std::string_view text) {
  auto sa = parseUdpAddress(text);
  if (!sa) return base::fail(sa.error());
  return std::make_shared<UdpEndpoint>(*sa);
}

}  // namespace merivane::platform
