/*
 * Wraps operating-system TCP sockets, POSIX or Winsock, as Conn and Listener objects, and dials
 * outbound connections. A small set of per-platform helpers in the anonymous namespace hides the
 * socket API differences, so OsTcpConn, OsTcpListener and osDialTCP share one body of code.
 * Listening and dialing first split the address with splitHostPort, resolve it, and then try each
 * resolved address in turn. Connections are non-blocking: read and write try the system call first
 * and, on would-block, poll in slices of at most 200 ms, so a deadline changed from another thread
 * is seen. close marks an object closed and shuts the socket down to wake blocked callers, while
 * the descriptor itself is freed by the destructor.
 */
#include "netstack/ostcp.h"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <utility>
#include <cstring>

#if defined(_WIN32)
#include "base/win.h"
#endif

namespace merivane::netstack {

using base::Error;
using base::Result;
using base::Status;

namespace {

// The socket calls, POSIX or Winsock (whose handles fit an int).
#if defined(_WIN32)
using SockLen = int;
// Winsock handles are kept in the same int fields the POSIX branch uses; this casts one back for
// each Winsock call.
SOCKET S(int fd) { return static_cast<SOCKET>(fd); }
int lastErr() { return ::WSAGetLastError(); }
Error sockError(std::string_view prefix, int e) { return base::winError(prefix, static_cast<unsigned long>(e)); }
bool interrupted(int e) { return e == WSAEINTR; }
bool wouldBlock(int e) { return e == WSAEWOULDBLOCK; }
// A non-blocking Winsock connect reports WSAEWOULDBLOCK where POSIX gives EINPROGRESS, so
// osDialTCP treats either as a connect still under way.
bool inProgress(int e) { return e == WSAEWOULDBLOCK || e == WSAEINPROGRESS; }
// accept retries on these codes: a peer that gave up before its connection was taken is not a
// failure of the listener.
bool aborted(int e) { return e == WSAECONNABORTED || e == WSAECONNRESET; }
void closeFd(int fd) { ::closesocket(S(fd)); }
void setNonBlocking(int fd) {
  u_long one = 1;
  ::ioctlsocket(S(fd), FIONBIO, &one);
}
int newSocket(int family, int type, int protocol) {
  static std::once_flag once;
  // Winsock must be started before the first socket is made; call_once does this exactly once per
  // process, on the first socket this file creates.
  std::call_once(once, [] {
    WSADATA d;
    ::WSAStartup(MAKEWORD(2, 2), &d);
  });
  // WSA_FLAG_NO_HANDLE_INHERIT plays the part that SOCK_CLOEXEC plays on POSIX: child processes do
  // not inherit the socket.
  SOCKET s = ::WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT | WSA_FLAG_OVERLAPPED);
  return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
}
int pollOne(int fd, short events, int ms) {
  WSAPOLLFD p{S(fd), events, 0};
  return ::WSAPoll(&p, 1, ms);
}
long recvSome(int fd, void* p, size_t n) {
  // The length is capped at 1 << 30 bytes because Winsock takes an int. read returns the shorter
  // count to its caller; write loops until everything is sent.
  return ::recv(S(fd), static_cast<char*>(p), static_cast<int>(std::min<size_t>(n, 1 << 30)), 0);
}
long sendSome(int fd, const void* p, size_t n) {
  return ::send(S(fd), static_cast<const char*>(p), static_cast<int>(std::min<size_t>(n, 1 << 30)), 0);
}
int acceptOne(int fd) {
  SOCKET s = ::accept(S(fd), nullptr, nullptr);
  if (s == INVALID_SOCKET) return -1;
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return static_cast<int>(s);
}
int setIntOpt(int fd, int level, int name, int v) {
  return ::setsockopt(S(fd), level, name, reinterpret_cast<const char*>(&v), sizeof v);
}
// Reads the socket's pending error; osDialTCP uses it to learn how a non-blocking connect ended.
int soError(int fd) {
  int e = 0;
  int len = sizeof e;
  ::getsockopt(S(fd), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&e), &len);
  return e;
}
int shutdownFd(int fd, bool writeOnly) { return ::shutdown(S(fd), writeOnly ? SD_SEND : SD_BOTH); }
constexpr short kIn = POLLRDNORM, kOut = POLLWRNORM;
#else
using SockLen = socklen_t;
int lastErr() { return errno; }
Error sockError(std::string_view prefix, int e) { return base::sysError(prefix, e); }
bool interrupted(int e) { return e == EINTR; }
bool wouldBlock(int e) { return e == EAGAIN || e == EWOULDBLOCK; }
bool inProgress(int e) { return e == EINPROGRESS; }
bool aborted(int e) { return e == ECONNABORTED; }
void closeFd(int fd) { ::close(fd); }
void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }
int newSocket(int family, int type, int protocol) { return ::socket(family, type | SOCK_CLOEXEC, protocol); }
int pollOne(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, ms);
}
long recvSome(int fd, void* p, size_t n) { return ::recv(fd, p, n, 0); }
// MSG_NOSIGNAL makes a send to a peer that has reset the connection fail with EPIPE instead of
// raising SIGPIPE.
long sendSome(int fd, const void* p, size_t n) { return ::send(fd, p, n, MSG_NOSIGNAL); }
// accept4 sets close-on-exec on the new descriptor in the same call, matching newSocket.
int acceptOne(int fd) { return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); }
int setIntOpt(int fd, int level, int name, int v) { return ::setsockopt(fd, level, name, &v, sizeof v); }
int soError(int fd) {
  int e = 0;
  socklen_t len = sizeof e;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &len);
  return e;
}
int shutdownFd(int fd, bool writeOnly) { return ::shutdown(fd, writeOnly ? SHUT_WR : SHUT_RDWR); }
constexpr short kIn = POLLIN, kOut = POLLOUT;
#endif

