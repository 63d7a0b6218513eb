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
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace merivane::platform {

base::Result<std::shared_ptr<LinuxTun>> LinuxTun::create(const std::string& name, int mtu) {
  if (name.size() >= IFNAMSIZ) return base::failf("interface name {} is too long", name);
  int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return base::fail(base::sysError("open /dev/net/tun", errno));
  struct ifreq ifr {};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (ioctl(fd, TUNSETIFF, &ifr) < 0) {
    int e = errno;
    ::close(fd);
    return base::fail(base::sysError("create TUN device " + name, e));
  }
  std::shared_ptr<LinuxTun> t(new LinuxTun);
  t->fd_ = fd;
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
  t->events_.tryPush(wg::TunEvent::Up);
  t->ifindex_ = if_nametoindex(t->name_.c_str());
  int nl = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = RTMGRP_LINK;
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
  if (auto m = this->mtu(); m) mtu = *m;
  alignas(nlmsghdr) char buf[8192];
  while (!closed_) {
    struct pollfd p[2] = {{netlink_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents || closed_) return;
    ssize_t n = recv(netlink_, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ENOBUFS) continue;
      return;
    }
    int len = int(n);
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

LinuxTun::~LinuxTun() {
  (void)close();
  if (watcher_.joinable()) watcher_.join();
  if (netlink_ >= 0) ::close(netlink_);
  if (fd_ >= 0) ::close(fd_);
  if (wake_ >= 0) ::close(wake_);
}

base::Result<size_t> LinuxTun::read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                    size_t offset) {
  size_t limit = std::min(bufs.size(), batchSize());
  for (;;) {
    if (closed_) return base::fail(wg::errClosed());
    size_t n = 0;
    while (n < limit) {
      ssize_t r = ::read(fd_, bufs[n].data() + offset, bufs[n].size() - offset);
      if (r < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) break;
        if (n > 0) return n;
        return base::fail(base::sysError("read " + name_, errno));
      }
      sizes[n++] = size_t(r);
    }
    if (n > 0) return n;
    struct pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (poll(p, 2, -1) < 0 && errno != EINTR) return base::fail(base::sysError("poll " + name_, errno));
    if (p[1].revents) return base::fail(wg::errClosed());
  }
}

base::Result<size_t> LinuxTun::write(std::span<const std::span<uint8_t>> bufs, size_t offset) {
  if (closed_) return base::fail(wg::errClosed());
  if (bufs.size() > batchSize()) return base::fail(wg::errTooManySegments());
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
  if (closed_.exchange(true)) return {};
  uint64_t one = 1;
  if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
  events_.close();
  return {};
}

}  // namespace merivane::platform
