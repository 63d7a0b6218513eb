// Facts about the machine the program runs on that come from the operating
// system itself rather than from running a program: rights, host name and
// listening sockets.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace merivane::platform {

// The local zone's offset east of UTC, in seconds, in force at an instant
// (seconds since the Unix epoch).
int32_t localUTCOffset(int64_t unix);

// When the computer started, in seconds since the Unix epoch.
base::Result<int64_t> bootTime();

// Whether the system asks for a restart to finish installing updates.
bool systemRestartRequired();

// Whether the process runs with administrator (root) rights.
bool runningElevated();

// The machine's host name; empty when it cannot be read.
std::string hostName();

struct ListeningSocket {
  uint16_t port = 0;
  std::string addr;     // "0.0.0.0", "::", "127.0.0.1"; IPv4-mapped IPv6 as plain IPv4
  std::string process;  // the owning program's name; empty when not known
};

// The TCP sockets in the listening state, IPv4 and IPv6, in the network
// namespace of the process. Processes are named where the caller may see
// them (all of them as root).
base::Result<std::vector<ListeningSocket>> listeningTCP();

// One listening socket as the kernel's TCP table ("/proc/net/tcp" and
// "tcp6") lists it.
struct TCPTableEntry {
  uint16_t port = 0;
  std::string addr;
  uint64_t inode = 0;
};
// The entries in the listening state of such a table; lines that do not
// parse are skipped.
std::vector<TCPTableEntry> parseTCPTable(std::string_view text, bool ipv6);

}  // namespace merivane::platform