std::string sockaddrText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* s = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &s->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(s->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* s = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &s->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(s->sin6_port));
  }
  return "";
}

// Local (peer false) or remote address of fd as text; empty when the name call fails, as it does
// for the -1 left behind by release.
std::string endText(int fd, bool peer) {
  sockaddr_storage ss{};
  SockLen len = sizeof ss;
#if defined(_WIN32)
  int r = peer ? getpeername(S(fd), reinterpret_cast<sockaddr*>(&ss), &len)
               : getsockname(S(fd), reinterpret_cast<sockaddr*>(&ss), &len);
#else
  int r = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
               : getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
#endif
  return r == 0 ? sockaddrText(ss) : "";
}

int msLeft(const Deadline& d) {
  if (!d) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1000000 ? 1000000 : static_cast<int>(left) + 1;
}

// Owns one addrinfo list from getaddrinfo and frees it in the destructor. It is move-only, so
// exactly one owner frees the list.
struct AddrList {
  addrinfo* ai = nullptr;
  AddrList() = default;
  AddrList(AddrList&& o) noexcept : ai(std::exchange(o.ai, nullptr)) {}
  AddrList(const AddrList&) = delete;
  AddrList& operator=(const AddrList&) = delete;
  ~AddrList() {
    if (ai) freeaddrinfo(ai);
  }
};

// Resolves host and a numeric port; an empty host means all addresses
// (passive) or the loopback address (active).
Result<AddrList> resolve(const std::string& host, const std::string& port, bool passive) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
  AddrList l;
  const char* h = host.empty() ? nullptr : host.c_str();
  // With no host and a passive lookup, asking only for AF_INET6 yields the single :: wildcard.
  // listen then clears IPV6_V6ONLY so that one socket also takes IPv4.
  if (passive && h == nullptr) hints.ai_family = AF_INET6;  // dual-stack wildcard
  int r = getaddrinfo(h, port.c_str(), &hints, &l.ai);
  if (r != 0) {
    // An all-digit, non-empty port means the port was valid, so the miss is blamed on the host.
    // Otherwise the port is blamed, since AI_NUMERICSERV allows digits only: port "http" gives
    // "lookup http: unknown port", and an empty port is reported as unknown too.
    if (r == EAI_SERVICE || r == EAI_NONAME) {
      if (std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) && !port.empty())
        return base::failf("lookup {}: no such host", host);
      return base::failf("lookup {}: unknown port", port);
    }
#if defined(_WIN32)
    // On Windows getaddrinfo returns Winsock error codes, so they are formatted as Windows errors
    // instead of with gai_strerror.
    return base::failf("lookup {}: {}", host, base::winErrorText(static_cast<unsigned long>(r)));
#else
    return base::failf("lookup {}: {}", host, gai_strerror(r));
