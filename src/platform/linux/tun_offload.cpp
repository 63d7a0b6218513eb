/*
 * Implements the pure steps of the TUN device's TCP offloads: reading and writing the 10-byte
 * header, a one's complement checksum, cutting one large TCP segment from the kernel into full
 * packets, and finding and joining runs of one flow's segments for a write. On read,
 * segmentCount() sizes a packet and segment() fills caller buffers. segment() can resume at any
 * segment index, so one packet can be handed out over several calls. On write, joinable() counts a
 * run and join() builds the header plus one packet whose TCP checksum field holds only the
 * pseudo-header sum for the kernel to finish. Every function works on caller-owned buffers and
 * keeps no state between calls.
 */
#include "platform/linux/tun_offload.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace merivane::platform::tunoffload {

// The device header's fields and the checksum's word sums are little-endian.
static_assert(std::endian::native == std::endian::little);

namespace {

constexpr uint8_t kProtoTcp = 6;
constexpr uint8_t kFin = 0x01, kPsh = 0x08, kAck = 0x10, kCwr = 0x80;

// Big-endian reads and writes done byte by byte, so they hold for any alignment.
uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}

// The parts of an IPv4 or IPv6 packet carrying TCP that offloads look at.
struct Tcp {
  bool v6 = false;
  size_t ipLen = 0;   // IP header length
  size_t tcpLen = 0;  // TCP header length, options included
  size_t payload = 0;
};

// The IP and TCP headers of a plain TCP packet: IPv4 without options or
// fragments, IPv6 without extension headers, lengths consistent.
bool parseTcp(std::span<const uint8_t> p, Tcp& t) {
  // Anything shorter than a minimal IP header is refused first, so every fixed offset read below
  // is in bounds; ipLen can only be 20 or 40 because options and extension headers are refused.
  if (p.size() < 20) return false;
  int version = p[0] >> 4;
  if (version == 4) {
    if ((p[0] & 0x0f) != 5 || p[9] != kProtoTcp) return false;
    // The IPv4 total length must equal the buffer size exactly, so trailing bytes or a truncated
    // packet are refused.
    if (be16(p.data() + 2) != p.size()) return false;
    if ((be16(p.data() + 6) & 0x3fff) != 0) return false;  // MF or a fragment offset
    t.v6 = false;
    t.ipLen = 20;
  } else if (version == 6) {
    if (p.size() < 40 || p[6] != kProtoTcp) return false;
    // The IPv6 payload length leaves out the 40-byte fixed header, hence the added 40.
    if (size_t(be16(p.data() + 4)) + 40 != p.size()) return false;
    t.v6 = true;
    t.ipLen = 40;
  } else {
    return false;
  }
  if (p.size() < t.ipLen + 20) return false;
  // The data offset counts 32-bit words: a value of 8 gives a 32-byte header, 20 fixed bytes plus
  // 12 of options.
  t.tcpLen = size_t(p[t.ipLen + 12] >> 4) * 4;
  if (t.tcpLen < 20 || p.size() < t.ipLen + t.tcpLen) return false;
  t.payload = p.size() - t.ipLen - t.tcpLen;
  return true;
}

// The pseudo-header sum for a TCP segment of tcpBytes bytes.
uint32_t pseudo(const uint8_t* ip, bool v6, size_t tcpBytes) {
  // IPv4 addresses are bytes 12..19 and IPv6 ones 8..39; the length is added as two 16-bit halves
  // so that carries above 16 bits are kept.
  uint32_t s = v6 ? sum(ip + 8, 32) : sum(ip + 12, 8);
  s += kProtoTcp;
  s += uint32_t(tcpBytes & 0xffff) + uint32_t(tcpBytes >> 16);
  return s;
}

void ipv4Checksum(uint8_t* ip) {
  // The checksum field must be zero while the header is summed; the stored value is the inverted
  // fold.
  put16(ip + 10, 0);
  put16(ip + 10, uint16_t(~fold(sum(ip, 20))));
}

}  // namespace

VnetHdr parseHdr(const uint8_t* p) {
  // Little-endian fields: the device's byte order on the hosts we run on.
  auto le16 = [](const uint8_t* q) { return uint16_t(q[0] | q[1] << 8); };
  return {p[0], p[1], le16(p + 2), le16(p + 4), le16(p + 6), le16(p + 8)};
}

