/*
 * Reads the offload switch from the environment and holds the pure arithmetic for grouping
 * datagrams into segmented sends and splitting coalesced buffers.
 */
#include "platform/linux/udp_offload.h"

#include <cstdlib>
#include <string_view>

namespace merivane::platform::udpoffload {

bool enabledByEnvironment() {
  const char* v = std::getenv("MERIVANE_UDP_OFFLOAD");
  if (!v) return true;
  std::string_view s(v);
  // Unset, empty or any other value keeps offloads on.
  return !(s == "0" || s == "off" || s == "false" || s == "no");
}

size_t group(std::span<const size_t> sizes, std::span<Group> out) {
  size_t groups = 0;
  size_t i = 0;
  while (i < sizes.size() && groups < out.size()) {
    Group g{i, 1, sizes[i]};
    size_t total = sizes[i];
    size_t j = i + 1;
    // A zero-length datagram cannot be a segment: it goes alone.
    while (g.segment > 0 && j < sizes.size() && g.count < kMaxSegments && sizes[j] <= g.segment &&
           sizes[j] > 0 && total + sizes[j] <= kMaxBytes) {
      total += sizes[j];
      ++g.count;
      ++j;
      // A datagram shorter than the segment can only be the last of a segmented message.
      if (sizes[j - 1] < g.segment) break;  // a shorter one ends the group
    }
    out[groups++] = g;
    i = j;
  }
  return groups;
}

size_t split(size_t len, size_t segment, std::span<size_t> lens) {
  if (lens.empty()) return 0;
  if (segment == 0 || len <= segment) {
    lens[0] = len;
    return 1;
  }
  size_t n = 0;
  // Example: 3204 bytes in 1452-byte segments gives 1452, 1452, 300; output stops once lens is
  // full.
  for (size_t at = 0; at < len && n < lens.size(); at += segment)
    lens[n++] = len - at < segment ? len - at : segment;
  return n;
}

}  // namespace merivane::platform::udpoffload
