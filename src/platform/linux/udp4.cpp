/*
 * Thin IPv4-only wrappers over the socket calls: open, bind, buffer sizing, local port, shutdown
 * and close, plus batched send and receive through sendmmsg and recvmmsg in batches of up to 128,
 * and single-datagram send and receive. Errors come back as errno or as a base::Error built from
 * it, and no state is kept between calls.
 */
#include "platform/udp4.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace merivane::platform::udp4 {

int lastError() { return errno; }
base::Error error(std::string_view prefix, int code) { return base::sysError(prefix, code); }

int open() { return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); }

bool bind(int fd, const sockaddr_in& sa) {
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
}

// Tries the forcing options first and the capped ones if those fail; results are not reported.
void setBuffers(int fd, int size) {
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) < 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) < 0)
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

// Returns 0 when the socket's name cannot be read.
uint16_t localPort(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) < 0) return 0;
  return ntohs(sa.sin_port);
}

void shutdown(int fd) { ::shutdown(fd, SHUT_RDWR); }
void close(int fd) { ::close(fd); }

namespace {
constexpr size_t kBatch = 128;

std::string addrText(const sockaddr_in& sa) {
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &sa.sin_addr, buf, sizeof buf);
  return std::string(buf) + ":" + std::to_string(ntohs(sa.sin_port));
}
}  // namespace

base::Status sendBatch(int fd, std::span<const std::span<const uint8_t>> bufs, const sockaddr_in& to) {
  size_t at = 0;
  while (at < bufs.size()) {
    size_t n = std::min(bufs.size() - at, kBatch);
    mmsghdr msgs[kBatch];
    iovec iov[kBatch];
    for (size_t i = 0; i < n; ++i) {
      iov[i] = {const_cast<uint8_t*>(bufs[at + i].data()), bufs[at + i].size()};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = const_cast<sockaddr_in*>(&to);
      msgs[i].msg_hdr.msg_namelen = sizeof to;
    }
    int r = sendmmsg(fd, msgs, unsigned(n), 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::sysError("send to " + addrText(to), errno));
    }
    // A zero result steps over one datagram so the loop cannot spin.
    at += size_t(r == 0 ? 1 : r);
  }
  return {};
}

bool sendOne(int fd, std::span<const uint8_t> b, const sockaddr_in& to) {
  return ::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) >= 0;
}

base::Result<size_t> recvBatch(int fd, std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                               std::span<sockaddr_in> from) {
  // Limited by the shortest of the three spans and by the batch size.
  size_t n = std::min({bufs.size(), sizes.size(), from.size(), kBatch});
  mmsghdr msgs[kBatch];
  iovec iov[kBatch];
  for (;;) {
    for (size_t i = 0; i < n; ++i) {
      iov[i] = {bufs[i].data(), bufs[i].size()};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof from[i];
    }
    int r = recvmmsg(fd, msgs, unsigned(n), MSG_WAITFORONE, nullptr);
    if (r < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::sysError("receive", errno));
    }
    for (int i = 0; i < r; ++i) {
      // A source that is not IPv4 is marked so that the caller skips it.
      if (msgs[i].msg_hdr.msg_namelen < sizeof(sockaddr_in)) from[i].sin_family = AF_UNSPEC;
      sizes[i] = msgs[i].msg_len;
    }
    // Only the first r entries of sizes and from are written; later ones are left as they were.
    return size_t(r);
  }
}

// Waits up to ms milliseconds for a datagram (a negative value waits without limit, as poll
// defines); returns -1 on timeout or poll error, otherwise the recvfrom result.
long recvOne(int fd, std::span<uint8_t> buf, sockaddr_in& from, int ms) {
  pollfd pfd{fd, POLLIN, 0};
  if (poll(&pfd, 1, ms) <= 0) return -1;
  socklen_t sl = sizeof from;
  return ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &sl);
}

}  // namespace merivane::platform::udp4