void writeHdr(const VnetHdr& h, uint8_t* p) {
  auto le16 = [](uint8_t* q, uint16_t v) {
    q[0] = uint8_t(v);
    q[1] = uint8_t(v >> 8);
  };
  p[0] = h.flags;
  p[1] = h.gsoType;
  le16(p + 2, h.hdrLen);
  le16(p + 4, h.gsoSize);
  le16(p + 6, h.csumStart);
  le16(p + 8, h.csumOffset);
}

uint32_t sum(const uint8_t* p, size_t len, uint32_t initial) {
  // The one's complement sum does not depend on byte order: add native
  // 32-bit words, fold, and swap the 16-bit result into network order.
  uint64_t s = 0;
  size_t i = 0;
  // Four 32-bit words per step go into a 64-bit total, so no carry is lost; folding adds the
  // carries back in later.
  for (; i + 16 <= len; i += 16) {
    uint32_t w[4];
    std::memcpy(w, p + i, 16);
    s += uint64_t(w[0]) + w[1] + w[2] + w[3];
  }
  for (; i + 4 <= len; i += 4) {
    uint32_t w;
    std::memcpy(&w, p + i, 4);
    s += w;
  }
  // The last 0 to 3 bytes are zero-padded into one word; after the swap, an odd final byte sits in
  // the high half of its 16-bit word, as the big-endian sum requires.
  uint8_t tail[4] = {};
  std::memcpy(tail, p + i, len - i);
  uint32_t w;
  std::memcpy(&w, tail, 4);
  s += w;
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  uint16_t native = uint16_t(s);
  // Example: the bytes 12 34 sum natively as 0x3412, and the swap gives 0x1234, the value in
  // network order.
  uint16_t be = uint16_t(__builtin_bswap16(native));
  // initial is added after the swap, so it must already be a network-order sum, as pseudo()
  // returns.
  uint64_t out = uint64_t(initial) + be;
  while (out >> 32) out = (out & 0xffffffff) + (out >> 32);
  return uint32_t(out);
}

// Carries out of 16 bits are added back until none remain. The result is not inverted: callers
// store ~fold(), and a correct packet folds to 0xffff.
uint16_t fold(uint32_t s) {
  uint64_t v = s;
  while (v >> 16) v = (v & 0xffff) + (v >> 16);
  return uint16_t(v);
}

base::Result<size_t> segmentCount(const VnetHdr& h, std::span<const uint8_t> pkt) {
  if (h.gsoType == kGsoNone) {
    // An unsegmented packet only has to hold the two-byte checksum field the header points at.
    if ((h.flags & kNeedsCsum) && size_t(h.csumStart) + h.csumOffset + 2 > pkt.size())
      return base::failf("TUN device: checksum offset {} past a packet of {} bytes",
                         h.csumStart + h.csumOffset, pkt.size());
    return size_t(1);
  }
  if (h.gsoType != kGsoTcp4 && h.gsoType != kGsoTcp6)
    return base::failf("TUN device: unsupported segmentation type {}", h.gsoType);
  Tcp t;
  // The header's IP family must match the packet's IP version.
  if (!parseTcp(pkt, t) || t.v6 != (h.gsoType == kGsoTcp6))
    return base::failf("TUN device: a segmented packet that is not plain TCP");
  if (h.gsoSize == 0) return base::failf("TUN device: segment size 0");
  // A segmented header on a packet without payload still yields one packet.
  if (t.payload == 0) return size_t(1);
  // Rounds up: 4000 payload bytes at a segment size of 1388 give 3 packets.
  return (t.payload + h.gsoSize - 1) / h.gsoSize;
}

void finishSingle(const VnetHdr& h, std::span<uint8_t> pkt) {
  uint8_t* d = pkt.data();
  size_t len = pkt.size();
  if (h.flags & kNeedsCsum) {
    // Sums from csumStart to the end, starting from the pseudo-header sum already in the field; if
    // the start or the field lies outside the packet, the packet is left untouched.
    size_t at = size_t(h.csumStart) + h.csumOffset;
    // The field holds the pseudo-header sum; the rest is ours to add.
    if (h.csumStart < len && at + 2 <= len) put16(d + at, uint16_t(~fold(sum(d + h.csumStart, len - h.csumStart))));
  }
  Tcp t;
  // A packet with a segmentation type that passes through whole still gets its IPv4 header
  // checksum recomputed; IPv6 has none.
  if (h.gsoType != kGsoNone && parseTcp(pkt, t) && !t.v6) ipv4Checksum(d);
}

