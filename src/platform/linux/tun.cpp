/*
 * Wraps a Linux TUN device as a packet device. create opens it, optionally with virtio-net headers
 * and offloads, sets the MTU and starts a netlink thread that turns link changes into Up, Down and
 * MtuUpdate events. read and write move batches of packets at an offset in the caller's buffers.
 * With offload, one large received packet may be cut into segments across several reads, and
 * outgoing packets may be joined. close writes an eventfd that wakes blocked readers and the
 * watcher, which the destructor joins before closing descriptors.
 */
#include "platform/linux/tun.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/linux/tun_offload.h"

namespace merivane::platform {

namespace {

// Offload stays on unless MERIVANE_TUN_OFFLOAD is exactly 0, off, false or no; any other value,
// "OFF" included, keeps it on.
bool offloadByEnvironment() {
  const char* v = std::getenv("MERIVANE_TUN_OFFLOAD");
  if (!v) return true;
  std::string_view s(v);
  return !(s == "0" || s == "off" || s == "false" || s == "no");
}

// Opens the device; with offloads when asked and the kernel agrees. -1 and
// errno on failure.
int openTun(const std::string& name, bool offload, struct ifreq& ifr, bool& vnet, bool& opened) {
  // opened tells the caller whether /dev/net/tun itself could be opened, so the error can name the
  // right step.
  opened = false;
  int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  opened = true;
  ifr = {};
  // IFF_NO_PI drops the packet-information prefix. Reads and writes then carry bare IP packets, or
  // a virtio-net header followed by the packet when IFF_VNET_HDR is set.
  ifr.ifr_flags = short(IFF_TUN | IFF_NO_PI | (offload ? IFF_VNET_HDR : 0));
  // ifr was just zeroed and at most IFNAMSIZ-1 bytes are copied, so the name stays terminated.
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  vnet = false;
  if (offload) {
    int size = int(tunoffload::kHdrLen);
    if (ioctl(fd, TUNSETVNETHDRSZ, &size) < 0 ||
        ioctl(fd, TUNSETOFFLOAD, (unsigned long)(TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6)) < 0) {
      ::close(fd);
      // Any failure to set the header size or the offloads is reported as EOPNOTSUPP, and create
      // then retries without them.
      errno = EOPNOTSUPP;
      return -1;
    }
    vnet = true;
  }
  return fd;
}

}  // namespace

base::Result<std::shared_ptr<LinuxTun>> LinuxTun::create(const std::string& name, int mtu) {
  return create(name, mtu, offloadByEnvironment());
}

base::Result<std::shared_ptr<LinuxTun>> LinuxTun::create(const std::string& name, int mtu, bool offload) {
  // The name must leave room for the terminating zero in the kernel's fixed-size field.
  if (name.size() >= IFNAMSIZ) return base::failf("interface name {} is too long", name);
  struct ifreq ifr {};
  bool vnet = false, opened = false;
  int fd = offload ? openTun(name, true, ifr, vnet, opened) : -1;
  // Without offloads when the kernel (or an existing interface) refuses them.
  if (fd < 0) fd = openTun(name, false, ifr, vnet, opened);
  if (fd < 0) {
    if (!opened) return base::fail(base::sysError("open /dev/net/tun", errno));
    return base::fail(base::sysError("create TUN device " + name, errno));
  }
  std::shared_ptr<LinuxTun> t(new LinuxTun);
  t->fd_ = fd;
  t->vnet_ = vnet;
  // Only offload mode needs the side buffer. It holds a header plus the largest packet while a
  // large packet is cut into segments.
  if (vnet) t->readBuf_.resize(tunoffload::kHdrLen + tunoffload::kMaxPacket);
  // The kernel writes the device's actual name back into ifr, and that name is what the later MTU
  // and index lookups use.
  t->name_ = ifr.ifr_name;
  t->wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (mtu > 0) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct ifreq m {};
    std::strncpy(m.ifr_name, t->name_.c_str(), IFNAMSIZ - 1);
    m.ifr_mtu = mtu;
    int rc = s >= 0 ? ioctl(s, SIOCSIFMTU, &m) : -1;
    int e = errno;
    if (s >= 0) ::close(s);
    if (rc < 0) return base::fail(base::sysError("set MTU of " + t->name_, e));
  }
  // Up is queued right after creation. The watcher started below adds events only when the running
  // flag or the MTU changes.
  t->events_.tryPush(wg::TunEvent::Up);
  t->ifindex_ = if_nametoindex(t->name_.c_str());
  int nl = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = RTMGRP_LINK;
  // The watcher runs only if the netlink socket opens, the index is known and the bind to link
  // notifications succeeds; otherwise no link events follow the first Up. It gets a raw pointer,
  // which stays valid because the destructor joins the thread.
  if (nl >= 0 && t->ifindex_ != 0 && ::bind(nl, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    t->netlink_ = nl;
    t->watcher_ = std::thread([raw = t.get()] { raw->watchLink(); });
  } else if (nl >= 0) {
    ::close(nl);
  }
  return t;
}

// Reports changes of the interface: running or not, and its MTU.
void LinuxTun::watchLink() {
  bool running = false;  // a new TUN interface starts down
  int mtu = -1;
  // Starting from the current MTU means only an actual change pushes MtuUpdate.
  if (auto m = this->mtu(); m) mtu = *m;
  alignas(nlmsghdr) char buf[8192];
  while (!closed_) {
    struct pollfd p[2] = {{netlink_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A readable eventfd means close was called, so the watcher leaves without reading the socket.
    if (p[1].revents || closed_) return;
    ssize_t n = recv(netlink_, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) {
      // ENOBUFS means the kernel dropped notifications for this socket; listening simply goes on.
      if (errno == EINTR || errno == EAGAIN || errno == ENOBUFS) continue;
      return;
    }
    int len = int(n);
    // NLMSG_NEXT lowers len by each message it steps over, which is how NLMSG_OK knows when the
    // buffer runs out.
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, unsigned(len)); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_type != RTM_NEWLINK) continue;
      auto* info = static_cast<ifinfomsg*>(NLMSG_DATA(h));
      if (unsigned(info->ifi_index) != ifindex_) continue;
      bool nowRunning = (info->ifi_flags & IFF_RUNNING) != 0;
      if (nowRunning != running) {
        running = nowRunning;
        events_.tryPush(running ? wg::TunEvent::Up : wg::TunEvent::Down);
      }
      int attrLen = int(IFLA_PAYLOAD(h));
      for (auto* a = IFLA_RTA(info); RTA_OK(a, attrLen); a = RTA_NEXT(a, attrLen)) {
        if (a->rta_type != IFLA_MTU || RTA_PAYLOAD(a) < sizeof(uint32_t)) continue;
        uint32_t v;
        std::memcpy(&v, RTA_DATA(a), sizeof v);
        if (int(v) != mtu) {
          mtu = int(v);
          events_.tryPush(wg::TunEvent::MtuUpdate);
        }
      }
    }
  }
}

