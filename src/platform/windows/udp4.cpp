// The magic socket's UDP calls on Winsock. Sends of a batch to one
// destination go out as few WSASendMsg calls as the system allows: with UDP
// send segmentation (one buffer cut into datagrams of one size by the stack)
// where it has it, else one datagram a call. Receives use WSARecvMsg and,
// where the stack coalesces received datagrams of one size into one buffer,
// split that buffer back into datagrams. Where either is missing (older
// Windows, Wine) the calls fall back to one datagram at a time.
#include "platform/udp4.h"

#include <mswsock.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "base/perthread.h"
#include "base/win.h"
#include "platform/windows/winsock.h"

// Socket options of UDP send segmentation and receive coalescing (ws2ipdef.h
// of newer SDKs; mingw-w64 lacks them).
#ifndef UDP_SEND_MSG_SIZE
#define UDP_SEND_MSG_SIZE 2
#endif
#ifndef UDP_RECV_MAX_COALESCED_SIZE
#define UDP_RECV_MAX_COALESCED_SIZE 3
#endif
#ifndef UDP_COALESCED_INFO
#define UDP_COALESCED_INFO 3
#endif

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

// The most one segmented send or one coalesced receive carries: the largest
// UDP payload of an IPv4 datagram, as the stack counts it for segmentation.
constexpr size_t kMaxCoalesced = 65507;
// Segments of one send at most.
constexpr size_t kMaxSegments = 64;

// Send segmentation: unknown until first tried (-1), then there (1) or not (0).
std::atomic<int> gSegmentation{-1};
// Whether the stack accepted receive coalescing on a socket we opened.
std::atomic<bool> gCoalescing{false};

// WSARecvMsg, an extension function that Winsock hands out per provider (one
// for every IPv4 UDP socket).
LPFN_WSARECVMSG recvMsgFn(SOCKET s) {
  static std::once_flag once;
  static LPFN_WSARECVMSG fn = nullptr;
  std::call_once(once, [s] {
    GUID id = WSAID_WSARECVMSG;
    DWORD got = 0;
    LPFN_WSARECVMSG f = nullptr;
    if (::WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &f, sizeof f, &got, nullptr, nullptr) ==
        0) {
      fn = f;
    }
  });
  return fn;
}

// One WSASendMsg of data to `to`; segment > 0 asks the stack to cut it into
// datagrams of that size (the last may be shorter).
bool sendMsg(SOCKET s, const uint8_t* data, size_t len, const sockaddr_in& to, DWORD segment) {
  WSABUF buf{static_cast<ULONG>(len), reinterpret_cast<CHAR*>(const_cast<uint8_t*>(data))};
  alignas(WSACMSGHDR) char control[WSA_CMSG_SPACE(sizeof(DWORD))] = {};
  WSAMSG msg{};
  msg.name = reinterpret_cast<LPSOCKADDR>(const_cast<sockaddr_in*>(&to));
  msg.namelen = sizeof to;
  msg.lpBuffers = &buf;
  msg.dwBufferCount = 1;
  if (segment > 0) {
    auto* c = reinterpret_cast<WSACMSGHDR*>(control);
    c->cmsg_len = WSA_CMSG_LEN(sizeof(DWORD));
    c->cmsg_level = IPPROTO_UDP;
    c->cmsg_type = UDP_SEND_MSG_SIZE;
    std::memcpy(WSA_CMSG_DATA(c), &segment, sizeof segment);
    msg.Control = WSABUF{static_cast<ULONG>(sizeof control), control};
  }
  DWORD sent = 0;
  return ::WSASendMsg(s, &msg, 0, &sent, nullptr, nullptr) == 0;
}

// Whether the stack cuts segmented sends on this system: asked once.
bool segmentationAvailable(SOCKET s) {
  int v = gSegmentation.load(std::memory_order_relaxed);
  if (v >= 0) return v == 1;
  DWORD size = 0;
  int len = sizeof size;
  v = ::getsockopt(s, IPPROTO_UDP, UDP_SEND_MSG_SIZE, reinterpret_cast<char*>(&size), &len) == 0 ? 1 : 0;
  gSegmentation.store(v, std::memory_order_relaxed);
  return v == 1;
}

