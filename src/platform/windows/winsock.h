// Winsock for the platform layer: started once per process, errors as text,
// and "ip:port" / "[ip6]:port" parsed into a socket address.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace merivane::platform::win {

// WSAStartup, once; later calls return at once.
void ensureWinsock();

// "prefix: text" for a Winsock error code (WSAGetLastError()).
base::Error socketError(std::string_view prefix, int code);

// "1.2.3.4:5" or "[::1]:5"; IPv4-mapped IPv6 addresses become plain IPv4.
base::Result<sockaddr_storage> parseAddress(std::string_view text);
int addressLength(const sockaddr_storage& sa);

}  // namespace merivane::platform::win
