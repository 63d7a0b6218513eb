/*
 * Network queries and socket settings on Windows: adapter addresses, the adapter carrying the
 * preferred IPv4 gateway, name lookup with a time limit, the local address chosen toward a peer,
 * binding a socket to an interface, and one ICMP echo. adapters fills a raw buffer from
 * GetAdaptersAddresses, and first turns that buffer into the head of the adapter list.
 * interfaceAddrs and defaultInterface walk that list, and addrText formats every address. Calls
 * that create sockets or resolve names run win::ensureWinsock first.
 */
#include "platform/netif.h"

#include "platform/windows/winsock.h"

#include <windows.h>
#include <iphlpapi.h>
#include <icmpapi.h>

#include <algorithm>
#include <future>
#include <thread>

#include "base/text.h"
#include "base/win.h"

namespace merivane::platform {
namespace {

// Families other than IPv4 and IPv6 give an empty string.
std::string addrText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  } else if (sa->sa_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

// Every adapter, with gateways when asked.
base::Result<std::vector<uint8_t>> adapters(ULONG flags) {
  std::vector<uint8_t> buf(32 * 1024);
  for (int i = 0; i < 5; i++) {
    ULONG size = static_cast<ULONG>(buf.size());
    ULONG rc = ::GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                                      reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
    if (rc == NO_ERROR) return buf;
    // No adapters yields an empty buffer, which first maps to a null list, so callers loop zero
    // times.
    if (rc == ERROR_NO_DATA) return std::vector<uint8_t>{};
    if (rc != ERROR_BUFFER_OVERFLOW) return base::fail(base::winError("GetAdaptersAddresses", rc));
    // Grows to the reported size plus 4 KiB in case adapters change between calls; five rounds
    // without a fit end in failure.
    buf.resize(size + 4096);
  }
  return base::fail("GetAdaptersAddresses: the list keeps growing");
}

const IP_ADAPTER_ADDRESSES* first(const std::vector<uint8_t>& buf) {
  return buf.empty() ? nullptr : reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buf.data());
}

}  // namespace

base::Result<std::vector<std::string>> lookupHost(const std::string& name, std::chrono::milliseconds limit) {
  win::ensureWinsock();
  // The lookup cannot be cancelled: it runs on its own thread, which owns
  // what it needs, and a late answer is dropped.
  auto task = std::make_shared<std::packaged_task<base::Result<std::vector<std::string>>()>>([name]() {
    ADDRINFOW hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    ADDRINFOW* res = nullptr;
    std::wstring w = base::widen(name);
    int rc = ::GetAddrInfoW(w.c_str(), nullptr, &hints, &res);
    if (rc != 0) {
      return base::Result<std::vector<std::string>>(
          base::fail(base::Error(fmt::format("looking up {}: {}", name, base::winErrorText(static_cast<unsigned long>(rc))))));
    }
    std::vector<std::string> out;
    for (ADDRINFOW* i = res; i; i = i->ai_next) {
      std::string t = addrText(i->ai_addr);
      // Duplicate addresses are dropped, keeping the resolver's first-seen order.
      if (!t.empty() && std::find(out.begin(), out.end(), t) == out.end()) out.push_back(std::move(t));
    }
    ::FreeAddrInfoW(res);
    return base::Result<std::vector<std::string>>(std::move(out));
  });
  auto answer = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  // On timeout the thread keeps running, and its result is discarded along with the future.
  if (answer.wait_for(limit) != std::future_status::ready) return base::failf("looking up {}: timed out", name);
  return answer.get();
}

base::Result<std::vector<InterfaceAddr>> interfaceAddrs() {
  auto buf = adapters(GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER);
  if (!buf) return base::fail(buf.error());
  std::vector<InterfaceAddr> out;
  for (auto* a = first(*buf); a; a = a->Next) {
    std::string name = base::narrow(a->FriendlyName ? a->FriendlyName : L"");
    // IfIndex is zero when IPv4 is unavailable on the adapter; the IPv6 index stands in then.
    int index = static_cast<int>(a->IfIndex ? a->IfIndex : a->Ipv6IfIndex);
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      InterfaceAddr ia;
      ia.name = name;
      ia.index = index;
      ia.up = a->OperStatus == IfOperStatusUp;
      ia.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
      ia.cidr = fmt::format("{}/{}", addrText(u->Address.lpSockaddr), static_cast<int>(u->OnLinkPrefixLength));
      out.push_back(std::move(ia));
    }
  }
  return out;
}