size_t segment(const VnetHdr& h, std::span<const uint8_t> pkt, size_t first,
               std::span<const std::span<uint8_t>> out, std::span<size_t> sizes, size_t offset) {
  if (out.empty()) return 0;
  Tcp t;
  // A packet that needs no cut (no segmentation, not plain TCP, or payload within one segment)
  // comes out only as index 0, so a later first yields nothing; a buffer smaller than the packet
  // truncates the copy.
  if (h.gsoType == kGsoNone || !parseTcp(pkt, t) || t.payload <= h.gsoSize) {
    if (first > 0) return 0;
    uint8_t* d = out[0].data() + offset;
    size_t len = std::min(pkt.size(), out[0].size() - offset);
    std::memcpy(d, pkt.data(), len);
    sizes[0] = len;
    finishSingle(h, std::span(d, len));
    return 1;
  }
  size_t hdrs = t.ipLen + t.tcpLen;
  // Same count as segmentCount() gives for this header and packet.
  size_t total = (t.payload + h.gsoSize - 1) / h.gsoSize;
  const uint8_t* ip = pkt.data();
  const uint8_t* tcp = ip + t.ipLen;
  uint32_t seq0 = be32(tcp + 4);
  uint8_t flags = tcp[13];
  uint16_t id0 = t.v6 ? 0 : be16(ip + 4);
  size_t n = 0;
  // first lets a caller resume: segment s lands in out[n], with n counting from zero in this call.
  for (size_t s = first; s < total && n < out.size(); ++s, ++n) {
    size_t at = s * h.gsoSize;
    size_t len = std::min<size_t>(h.gsoSize, t.payload - at);
    uint8_t* d = out[n].data() + offset;
    std::memcpy(d, ip, hdrs);
    std::memcpy(d + hdrs, ip + hdrs + at, len);
    uint8_t* dt = d + t.ipLen;
    bool last = s + 1 == total;
    // Sequence numbers advance by the payload offset and wrap modulo 2^32, e.g. 0xfffffff0 plus
    // 1388.
    put32(dt + 4, seq0 + uint32_t(at));
    uint8_t f = flags;
    // FIN and PSH stay only on the last segment and CWR only on the first, so the cut packets
    // carry the flags the one segment had.
    if (!last) f &= uint8_t(~(kFin | kPsh));
    if (s > 0) f &= uint8_t(~kCwr);
    dt[13] = f;
    if (t.v6) {
      put16(d + 4, uint16_t(t.tcpLen + len));
    } else {
      put16(d + 2, uint16_t(hdrs + len));
      // Each IPv4 segment gets the first identification plus its index.
      put16(d + 4, uint16_t(id0 + s));
      ipv4Checksum(d);
    }
    // The TCP checksum is zeroed and then computed in full over header and payload, replacing the
    // pseudo-header sum the kernel left.
    put16(dt + 16, 0);
    uint32_t ps = pseudo(d, t.v6, t.tcpLen + len);
    put16(dt + 16, uint16_t(~fold(sum(dt, t.tcpLen + len, ps))));
    sizes[n] = hdrs + len;
  }
  return n;
}

namespace {

// With correct checksums, the folded sum over the IPv4 header, and the one over pseudo-header plus
// TCP segment, both come to 0xffff.
bool checksumOk(std::span<const uint8_t> p, const Tcp& t) {
  if (!t.v6 && fold(sum(p.data(), 20)) != 0xffff) return false;
  uint32_t ps = pseudo(p.data(), t.v6, t.tcpLen + t.payload);
  return fold(sum(p.data() + t.ipLen, t.tcpLen + t.payload, ps)) == 0xffff;
}

}  // namespace

