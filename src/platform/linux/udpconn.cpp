/*
 * Implements UdpConn on Linux sockets. dial parses the address, opens a datagram socket and lets
 * the caller's hook act on it, then connects it so that send and recv reach only that peer. recv
 * waits with poll until a deadline and then reads one datagram.
 */
#include "platform/udpconn.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/linux/udp.h"

namespace merivane::platform {

base::Result<std::unique_ptr<UdpConn>> UdpConn::dial(std::string_view addr,
                                                     const std::function<base::Status(int)>& protect) {
  auto sa = parseUdpAddress(addr);
  if (!sa) return base::fail(sa.error());
  int fd = ::socket(sa->ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::fail(base::sysError("socket", errno));
  // The socket is owned from here on, so it is closed on every early return below, including a
  // failing protect or connect.
  std::unique_ptr<UdpConn> c(new UdpConn(fd));
  if (protect) {
    if (auto st = protect(fd); !st) return base::fail(st.error());
  }
  // connect gets the length of the concrete address type stored for the family: sockaddr_in6 for
  // IPv6, sockaddr_in for anything else.
  socklen_t len = sa->ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*sa), len) < 0) {
    return base::fail(base::sysError(fmt::format("dial udp {}", addr), errno));
  }
  return c;
}

UdpConn::~UdpConn() { ::close(fd_); }

base::Status UdpConn::send(std::span<const uint8_t> b) {
  // MSG_NOSIGNAL makes a failing send return an error instead of raising SIGPIPE.
  if (::send(fd_, b.data(), b.size(), MSG_NOSIGNAL) < 0) return base::fail(base::sysError("write udp", errno));
  return {};
}

base::Result<size_t> UdpConn::recv(std::span<uint8_t> buf, std::chrono::steady_clock::time_point deadline) {
  using namespace std::chrono;
  for (;;) {
    auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
    if (left <= 0) return base::fail(base::Error("i/o timeout").withKind("timeout"));
    pollfd p{fd_, POLLIN, 0};
    // left is truncated to whole milliseconds, so one is added. With 2.7 ms to go, left is 2 and
    // poll waits 3 ms, so it does not wake just short of the deadline. The cap keeps the value
    // inside int.
    int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left + 1, 1 << 30)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return base::fail(base::sysError("poll", errno));
    // A poll that timed out loops back, and the check at the top then reports the timeout.
    if (r == 0) continue;
    // MSG_DONTWAIT keeps a readiness that vanished from blocking past the deadline, and EAGAIN
    // goes back to poll.
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
    return base::fail(base::sysError("read udp", errno));
  }
}

}  // namespace merivane::platform
