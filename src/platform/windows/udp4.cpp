// The magic socket's UDP calls on Winsock: loops of sendto and recvfrom (a
// first form; batching through RIO or WSASendMsg can replace them behind
// the same calls).
#include "platform/udp4.h"

#include <mswsock.h>

#include <algorithm>
#include <string>

#include "base/win.h"
#include "platform/windows/winsock.h"

namespace merivane::platform::udp4 {
namespace {

SOCKET sock(int fd) { return static_cast<SOCKET>(fd); }

std::string addrText(const sockaddr_in& sa) {
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &sa.sin_addr, buf, sizeof buf);
  return std::string(buf) + ":" + std::to_string(ntohs(sa.sin_port));
}

// How long one receive waits before it lets the caller look at its closed
// flag: Winsock does not wake a blocked receive on shutdown.
constexpr INT kWakeMs = 250;

}  // namespace

int lastError() { return ::WSAGetLastError(); }
base::Error error(std::string_view prefix, int code) { return win::socketError(prefix, code); }

int open() {
  win::ensureWinsock();
  SOCKET s = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return -1;
  // An ICMP port-unreachable answer to an earlier datagram must not fail the
  // next receive (WSAECONNRESET): peers come and go.
  BOOL off = FALSE;
  DWORD ret = 0;
  ::WSAIoctl(s, SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &ret, nullptr, nullptr);
  return static_cast<int>(s);
}

bool bind(int fd, const sockaddr_in& sa) {
  return ::bind(sock(fd), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
}

void setBuffers(int fd, int size) {
  ::setsockopt(sock(fd), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size), sizeof size);
  ::setsockopt(sock(fd), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&size), sizeof size);
}

uint16_t localPort(int fd) {
  sockaddr_in sa{};
  int len = sizeof sa;
  if (::getsockname(sock(fd), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
  return ntohs(sa.sin_port);
}

void shutdown(int fd) { ::shutdown(sock(fd), SD_BOTH); }
void close(int fd) { ::closesocket(sock(fd)); }

base::Status sendBatch(int fd, std::span<const std::span<const uint8_t>> bufs, const sockaddr_in& to) {
  for (const auto& b : bufs) {
    if (::sendto(sock(fd), reinterpret_cast<const char*>(b.data()), static_cast<int>(b.size()), 0,
                 reinterpret_cast<const sockaddr*>(&to), sizeof to) == SOCKET_ERROR) {
      return base::fail(win::socketError("send to " + addrText(to), ::WSAGetLastError()));
    }
  }
  return {};
}

bool sendOne(int fd, std::span<const uint8_t> b, const sockaddr_in& to) {
  return ::sendto(sock(fd), reinterpret_cast<const char*>(b.data()), static_cast<int>(b.size()), 0,
                  reinterpret_cast<const sockaddr*>(&to), sizeof to) != SOCKET_ERROR;
}

base::Result<size_t> recvBatch(int fd, std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                               std::span<sockaddr_in> from) {
  size_t n = std::min({bufs.size(), sizes.size(), from.size()});
  if (n == 0) return size_t(0);
  WSAPOLLFD p{sock(fd), POLLRDNORM, 0};
  int r = ::WSAPoll(&p, 1, kWakeMs);
  if (r == SOCKET_ERROR) return base::fail(win::socketError("receive", ::WSAGetLastError()));
  if (r == 0) return size_t(0);
  // What is ready, without waiting again: a non-blocking read through
  // FIONREAD's answer.
  size_t got = 0;
  while (got < n) {
    if (got > 0) {
      u_long ready = 0;
      if (::ioctlsocket(sock(fd), FIONREAD, &ready) != 0 || ready == 0) break;
    }
    int len = sizeof from[got];
    int m = ::recvfrom(sock(fd), reinterpret_cast<char*>(bufs[got].data()), static_cast<int>(bufs[got].size()), 0,
                       reinterpret_cast<sockaddr*>(&from[got]), &len);
    if (m == SOCKET_ERROR) {
      int e = ::WSAGetLastError();
      if (e == WSAEMSGSIZE) {
        m = static_cast<int>(bufs[got].size());  // cut to the buffer, as recvmmsg does
      } else if (e == WSAECONNRESET || e == WSAEWOULDBLOCK || e == WSAEINTR) {
        break;
      } else {
        if (got > 0) break;
        return base::fail(win::socketError("receive", e));
      }
    }
    if (len < static_cast<int>(sizeof(sockaddr_in))) from[got].sin_family = AF_UNSPEC;
    sizes[got] = static_cast<size_t>(m);
    got++;
  }
  return got;
}

long recvOne(int fd, std::span<uint8_t> buf, sockaddr_in& from, int ms) {
  WSAPOLLFD p{sock(fd), POLLRDNORM, 0};
  if (::WSAPoll(&p, 1, ms) <= 0) return -1;
  int len = sizeof from;
  int n = ::recvfrom(sock(fd), reinterpret_cast<char*>(buf.data()), static_cast<int>(buf.size()), 0,
                     reinterpret_cast<sockaddr*>(&from), &len);
  return n == SOCKET_ERROR ? -1 : n;
}

}  // namespace merivane::platform::udp4