// close wakes the watcher, and the watcher is joined before its netlink and eventfd descriptors
// are closed.
LinuxTun::~LinuxTun() {
  (void)close();
  if (watcher_.joinable()) watcher_.join();
  if (netlink_ >= 0) ::close(netlink_);
  if (fd_ >= 0) ::close(fd_);
  if (wake_ >= 0) ::close(wake_);
}

// Fills up to min(bufs.size(), batchSize()) buffers at offset and returns how many were filled,
// with sizes[i] holding the length of packet i. It blocks in poll until at least one packet
// arrives or close is called. If an error comes partway through a batch, the packets already read
// are returned instead of the error.
base::Result<size_t> LinuxTun::read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                    size_t offset) {
  size_t limit = std::min(bufs.size(), batchSize());
  for (;;) {
    if (closed_) return base::fail(wg::errClosed());
    if (vnet_) {
      auto r = readOffload(bufs, sizes, offset, limit);
      if (!r || *r > 0) return r;
    } else {
      size_t n = 0;
      while (n < limit) {
        ssize_t r = ::read(fd_, bufs[n].data() + offset, bufs[n].size() - offset);
        if (r < 0) {
          if (errno == EINTR) continue;
          // EAGAIN ends the batch, because the non-blocking device has nothing more queued.
          if (errno == EAGAIN) break;
          if (n > 0) return n;
          return base::fail(base::sysError("read " + name_, errno));
        }
        sizes[n++] = size_t(r);
      }
      if (n > 0) return n;
    }
    struct pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (poll(p, 2, -1) < 0 && errno != EINTR) return base::fail(base::sysError("poll " + name_, errno));
    if (p[1].revents) return base::fail(wg::errClosed());
  }
}