#endif
  }
  return l;
}

}  // namespace

// The last colon separates the port. A bracketed host must close with ']' just before that colon,
// and any other bracket is rejected. "[::1]:80" gives ("::1", "80"); ":80" gives ("", "80");
// "::1:80" fails with too many colons; "[::1]" fails with a missing port.
Result<std::pair<std::string, std::string>> splitHostPort(std::string_view hp) {
  auto addrErr = [&](std::string_view why) {
    return base::fail(fmt::format("address {}: {}", hp, why));
  };
  size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return addrErr("missing port in address");
  std::string_view host;
  size_t j = 0, k = 0;
  if (!hp.empty() && hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return addrErr("missing ']' in address");
    if (end + 1 == hp.size()) return addrErr("missing port in address");
    // Something follows ']' before the last colon. "[::1]:80:90" has another colon there and fails
    // with too many colons; "[::1]x:80" fails with a missing port.
    if (end + 1 != i) {
      if (hp[end + 1] == ':') return addrErr("too many colons in address");
      return addrErr("missing port in address");
    }
    host = hp.substr(1, end - 1);
    // j and k mark where the scans for stray brackets begin: just after the opening '[' and just
    // after the closing ']'. Without brackets both stay 0, so any bracket fails, as in "a[b:80".
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    if (host.find(':') != std::string_view::npos) return addrErr("too many colons in address");
  }
  if (hp.substr(j).find('[') != std::string_view::npos) return addrErr("unexpected '[' in address");
  if (hp.substr(k).find(']') != std::string_view::npos) return addrErr("unexpected ']' in address");
  return std::pair{std::string(host), std::string(hp.substr(i + 1))};
}

// ---- OsTcpConn ----

OsTcpConn::OsTcpConn(int fd) : fd_(fd) {
  // Nagle is turned off so that small writes go out at once. The socket is made non-blocking
  // because read and write do their own waiting in waitReady.
  setIntOpt(fd_, IPPROTO_TCP, TCP_NODELAY, 1);
  setNonBlocking(fd_);
}

OsTcpConn::~OsTcpConn() {
  // A released object owns no descriptor, so there is nothing to shut down or close.
  if (fd_ < 0) return;
  // close runs first so that a thread still blocked on this socket is woken by the shutdown before
  // the descriptor number goes back to the system.
  close();
  closeFd(fd_);
}

// Setting closed_ makes later calls fail at once instead of using -1, and makes the destructor
// skip close and closeFd.
int OsTcpConn::release() {
  int fd = fd_;
  fd_ = -1;
  closed_ = true;
  return fd;
}

// Loops because each poll lasts at most 200 ms; every round rechecks closed_ and recomputes the
// time left. With no deadline (ms is -1) it keeps polling 200 ms at a time until the socket is
// ready, the connection is closed, or poll fails.
Status OsTcpConn::waitReady(short events, const Deadline& d) {
  for (;;) {
    if (closed_) return base::fail(errClosedConn());
    int ms = msLeft(d);
    if (ms == 0) return base::fail(errTimeout());
    // Wake now and then to notice a deadline change.
    int r = pollOne(fd_, events, ms < 0 || ms > 200 ? 200 : ms);
    // Readiness includes error and hang-up events; the caller's next recv or send reports those.
    if (r > 0) return {};
    if (r < 0 && !interrupted(lastErr())) return base::fail(sockError("poll", lastErr()));
  }
}

// Tries recv first and waits only on would-block. A zero return from recv is passed up as end of
// stream. The read deadline is copied under mu_ on every round, so setReadDeadline from another
// thread takes effect within one poll slice.
Result<size_t> OsTcpConn::read(std::span<uint8_t> buf) {
  for (;;) {
    if (closed_) return base::fail(errClosedConn());
    long n = recvSome(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    int e = lastErr();
    if (interrupted(e)) continue;
    if (!wouldBlock(e)) {
      // A recv that fails because close shut the socket down is reported as a closed connection,
      // not as the system error.
      if (closed_) return base::fail(errClosedConn());
      return base::fail(sockError("read", e));
    }
    Deadline d;
    {
      std::lock_guard l(mu_);
      d = rd_;
    }
    if (auto w = waitReady(kIn, d); !w) return std::unexpected(w.error());
  }
}

// Writes everything or fails. Partial sends advance done and loop again. An empty span returns 0
// without a system call. On failure the count of bytes already sent is not returned.
Result<size_t> OsTcpConn::write(std::span<const uint8_t> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    if (closed_) return base::fail(errClosedConn());
    long n = sendSome(fd_, buf.data() + done, buf.size() - done);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    int e = lastErr();
    if (interrupted(e)) continue;
    if (!wouldBlock(e)) return base::fail(sockError("write", e));
    Deadline d;
    {
      std::lock_guard l(mu_);
      d = wd_;
    }
    if (auto w = waitReady(kOut, d); !w) return std::unexpected(w.error());
  }
  return done;
}