// How many buffers from the first make one segmented send: all of one size
// but the last, which may be shorter, within the limits.
size_t segmentRun(std::span<const std::span<const uint8_t>> bufs) {
  if (bufs.empty() || bufs[0].empty()) return bufs.empty() ? 0 : 1;
  const size_t seg = bufs[0].size();
  size_t n = 1, total = seg;
  while (n < bufs.size() && n < kMaxSegments && total + bufs[n].size() <= kMaxCoalesced) {
    if (bufs[n].size() > seg || bufs[n].empty()) break;
    total += bufs[n].size();
    ++n;
    if (bufs[n - 1].size() < seg) break;  // a shorter one ends the run
  }
  return n;
}

// Every close moves the epoch on, so that a leftover of a closed socket
// never reaches a new socket that got the same handle.
std::atomic<uint64_t> gCloseEpoch{0};

// Datagrams of a coalesced receive that did not fit the caller's buffers,
// handed out first by the next receive on the same socket (each socket has
// one reading thread).
struct Leftover {
  int fd = -1;
  uint64_t epoch = 0;
  sockaddr_in from{};
  std::vector<uint8_t> data;
  size_t segment = 0, off = 0;
};
struct ScratchTag;
struct JoinTag;

// Copies datagrams of `segment` bytes from data[off...] into bufs from index
// got; returns the new count and moves off past what was copied.
size_t splitInto(std::span<const uint8_t> data, size_t segment, size_t& off, const sockaddr_in& from,
                 std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, std::span<sockaddr_in> out,
                 size_t got, size_t n) {
  while (got < n && off < data.size()) {
    size_t len = std::min(segment, data.size() - off);
    size_t copy = std::min(len, bufs[got].size());  // cut to the buffer, as recvmmsg does
    std::memcpy(bufs[got].data(), data.data() + off, copy);
    sizes[got] = copy;
    out[got] = from;
    off += len;
    ++got;
  }
  return got;
}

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
  // Received datagrams of one size coalesced into one buffer where the stack
  // can (recvBatch splits them); without it, one datagram per receive.
  DWORD coalesce = kMaxCoalesced;
  if (::setsockopt(s, IPPROTO_UDP, UDP_RECV_MAX_COALESCED_SIZE, reinterpret_cast<const char*>(&coalesce),
                   sizeof coalesce) == 0) {
    gCoalescing.store(true, std::memory_order_relaxed);
  }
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
void close(int fd) {
  gCloseEpoch.fetch_add(1);
  ::closesocket(sock(fd));
}

