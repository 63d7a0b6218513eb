// The IPv4 UDP socket calls of the magic socket, the same on every
// platform: batched (recvmmsg and sendmmsg) on Linux, loops of recvfrom and
// sendto on Winsock. Sockets are plain ints (Winsock handles fit).
#pragma once

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.h"

namespace merivane::platform::udp4 {

// The last socket error of this thread (errno, or WSAGetLastError()).
int lastError();
// "prefix: text" for a socket error code; not-found and permission kinds as
// sysError gives them.
base::Error error(std::string_view prefix, int code);

// A new IPv4 UDP socket, not inherited by child processes; -1 on failure
// (lastError()).
int open();
bool bind(int fd, const sockaddr_in& sa);
// Asks for receive and send buffers of size bytes (beyond the usual limit
// where the system allows it).
void setBuffers(int fd, int size);
uint16_t localPort(int fd);
// Wakes receive calls blocked on the socket.
void shutdown(int fd);
void close(int fd);

// Every buffer as one datagram to one destination; the first error.
base::Status sendBatch(int fd, std::span<const std::span<const uint8_t>> bufs, const sockaddr_in& to);
// One datagram (sendto).
bool sendOne(int fd, std::span<const uint8_t> b, const sockaddr_in& to);

// Receives up to bufs.size() datagrams (at least one, or none when the wait
// was cut short so that the caller can look at its closed flag), their sizes
// and sources.
base::Result<size_t> recvBatch(int fd, std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                               std::span<sockaddr_in> from);
// One datagram waiting at most ms milliseconds; -1 on timeout or error.
long recvOne(int fd, std::span<uint8_t> buf, sockaddr_in& from, int ms);

}  // namespace merivane::platform::udp4
