// TCP offloads of the TUN device (IFF_VNET_HDR with TSO4, TSO6 and checksum
// offload): every packet crosses the device behind a 10-byte header. On
// read, the kernel may hand over one large TCP segment and leave its checksum
// to us; it is cut into packets of the segment size with their own IP and TCP
// headers and full checksums. On write, consecutive segments of one TCP flow
// are joined into one large segment that the kernel's stack takes at once.
// These are the pure parts, on plain buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

namespace merivane::platform::tunoffload {

inline constexpr size_t kHdrLen = 10;
inline constexpr uint8_t kNeedsCsum = 1;  // VIRTIO_NET_HDR_F_NEEDS_CSUM
inline constexpr uint8_t kGsoNone = 0, kGsoTcp4 = 1, kGsoTcp6 = 4;
// The largest packet the device takes or gives.
inline constexpr size_t kMaxPacket = 65535;

struct VnetHdr {
  uint8_t flags = 0;
  uint8_t gsoType = kGsoNone;
  uint16_t hdrLen = 0;
  uint16_t gsoSize = 0;
  uint16_t csumStart = 0;
  uint16_t csumOffset = 0;
};

VnetHdr parseHdr(const uint8_t* p);
void writeHdr(const VnetHdr& h, uint8_t* p);

// The one's complement sum of the bytes (not folded, not inverted), and the
// final 16-bit checksum of a sum.
uint32_t sum(const uint8_t* p, size_t len, uint32_t initial = 0);
uint16_t fold(uint32_t s);

// How many packets the packet read with header h becomes; an error when the
// header does not fit the packet.
base::Result<size_t> segmentCount(const VnetHdr& h, std::span<const uint8_t> pkt);

// Writes segments first.. of the packet (as many as out holds) to out[i]
// from offset, sizes[i] their lengths, with IP and TCP headers and checksums
// complete; returns how many were written. A packet that is not segmented
// comes out alone, its checksum completed when the kernel left it.
size_t segment(const VnetHdr& h, std::span<const uint8_t> pkt, size_t first,
               std::span<const std::span<uint8_t>> out, std::span<size_t> sizes, size_t offset);

// Completes in place what the kernel left of a packet that is not cut
// (segmentCount() == 1): its checksum, and an IPv4 header checksum.
void finishSingle(const VnetHdr& h, std::span<uint8_t> pkt);

// How many packets from pkts[0] on can be joined into one TCP segment
// (1 when pkts[0] joins with nothing): same addresses, ports, header fields
// and options, consecutive sequence numbers, only ACK set (PSH allowed on the
// last one), equal payload sizes except a shorter last one, IPv4 without
// options or fragments, IPv6 without extension headers, checksums correct.
size_t joinable(std::span<const std::span<const uint8_t>> pkts);

// Joins pkts (joinable() of them) into out: the 10-byte header, then one
// packet. With one packet, out holds the plain header and the packet.
void join(std::span<const std::span<const uint8_t>> pkts, std::vector<uint8_t>& out);

}  // namespace merivane::platform::tunoffload