base::Status sendBatch(int fd, std::span<const std::span<const uint8_t>> bufs, const sockaddr_in& to) {
  const SOCKET s = sock(fd);
  std::vector<uint8_t>& joined = base::perThread<std::vector<uint8_t>, JoinTag>();
  while (!bufs.empty()) {
    size_t run = bufs.size() > 1 && segmentationAvailable(s) ? segmentRun(bufs) : 1;
    bool ok = false;
    if (run > 1) {
      joined.clear();
      for (size_t i = 0; i < run; i++) joined.insert(joined.end(), bufs[i].begin(), bufs[i].end());
      ok = sendMsg(s, joined.data(), joined.size(), to, static_cast<DWORD>(bufs[0].size()));
      if (!ok) {
        int e = ::WSAGetLastError();
        if (e != WSAEINVAL && e != WSAEOPNOTSUPP && e != WSAENOPROTOOPT && e != WSAEMSGSIZE) {
          return base::fail(win::socketError("send to " + addrText(to), e));
        }
        // The stack does not segment after all: one datagram at a time
        // from now on.
        gSegmentation.store(0, std::memory_order_relaxed);
        run = 1;
      }
    }
    if (!ok && !sendMsg(s, bufs[0].data(), bufs[0].size(), to, 0)) {
      return base::fail(win::socketError("send to " + addrText(to), ::WSAGetLastError()));
    }
    bufs = bufs.subspan(run);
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
  const SOCKET s = sock(fd);
  Leftover& tLeft = base::perThread<Leftover>();
  std::vector<uint8_t>& tScratch = base::perThread<std::vector<uint8_t>, ScratchTag>();
  size_t got = 0;
  // What the last coalesced receive left over comes first.
  if (tLeft.fd == fd && tLeft.epoch == gCloseEpoch.load() && tLeft.off < tLeft.data.size()) {
    got = splitInto(tLeft.data, tLeft.segment, tLeft.off, tLeft.from, bufs, sizes, from, got, n);
    if (got == n) return got;
  }
  if (got == 0) {
    WSAPOLLFD p{s, POLLRDNORM, 0};
    int r = ::WSAPoll(&p, 1, kWakeMs);
    if (r == SOCKET_ERROR) return base::fail(win::socketError("receive", ::WSAGetLastError()));
    if (r == 0) return size_t(0);
  }
  LPFN_WSARECVMSG recvMsg = recvMsgFn(s);
  if (tScratch.size() < kMaxCoalesced) tScratch.resize(kMaxCoalesced);
  // What is ready, without waiting again: a non-blocking read through
  // FIONREAD's answer.
  bool first = got == 0;
  while (got < n) {
    if (!first) {
      u_long ready = 0;
      if (::ioctlsocket(s, FIONREAD, &ready) != 0 || ready == 0) break;
    }
    first = false;
    sockaddr_in src{};
    int m = 0;
    DWORD segment = 0;
    bool intoScratch = false;
    if (recvMsg) {
      // Into the scratch buffer, which holds a coalesced receive whole, when
      // the stack coalesces; else straight into the caller's buffer.
      intoScratch = gCoalescing.load(std::memory_order_relaxed) && bufs[got].size() < kMaxCoalesced;
      WSABUF buf{static_cast<ULONG>(intoScratch ? tScratch.size() : bufs[got].size()),
                 reinterpret_cast<CHAR*>(intoScratch ? tScratch.data() : bufs[got].data())};
      alignas(WSACMSGHDR) char control[WSA_CMSG_SPACE(sizeof(DWORD))] = {};
      WSAMSG msg{};
      msg.name = reinterpret_cast<LPSOCKADDR>(&src);
      msg.namelen = sizeof src;
      msg.lpBuffers = &buf;
      msg.dwBufferCount = 1;
      msg.Control = WSABUF{static_cast<ULONG>(sizeof control), control};
      DWORD len = 0;
      if (recvMsg(s, &msg, &len, nullptr, nullptr) == SOCKET_ERROR) {
        m = SOCKET_ERROR;
      } else {
        m = static_cast<int>(len);
        for (WSACMSGHDR* c = WSA_CMSG_FIRSTHDR(&msg); c != nullptr; c = WSA_CMSG_NXTHDR(&msg, c)) {
          if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_COALESCED_INFO &&
              c->cmsg_len >= WSA_CMSG_LEN(sizeof(DWORD))) {
            std::memcpy(&segment, WSA_CMSG_DATA(c), sizeof segment);
          }
        }
        if (msg.namelen < static_cast<INT>(sizeof(sockaddr_in))) src.sin_family = AF_UNSPEC;
      }
    } else {
      int len = sizeof src;
      m = ::recvfrom(s, reinterpret_cast<char*>(bufs[got].data()), static_cast<int>(bufs[got].size()), 0,
                     reinterpret_cast<sockaddr*>(&src), &len);
      if (m != SOCKET_ERROR && len < static_cast<int>(sizeof(sockaddr_in))) src.sin_family = AF_UNSPEC;
    }
    if (m == SOCKET_ERROR) {
      int e = ::WSAGetLastError();
      if (e == WSAEMSGSIZE) {
        m = static_cast<int>(bufs[got].size());  // cut to the buffer, as recvmmsg does
        if (intoScratch) std::memcpy(bufs[got].data(), tScratch.data(), bufs[got].size());
        intoScratch = false;
        from[got] = src;
        sizes[got] = static_cast<size_t>(m);
        got++;
        continue;
      }
      if (e == WSAECONNRESET || e == WSAEWOULDBLOCK || e == WSAEINTR) break;
      if (got > 0) break;
      return base::fail(win::socketError("receive", e));
    }
    if (!intoScratch) {
      from[got] = src;
      sizes[got] = static_cast<size_t>(m);
      got++;
      continue;
    }
    // From the scratch buffer: one datagram, or several of `segment` bytes;
    // what does not fit the caller's buffers waits for the next call.
    if (m == 0) {
      sizes[got] = 0;
      from[got] = src;
      got++;
      continue;
    }
    std::span<const uint8_t> data(tScratch.data(), static_cast<size_t>(m));
    size_t seg = segment > 0 ? segment : data.size(), off = 0;
    got = splitInto(data, seg, off, src, bufs, sizes, from, got, n);
    if (off < data.size()) {
      tLeft.fd = fd;
      tLeft.epoch = gCloseEpoch.load();
      tLeft.from = src;
      tLeft.segment = seg;
      tLeft.off = 0;
      tLeft.data.assign(data.begin() + static_cast<ptrdiff_t>(off), data.end());
    }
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