size_t joinable(std::span<const std::span<const uint8_t>> pkts) {
  if (pkts.empty()) return 0;
  Tcp a;
  auto p0 = pkts[0];
  // A packet that is not plain TCP, or that carries no payload, goes alone.
  if (!parseTcp(p0, a) || a.payload == 0) return 1;
  const uint8_t* t0 = p0.data() + a.ipLen;
  uint8_t f0 = t0[13];
  if (f0 != kAck) return 1;  // anything but a plain ACK (a push included) goes alone
  if (!checksumOk(p0, a)) return 1;
  // total is the joined packet's size, the first packet's headers plus all payloads, and is kept
  // within kMaxPacket.
  size_t total = p0.size();
  uint32_t nextSeq = be32(t0 + 4) + uint32_t(a.payload);
  size_t n = 1;
  for (; n < pkts.size(); ++n) {
    auto p = pkts[n];
    // A later packet larger than the first is refused, because the first payload becomes the
    // segment size.
    Tcp b;
    if (!parseTcp(p, b) || b.v6 != a.v6 || b.tcpLen != a.tcpLen || b.payload == 0 || b.payload > a.payload)
      break;
    // Example: with 52 header bytes and 1400-byte payloads the run stops at 46 packets, since a
    // 47th would take the total past 65535.
    if (total + b.payload > kMaxPacket) break;
    const uint8_t* t = p.data() + b.ipLen;
    if (a.v6) {
      // Version, traffic class, flow label; addresses.
      if (std::memcmp(p.data(), p0.data(), 4) != 0 || p[7] != p0[7] ||
          std::memcmp(p.data() + 8, p0.data() + 8, 32) != 0)
        break;
    } else {
      // Type of service, flags (DF), time to live; addresses.
      if (p[1] != p0[1] || p[6] != p0[6] || p[8] != p0[8] ||
          std::memcmp(p.data() + 12, p0.data() + 12, 8) != 0)
        break;
    }
    // Ports, acknowledgment, data offset; window; options.
    if (std::memcmp(t, t0, 4) != 0 || std::memcmp(t + 8, t0 + 8, 5) != 0 ||
        std::memcmp(t + 14, t0 + 14, 2) != 0 || std::memcmp(t + 20, t0 + 20, a.tcpLen - 20) != 0)
      break;
    uint8_t f = t[13];
    // After the first packet, only ACK is allowed, optionally with PSH.
    if ((f & ~kPsh) != kAck) break;
    // A gap or overlap in sequence numbers ends the run; nextSeq wraps the same way the field
    // does.
    if (be32(t + 4) != nextSeq) break;
    if (!checksumOk(p, b)) break;
    total += b.payload;
    nextSeq += uint32_t(b.payload);
    // A shorter segment or a push ends the run.
    if (b.payload < a.payload || (f & kPsh)) {
      ++n;
      break;
    }
  }
  return n;
}

void join(std::span<const std::span<const uint8_t>> pkts, std::vector<uint8_t>& out) {
  out.clear();
  if (pkts.empty()) return;
  VnetHdr h;
  // A single packet gets a default header (no checksum request, no segmentation) and is copied
  // unchanged.
  if (pkts.size() == 1) {
    out.resize(kHdrLen + pkts[0].size());
    writeHdr(h, out.data());
    std::memcpy(out.data() + kHdrLen, pkts[0].data(), pkts[0].size());
    return;
  }
  Tcp a;
  // The run was vetted by joinable(), so the first packet parses and every packet shares its
  // header lengths.
  parseTcp(pkts[0], a);
  size_t hdrs = a.ipLen + a.tcpLen;
  size_t payload = 0;
  for (auto p : pkts) payload += p.size() - hdrs;
  out.resize(kHdrLen + hdrs + payload);
  uint8_t* d = out.data() + kHdrLen;
  std::memcpy(d, pkts[0].data(), hdrs);
  size_t at = hdrs;
  for (auto p : pkts) {
    std::memcpy(d + at, p.data() + hdrs, p.size() - hdrs);
    at += p.size() - hdrs;
  }
  uint8_t* t = d + a.ipLen;
  t[13] = pkts.back()[a.ipLen + 13];  // the last one's push
  // Only the length fields change; the IPv4 header keeps the first packet's identification and
  // gets a fresh checksum.
  if (a.v6) {
    put16(d + 4, uint16_t(a.tcpLen + payload));
  } else {
    put16(d + 2, uint16_t(hdrs + payload));
    ipv4Checksum(d);
  }
  // The kernel finishes the checksum from the pseudo-header sum.
  put16(t + 16, fold(pseudo(d, a.v6, a.tcpLen + payload)));
  h.flags = kNeedsCsum;
  h.gsoType = a.v6 ? kGsoTcp6 : kGsoTcp4;
  h.hdrLen = uint16_t(hdrs);
  // The segment size is the first packet's payload, which every packet but the last has; the
  // kernel cuts the joined packet back at this size.
  h.gsoSize = uint16_t(pkts[0].size() - hdrs);
  h.csumStart = uint16_t(a.ipLen);
  h.csumOffset = 16;
  writeHdr(h, out.data());
}

}  // namespace merivane::platform::tunoffload