base::Result<DefaultInterface> defaultInterface(const std::string& exclude) {
  auto buf = adapters(GAA_FLAG_INCLUDE_GATEWAYS | GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST |
                      GAA_FLAG_SKIP_DNS_SERVER);
  if (!buf) return base::fail(buf.error());
  std::optional<DefaultInterface> best;
  ULONG bestMetric = 0;
  for (auto* a = first(*buf); a; a = a->Next) {
    if (a->OperStatus != IfOperStatusUp || a->IfType == IF_TYPE_SOFTWARE_LOOPBACK) continue;
    std::string name = base::narrow(a->FriendlyName ? a->FriendlyName : L"");
    // The name is compared without regard to case; an empty exclude skips nothing.
    if (!exclude.empty() && base::equalFold(name, exclude)) continue;
    bool v4gw = false;
    for (auto* g = a->FirstGatewayAddress; g; g = g->Next) {
      if (g->Address.lpSockaddr && g->Address.lpSockaddr->sa_family == AF_INET) v4gw = true;
    }
    if (!v4gw) continue;
    // The lowest IPv4 metric wins; on a tie the adapter listed first is kept because the
    // comparison is strict.
    if (!best || a->Ipv4Metric < bestMetric) {
      best = DefaultInterface{static_cast<int>(a->IfIndex), name};
      bestMetric = a->Ipv4Metric;
    }
  }
  if (!best) return base::fail("no network adapter with a default gateway");
  return *best;
}

// The interface name parameter is ignored here; only the index is applied.
base::Status bindSocketToInterface(int fd, int index, const std::string&, bool ipv6) {
  SOCKET s = static_cast<SOCKET>(fd);
  if (ipv6) {
    DWORD v = static_cast<DWORD>(index);  // host byte order for IPv6
    if (::setsockopt(s, IPPROTO_IPV6, IPV6_UNICAST_IF, reinterpret_cast<const char*>(&v), sizeof v) != 0) {
      return base::fail(win::socketError("setsockopt IPV6_UNICAST_IF", ::WSAGetLastError()));
    }
    return {};
  }
  DWORD v = htonl(static_cast<DWORD>(index));  // network byte order for IPv4
  if (::setsockopt(s, IPPROTO_IP, IP_UNICAST_IF, reinterpret_cast<const char*>(&v), sizeof v) != 0) {
    return base::fail(win::socketError("setsockopt IP_UNICAST_IF", ::WSAGetLastError()));
  }
  return {};
}

base::Result<std::string> localAddrTowards(const std::string& ip, uint16_t port) {
  win::ensureWinsock();
  // IPv6 literals are bracketed so the port separator stays unambiguous: "fe80::1" with port 53
  // becomes "[fe80::1]:53".
  std::string text = ip.find(':') != std::string::npos ? fmt::format("[{}]:{}", ip, port) : fmt::format("{}:{}", ip, port);
  auto sa = win::parseAddress(text);
  if (!sa) return base::fail(sa.error());
  SOCKET s = ::socket(sa->ss_family, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return base::fail(win::socketError("socket", ::WSAGetLastError()));
  // Connecting a UDP socket sends nothing. It only makes the stack pick a route and source
  // address, which getsockname then reports.
  if (::connect(s, reinterpret_cast<const sockaddr*>(&*sa), win::addressLength(*sa)) != 0) {
    int e = ::WSAGetLastError();
    ::closesocket(s);
    return base::fail(win::socketError(fmt::format("dial udp {}", text), e));
  }
  sockaddr_storage local{};
  int len = sizeof local;
  int rc = ::getsockname(s, reinterpret_cast<sockaddr*>(&local), &len);
  // The error code is read before closesocket, which could replace it.
  int e = ::WSAGetLastError();
  ::closesocket(s);
  if (rc != 0) return base::fail(win::socketError("getsockname", e));
  return addrText(reinterpret_cast<const sockaddr*>(&local));
}

base::Status icmpEcho4(std::span<const uint8_t, 4> dst, std::span<const uint8_t> payload,
                       std::chrono::milliseconds timeout) {
  HANDLE h = ::IcmpCreateFile();
  if (h == INVALID_HANDLE_VALUE) return base::fail(base::winError("IcmpCreateFile", ::GetLastError()));
  IPAddr to;
  // The four bytes are copied as given, so dst must already be in network order.
  memcpy(&to, dst.data(), 4);
  // Leaves room for the reply header, the echoed payload and extra bytes for an ICMP error
  // message.
  std::vector<uint8_t> reply(sizeof(ICMP_ECHO_REPLY) + payload.size() + 8 + 64);
  DWORD n = ::IcmpSendEcho(h, to, const_cast<uint8_t*>(payload.data()), static_cast<WORD>(payload.size()), nullptr,
                           reply.data(), static_cast<DWORD>(reply.size()), static_cast<DWORD>(timeout.count()));
  ::IcmpCloseHandle(h);
  // A zero count (timeout or failure) and a non-success status both report "no reply".
  if (n == 0) return base::fail("no reply");
  auto* r = reinterpret_cast<const ICMP_ECHO_REPLY*>(reply.data());
  if (r->Status != IP_SUCCESS) return base::fail("no reply");
  return {};
}

}  // namespace merivane::platform
