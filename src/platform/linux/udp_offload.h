// UDP segmentation offload (GSO) on send and receive coalescing (GRO): the
// kernel takes or hands over a run of datagrams of one size to or from one
// address as a single buffer, the last datagram possibly shorter. These are
// the pure parts: grouping datagrams for a send and splitting what arrives.
#pragma once

#include <cstddef>
#include <span>

namespace merivane::platform::udpoffload {

// The kernel's limits for one segmented send.
inline constexpr size_t kMaxSegments = 64;
inline constexpr size_t kMaxBytes = 65507;  // the largest UDP payload over IPv4
// The largest coalesced datagram the kernel hands over.
inline constexpr size_t kMaxReceive = 65535;

// "MERIVANE_UDP_OFFLOAD=0" (or "off", "false", "no") turns both offloads off.
bool enabledByEnvironment();

struct Group {
  size_t first = 0;    // index of the first datagram
  size_t count = 0;    // datagrams in the group
  size_t segment = 0;  // the size of each but the last, which may be shorter
};

// Splits the datagrams (their sizes, in order) into groups for segmented
// sends: consecutive datagrams of one size, a shorter one ending its group,
// within the kernel's limits. Fills out and returns the number of groups;
// out needs room for sizes.size() groups.
size_t group(std::span<const size_t> sizes, std::span<Group> out);

// How many datagrams a received buffer of len bytes holds when the kernel
// reports the segment size (0: not coalesced), and their lengths into lens
// (at most lens.size()). Segments of segment bytes, the last one shorter
// when len does not divide.
size_t split(size_t len, size_t segment, std::span<size_t> lens);

// The number of datagrams in a buffer of len bytes with that segment size.
inline size_t segments(size_t len, size_t segment) {
  if (segment == 0 || len <= segment) return 1;
  return (len + segment - 1) / segment;
}

}  // namespace merivane::platform::udpoffload