// Serves pending segments first, then reads more packets. pendingNext_, pendingCount_ and
// pendingLen_ describe a packet in readBuf_ whose segments are not all handed out yet. They
// persist across calls under readMu_, so one large packet can fill several reads.
base::Result<size_t> LinuxTun::readOffload(std::span<const std::span<uint8_t>> bufs,
                                           std::span<size_t> sizes, size_t offset, size_t limit) {
  std::lock_guard l(readMu_);
  size_t n = 0;
  const uint8_t* pkt = readBuf_.data() + tunoffload::kHdrLen;
  while (n < limit) {
    if (pendingNext_ < pendingCount_) {
      auto h = tunoffload::parseHdr(readBuf_.data());
      size_t k = tunoffload::segment(h, std::span(pkt, pendingLen_), pendingNext_, bufs.subspan(n, limit - n),
                                     sizes.subspan(n, limit - n), offset);
      pendingNext_ += k;
      n += k;
      if (k == 0) break;
      continue;
    }
    // A packet goes straight into the caller's buffer when it has room for
    // the header in front and for the largest packet; a large segment is
    // moved aside to be cut.
    auto& b = bufs[n];
    bool direct = offset >= tunoffload::kHdrLen && b.size() >= offset + tunoffload::kMaxPacket;
    uint8_t* at = direct ? b.data() + offset - tunoffload::kHdrLen : readBuf_.data();
    size_t room = direct ? b.size() - offset + tunoffload::kHdrLen : readBuf_.size();
    uint8_t saved[tunoffload::kHdrLen];
    // The kernel writes its header into the caller's headroom, so those bytes are saved and put
    // back on every path.
    if (direct) std::memcpy(saved, at, sizeof saved);
    ssize_t r = ::read(fd_, at, room);
    if (r < 0) {
      if (direct) std::memcpy(at, saved, sizeof saved);
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;
      if (n > 0) return n;
      return base::fail(base::sysError("read " + name_, errno));
    }
    if (size_t(r) < tunoffload::kHdrLen) {
      if (direct) std::memcpy(at, saved, sizeof saved);
      continue;
    }
    auto h = tunoffload::parseHdr(at);
    size_t len = size_t(r) - tunoffload::kHdrLen;
    auto count = tunoffload::segmentCount(h, std::span(at + tunoffload::kHdrLen, len));
    // A packet needing more than one segment is copied whole into readBuf_ before the headroom is
    // restored, because the segments will overwrite the caller's buffer.
    if (count && *count > 1 && direct) std::memcpy(readBuf_.data(), at, size_t(r));
    if (direct) std::memcpy(at, saved, sizeof saved);  // the caller's headroom as it was
    if (!count) continue;                               // a header that does not fit its packet: dropped
    // A single packet read directly is finished in place; one read into readBuf_ is copied into
    // the next caller buffer by segment.
    if (*count == 1) {
      if (direct) {
        tunoffload::finishSingle(h, std::span(b.data() + offset, len));
        sizes[n++] = len;
      } else {
        n += tunoffload::segment(h, std::span(pkt, len), 0, bufs.subspan(n, 1), sizes.subspan(n, 1), offset);
      }
      continue;
    }
    // Records the packet for the next loop pass, which starts handing out its segments.
    pendingLen_ = len;
    pendingNext_ = 0;
    pendingCount_ = *count;
  }
  return n;
}

// Writes up to 128 packets. Runs that joinable accepts are merged into one write; other packets go
// out one by one behind a zeroed header through writev, so the packet itself is not copied. A
// failed packet does not stop the rest: the first errno is kept, and EAGAIN is not reported.
base::Result<size_t> LinuxTun::writeOffload(std::span<const std::span<uint8_t>> bufs, size_t offset) {
  std::lock_guard l(writeMu_);
  std::span<const uint8_t> pkts[128];
  size_t count = std::min(bufs.size(), std::size(pkts));
  for (size_t i = 0; i < count; ++i) pkts[i] = bufs[i].subspan(offset);
  int firstErr = 0;
  uint8_t plain[tunoffload::kHdrLen] = {};
  for (size_t i = 0; i < count;) {
    size_t k = tunoffload::joinable(std::span(pkts + i, count - i));
    ssize_t r;
    if (k <= 1) {
      k = 1;
      iovec iov[2] = {{plain, sizeof plain}, {const_cast<uint8_t*>(pkts[i].data()), pkts[i].size()}};
      do {
        r = ::writev(fd_, iov, 2);
      } while (r < 0 && errno == EINTR);
    } else {
      tunoffload::join(std::span(pkts + i, k), joined_);
      do {
        r = ::write(fd_, joined_.data(), joined_.size());
      } while (r < 0 && errno == EINTR);
    }
    if (r < 0 && !firstErr) firstErr = errno;
    i += k;
  }
  if (firstErr && firstErr != EAGAIN) return base::fail(base::sysError("write " + name_, firstErr));
  return bufs.size();
}

// Without offload, each buffer is one packet written from offset. As on the offload path, EAGAIN
// from a full device queue is not reported as an error.
base::Result<size_t> LinuxTun::write(std::span<const std::span<uint8_t>> bufs, size_t offset) {
  if (closed_) return base::fail(wg::errClosed());
  if (bufs.size() > batchSize()) return base::fail(wg::errTooManySegments());
  if (vnet_) return writeOffload(bufs, offset);
  int firstErr = 0;
  for (auto& b : bufs) {
    ssize_t r;
    do {
      r = ::write(fd_, b.data() + offset, b.size() - offset);
    } while (r < 0 && errno == EINTR);
    if (r < 0 && !firstErr) firstErr = errno;
  }
  if (firstErr && firstErr != EAGAIN) return base::fail(base::sysError("write " + name_, firstErr));
  return bufs.size();
}

// Reads the MTU through SIOCGIFMTU on a short-lived UDP socket, which is enough because the ioctl
// looks the interface up by name.
base::Result<int> LinuxTun::mtu() {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return base::fail(base::sysError("socket", errno));
  struct ifreq m {};
  std::strncpy(m.ifr_name, name_.c_str(), IFNAMSIZ - 1);
  int rc = ioctl(s, SIOCGIFMTU, &m);
  int e = errno;
  ::close(s);
  if (rc < 0) return base::fail(base::sysError("get MTU of " + name_, e));
  return m.ifr_mtu;
}

base::Status LinuxTun::close() {
  // Only the first call acts. The eventfd write makes the polls in read and in the watcher return,
  // and events_ is closed as well.
  if (closed_.exchange(true)) return {};
  uint64_t one = 1;
  if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
  events_.close();
  return {};
}

}  // namespace merivane::platform
