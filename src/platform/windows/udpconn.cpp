/*
 * UdpConn wraps one connected UDP socket on Winsock. dial parses the address, creates the socket,
 * lets an optional protect callback act on it before connecting, and hands back ownership. send
 * and recv then use the connected peer, and the destructor closes the socket.
 */
#include "platform/udpconn.h"

#include "platform/windows/winsock.h"

namespace merivane::platform {

base::Result<std::unique_ptr<UdpConn>> UdpConn::dial(std::string_view addr,
                                                     const std::function<base::Status(int)>& protect) {
  win::ensureWinsock();
  auto sa = win::parseAddress(addr);
  if (!sa) return base::fail(sa.error());
  SOCKET s = ::WSASocketW(sa->ss_family, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return base::fail(win::socketError("socket", ::WSAGetLastError()));
  // Socket handles are small numbers; the interface keeps them as int.
  int fd = static_cast<int>(s);
  // Wrapping the socket before protect and connect lets the destructor close it on each failure
  // path below.
  std::unique_ptr<UdpConn> c(new UdpConn(fd));
  if (protect) {
    if (auto st = protect(fd); !st) return base::fail(st.error());
  }
  if (::connect(s, reinterpret_cast<const sockaddr*>(&*sa), win::addressLength(*sa)) != 0) {
    return base::fail(win::socketError(fmt::format("dial udp {}", addr), ::WSAGetLastError()));
  }
  return c;
}

UdpConn::~UdpConn() { ::closesocket(static_cast<SOCKET>(fd_)); }

base::Status UdpConn::send(std::span<const uint8_t> b) {
  if (::send(static_cast<SOCKET>(fd_), reinterpret_cast<const char*>(b.data()), static_cast<int>(b.size()), 0) ==
      SOCKET_ERROR) {
    return base::fail(win::socketError("write udp", ::WSAGetLastError()));
  }
  return {};
}

base::Result<size_t> UdpConn::recv(std::span<uint8_t> buf, std::chrono::steady_clock::time_point deadline) {
  using namespace std::chrono;
  for (;;) {
    auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
    if (left <= 0) return base::fail(base::Error("i/o timeout").withKind("timeout"));
    WSAPOLLFD p{static_cast<SOCKET>(fd_), POLLRDNORM, 0};
    // Waits the remaining milliseconds plus one, capped to fit INT, so an early wake is caught by
    // the next deadline check. With 0.4 ms left the count truncates to 0 and recv fails at once.
    int r = ::WSAPoll(&p, 1, static_cast<INT>(std::min<long long>(left + 1, 1 << 30)));
    if (r == SOCKET_ERROR) return base::fail(win::socketError("poll", ::WSAGetLastError()));
    // A poll timeout loops back so the deadline check decides whether to fail.
    if (r == 0) continue;
    int n = ::recv(static_cast<SOCKET>(fd_), reinterpret_cast<char*>(buf.data()), static_cast<int>(buf.size()), 0);
    if (n >= 0) return static_cast<size_t>(n);
    int e = ::WSAGetLastError();
    // A datagram larger than the buffer arrives cut to its size.
    if (e == WSAEMSGSIZE) return buf.size();
    // Would-block or interrupted reads go back to polling.
    if (e == WSAEWOULDBLOCK || e == WSAEINTR) continue;
    return base::fail(win::socketError("read udp", e));
  }
}

}  // namespace merivane::platform
