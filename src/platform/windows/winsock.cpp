/*
 * Starts Winsock once per process, turns Winsock error codes into base::Error values, and parses
 * "host:port" or "[host]:port" text into a sockaddr_storage. parseAddress writes the IPv4 or the
 * IPv6 view of the same storage. addressLength then reports how many bytes of that storage to pass
 * to socket calls, so callers keep the two together.
 */
#include "platform/windows/winsock.h"

#include <mutex>

#include "base/win.h"

namespace merivane::platform::win {

void ensureWinsock() {
  static std::once_flag once;
  // std::call_once runs the lambda for the first caller only, and makes concurrent first callers
  // wait until it has returned.
  std::call_once(once, [] {
    WSADATA d;
    ::WSAStartup(MAKEWORD(2, 2), &d);
  });
}

base::Error socketError(std::string_view prefix, int code) { return base::winError(prefix, static_cast<unsigned long>(code)); }

int addressLength(const sockaddr_storage& sa) {
  // Any family other than AF_INET6 is measured as IPv4, including a zeroed storage.
  return sa.ss_family == AF_INET6 ? int(sizeof(sockaddr_in6)) : int(sizeof(sockaddr_in));
}

base::Result<sockaddr_storage> parseAddress(std::string_view text) {
  std::string host;
  std::string_view port;
  // A leading '[' selects the bracket form, where the port must follow "]:" directly; "[X]" with
  // nothing after it, or "[X]x1", fails here.
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return base::failf("address {}: missing port", text);
    }
    host = std::string(text.substr(1, close - 1));
    port = text.substr(close + 2);
  } else {
    // rfind splits on the last colon, so unbracketed text with several colons keeps all but the
    // last part in the host, which must then parse as an IP.
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return base::failf("address {}: missing port", text);
    host = std::string(text.substr(0, colon));
    port = text.substr(colon + 1);
  }
  unsigned p = 0;
  // Allowing at most five digits keeps p below 100000, so the accumulation cannot overflow;
  // "65536" passes this length test and is rejected by the 65535 check below.
  if (port.empty() || port.size() > 5) return base::failf("address {}: invalid port", text);
  for (char c : port) {
    if (c < '0' || c > '9') return base::failf("address {}: invalid port", text);
    p = p * 10 + unsigned(c - '0');
  }
  if (p > 65535) return base::failf("address {}: invalid port", text);
  sockaddr_storage sa{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&sa);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&sa);
  // IPv4 text is tried first, and only text that fails it is tried as IPv6.
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(p));
    return sa;
  }
  in6_addr a6{};
  if (::inet_pton(AF_INET6, host.c_str(), &a6) != 1) return base::failf("address {}: invalid IP address", text);
  // An address that starts with this 12-byte prefix is returned as AF_INET built from its last
  // four bytes, as the header promises for mapped addresses.
  static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (memcmp(a6.s6_addr, mapped, 12) == 0) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(p));
    memcpy(&v4->sin_addr, a6.s6_addr + 12, 4);
    return sa;
  }
  v6->sin6_family = AF_INET6;
  v6->sin6_port = htons(static_cast<uint16_t>(p));
  v6->sin6_addr = a6;
  return sa;
}

}  // namespace merivane::platform::win
