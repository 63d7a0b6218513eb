#include "netstack/ostcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <cstring>

namespace merivane::netstack {

using base::Error;
using base::Result;
using base::Status;

namespace {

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

std::string endText(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int r = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
               : getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return r == 0 ? sockaddrText(ss) : "";
}

int msLeft(const Deadline& d) {
  if (!d) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1000000 ? 1000000 : static_cast<int>(left) + 1;
}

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
  if (passive && h == nullptr) hints.ai_family = AF_INET6;  // dual-stack wildcard
  int r = getaddrinfo(h, port.c_str(), &hints, &l.ai);
  if (r != 0) {
    if (r == EAI_SERVICE || r == EAI_NONAME) {
      if (std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) && !port.empty())
        return base::failf("lookup {}: no such host", host);
      return base::failf("lookup {}: unknown port", port);
    }
    return base::failf("lookup {}: {}", host, gai_strerror(r));
  }
  return l;
}

}  // namespace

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
    if (end + 1 != i) {
      if (hp[end + 1] == ':') return addrErr("too many colons in address");
      return addrErr("missing port in address");
    }
    host = hp.substr(1, end - 1);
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
  int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

OsTcpConn::~OsTcpConn() {
  if (fd_ < 0) return;
  close();
  ::close(fd_);
}

int OsTcpConn::release() {
  int fd = fd_;
  fd_ = -1;
  closed_ = true;
  return fd;
}

Status OsTcpConn::waitReady(short events, const Deadline& d) {
  for (;;) {
    if (closed_) return base::fail(errClosedConn());
    int ms = msLeft(d);
    if (ms == 0) return base::fail(errTimeout());
    pollfd p{fd_, events, 0};
    // Wake now and then to notice a deadline change.
    int r = ::poll(&p, 1, ms < 0 || ms > 200 ? 200 : ms);
    if (r > 0) return {};
    if (r < 0 && errno != EINTR) return base::fail(base::sysError("poll", errno));
  }
}

Result<size_t> OsTcpConn::read(std::span<uint8_t> buf) {
  for (;;) {
    if (closed_) return base::fail(errClosedConn());
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      if (closed_) return base::fail(errClosedConn());
      return base::fail(base::sysError("read", errno));
    }
    Deadline d;
    {
      std::lock_guard l(mu_);
      d = rd_;
    }
    if (auto w = waitReady(POLLIN, d); !w) return std::unexpected(w.error());
  }
}

Result<size_t> OsTcpConn::write(std::span<const uint8_t> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    if (closed_) return base::fail(errClosedConn());
    ssize_t n = ::send(fd_, buf.data() + done, buf.size() - done, MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return base::fail(base::sysError("write", errno));
    Deadline d;
    {
      std::lock_guard l(mu_);
      d = wd_;
    }
    if (auto w = waitReady(POLLOUT, d); !w) return std::unexpected(w.error());
  }
  return done;
}

Status OsTcpConn::closeWrite() {
  if (closed_) return base::fail(errClosedConn());
  if (::shutdown(fd_, SHUT_WR) != 0) return base::fail(base::sysError("shutdown", errno));
  return {};
}

void OsTcpConn::close() {
  if (closed_.exchange(true)) return;
  ::shutdown(fd_, SHUT_RDWR);  // wakes blocked calls; the descriptor goes with the object
}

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
  std::string what = "listen tcp " + hostPort + ": ";
  auto hp = splitHostPort(hostPort);
  if (!hp) return base::fail(what + hp.error().message());
  auto addrs = resolve(hp->first, hp->second, true);
  if (!addrs) return base::fail(what + addrs.error().message());
  int lastErr = 0;
  const char* lastOp = "socket";
  for (addrinfo* a = addrs->ai; a; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      lastErr = errno;
      lastOp = "socket";
      continue;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (a->ai_family == AF_INET6 && hp->first.empty()) {
      int zero = 0;
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0) {
      lastErr = errno;
      lastOp = "bind";
      ::close(fd);
      continue;
    }
    if (::listen(fd, 128) != 0) {
      lastErr = errno;
      lastOp = "listen";
      ::close(fd);
      continue;
    }
    return std::unique_ptr<OsTcpListener>(new OsTcpListener(fd));
  }
  return base::fail(Error::wrap(what.substr(0, what.size() - 2), base::sysError(lastOp, lastErr)));
}

OsTcpListener::~OsTcpListener() {
  close();
  ::close(fd_);
}

Result<std::unique_ptr<Conn>> OsTcpListener::accept() {
  for (;;) {
    if (closed_) return base::fail(errClosedConn());
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return std::unique_ptr<Conn>(new OsTcpConn(fd));
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (closed_) return base::fail(errClosedConn());
    return base::fail(base::sysError("accept", errno));
  }
}

void OsTcpListener::close() {
  if (closed_.exchange(true)) return;
  ::shutdown(fd_, SHUT_RDWR);  // wakes a blocked accept
}

std::string OsTcpListener::addr() const { return endText(fd_, false); }

// ---- dialing ----

Result<std::unique_ptr<Conn>> osDialTCP(const std::string& hostPort, std::chrono::milliseconds timeout) {
  std::string what = "dial tcp " + hostPort;
  auto hp = splitHostPort(hostPort);
  if (!hp) return base::fail(Error::wrap(what, hp.error()));
  auto addrs = resolve(hp->first, hp->second, false);
  if (!addrs) return base::fail(Error::wrap(what, addrs.error()));
  Deadline d;
  if (timeout.count() > 0) d = Clock::now() + timeout;
  Error last("no address");
  for (addrinfo* a = addrs->ai; a; a = a->ai_next) {
    sockaddr_storage ss{};
    std::memcpy(&ss, a->ai_addr, a->ai_addrlen);
    std::string where = "dial tcp " + sockaddrText(ss);
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      last = Error::wrap(where, base::sysError("socket", errno));
      continue;
    }
    int r = ::connect(fd, a->ai_addr, a->ai_addrlen);
    if (r != 0 && errno != EINPROGRESS) {
      last = Error::wrap(where, base::sysError("connect", errno));
      ::close(fd);
      continue;
    }
    if (r != 0) {
      pollfd p{fd, POLLOUT, 0};
      int ms = msLeft(d);
      int pr;
      do {
        pr = ::poll(&p, 1, ms);
      } while (pr < 0 && errno == EINTR);
      if (pr == 0) {
        last = Error::wrap(where, errTimeout());
        ::close(fd);
        continue;
      }
      int soerr = 0;
      socklen_t len = sizeof soerr;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
      if (soerr != 0) {
        last = Error::wrap(where, base::sysError("connect", soerr));
        ::close(fd);
        continue;
      }
    }
    return std::unique_ptr<Conn>(new OsTcpConn(fd));
  }
  return base::fail(last);
}

}  // namespace merivane::netstack