// Half-close: sends FIN while reads stay possible until the peer closes its side.
Status OsTcpConn::closeWrite() {
  if (closed_) return base::fail(errClosedConn());
  if (shutdownFd(fd_, true) != 0) return base::fail(sockError("shutdown", lastErr()));
  return {};
}

void OsTcpConn::close() {
  // exchange lets only the first of several concurrent close calls shut the socket down.
  if (closed_.exchange(true)) return;
  shutdownFd(fd_, false);  // wakes blocked calls; the descriptor goes with the object
}

// There is nothing to wake a poll already in progress; a blocked read sees the new deadline within
// its 200 ms poll slice.
void OsTcpConn::setReadDeadline(Deadline d) {
  std::lock_guard l(mu_);
  rd_ = d;
}

void OsTcpConn::setWriteDeadline(Deadline d) {
  std::lock_guard l(mu_);
  wd_ = d;
}

std::string OsTcpConn::localAddr() const { return endText(fd_, false); }
std::string OsTcpConn::remoteAddr() const { return endText(fd_, true); }

// ---- OsTcpListener ----

Result<std::unique_ptr<OsTcpListener>> OsTcpListener::listen(const std::string& hostPort) {
  // what holds the "listen tcp ADDR: " prefix. The final error cuts off the trailing ": " because
  // Error::wrap adds the cause after it.
  std::string what = "listen tcp " + hostPort + ": ";
  auto hp = splitHostPort(hostPort);
  if (!hp) return base::fail(what + hp.error().message());
  auto addrs = resolve(hp->first, hp->second, true);
  if (!addrs) return base::fail(what + addrs.error().message());
  int err = 0;
  const char* lastOp = "socket";
  // Addresses are tried in resolver order, and the first that binds and listens is used. err and
  // lastOp keep only the most recent failure for the error message.
  for (addrinfo* a = addrs->ai; a; a = a->ai_next) {
    int fd = newSocket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (fd < 0) {
      err = lastErr();
      lastOp = "socket";
      continue;
    }
#if defined(_WIN32)
    // Windows' SO_REUSEADDR would let another program take the port; a
    // port in TIME_WAIT can be bound again there without it.
    setIntOpt(fd, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, 1);
#else
    // SO_REUSEADDR lets a restarted listener bind a port that connections in TIME_WAIT still hold.
    setIntOpt(fd, SOL_SOCKET, SO_REUSEADDR, 1);
#endif
    // For the empty-host wildcard, which resolve asks for as IPv6 only, clearing IPV6_V6ONLY makes
    // the one socket accept IPv4 connections too.
    if (a->ai_family == AF_INET6 && hp->first.empty()) setIntOpt(fd, IPPROTO_IPV6, IPV6_V6ONLY, 0);
#if defined(_WIN32)
    bool bound = ::bind(S(fd), a->ai_addr, static_cast<int>(a->ai_addrlen)) == 0;
#else
    bool bound = ::bind(fd, a->ai_addr, a->ai_addrlen) == 0;
#endif
    if (!bound) {
      err = lastErr();
      lastOp = "bind";
      closeFd(fd);
      continue;
    }
#if defined(_WIN32)
    bool listening = ::listen(S(fd), 128) == 0;
#else
    bool listening = ::listen(fd, 128) == 0;
#endif
    if (!listening) {
      err = lastErr();
      lastOp = "listen";
      closeFd(fd);
      continue;
    }
    // The listening socket stays blocking, so accept sleeps in the kernel until close wakes it.
    return std::unique_ptr<OsTcpListener>(new OsTcpListener(fd));
  }
  // err is 0 and lastOp is "socket" only if resolve returned no address at all.
  return base::fail(Error::wrap(what.substr(0, what.size() - 2), sockError(lastOp, err)));
}

OsTcpListener::~OsTcpListener() {
  close();
  closeFd(fd_);
}

// closed_ is checked again after a failure, so an accept ended by close reports a closed
// connection rather than the system error. Interrupted calls and peers that aborted before being
// taken are retried.
Result<std::unique_ptr<Conn>> OsTcpListener::accept() {
  for (;;) {
    if (closed_) return base::fail(errClosedConn());
    int fd = acceptOne(fd_);
    if (fd >= 0) return std::unique_ptr<Conn>(new OsTcpConn(fd));
    int e = lastErr();
    if (closed_) return base::fail(errClosedConn());
    if (interrupted(e) || aborted(e)) continue;
    return base::fail(sockError("accept", e));
  }
}

void OsTcpListener::close() {
  if (closed_.exchange(true)) return;
#if defined(_WIN32)
  // Winsock does not end a blocked accept on shutdown; closing the socket
  // does (the handle stays reserved until the object goes).
  ::CancelIoEx(reinterpret_cast<HANDLE>(S(fd_)), nullptr);
  ::closesocket(S(fd_));
  // fd_ is set so that addr and the destructor see an invalid handle rather than a number the
  // system may already have handed out again.
  fd_ = static_cast<int>(INVALID_SOCKET);
#else
  ::shutdown(fd_, SHUT_RDWR);  // wakes a blocked accept
#endif
}

// For the wildcard listener this is the IPv6 form, such as [::]:8080.
std::string OsTcpListener::addr() const { return endText(fd_, false); }

// ---- dialing ----

Result<std::unique_ptr<Conn>> osDialTCP(const std::string& hostPort, std::chrono::milliseconds timeout) {
  // what has no trailing colon here; Error::wrap supplies the separator.
  std::string what = "dial tcp " + hostPort;
  auto hp = splitHostPort(hostPort);
  if (!hp) return base::fail(Error::wrap(what, hp.error()));
  auto addrs = resolve(hp->first, hp->second, false);
  if (!addrs) return base::fail(Error::wrap(what, addrs.error()));
  Deadline d;
  // A zero or negative timeout leaves d empty, so msLeft gives -1 and poll waits as long as the
  // system's own connect limit allows.
  if (timeout.count() > 0) d = Clock::now() + timeout;
  // Reported only when the address list is empty; otherwise last holds the failure from the final
  // address tried.
  Error last("no address");
  for (addrinfo* a = addrs->ai; a; a = a->ai_next) {
    // Copied into sockaddr_storage so that sockaddrText can read the family; where names the
    // specific address in each error.
    sockaddr_storage ss{};
    std::memcpy(&ss, a->ai_addr, a->ai_addrlen);
    std::string where = "dial tcp " + sockaddrText(ss);
    int fd = newSocket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (fd < 0) {
      last = Error::wrap(where, sockError("socket", lastErr()));
      continue;
    }
    // Non-blocking so that the connect can be limited by poll with the caller's timeout.
    setNonBlocking(fd);
#if defined(_WIN32)
    int r = ::connect(S(fd), a->ai_addr, static_cast<int>(a->ai_addrlen));
#else
    int r = ::connect(fd, a->ai_addr, a->ai_addrlen);
#endif
    int e = r != 0 ? lastErr() : 0;
    if (r != 0 && !inProgress(e)) {
      last = Error::wrap(where, sockError("connect", e));
      closeFd(fd);
      continue;
    }
    if (r != 0) {
      // One deadline covers every address, so time spent on one shortens the wait for the next.
      // Once it has passed ms is 0, poll returns at once, and that counts as a timeout.
      int ms = msLeft(d);
      int pr;
      do {
        pr = pollOne(fd, kOut, ms);
      } while (pr < 0 && interrupted(lastErr()));
      if (pr == 0) {
        last = Error::wrap(where, errTimeout());
        closeFd(fd);
        continue;
      }
      // Becoming writable means the connect finished one way or the other; SO_ERROR tells success
      // (0) from a failure such as a refused connection.
      if (int soerr = soError(fd); soerr != 0) {
        last = Error::wrap(where, sockError("connect", soerr));
        closeFd(fd);
        continue;
      }
    }
    return std::unique_ptr<Conn>(new OsTcpConn(fd));
  }
  return base::fail(last);
}

}  // namespace merivane::netstack
