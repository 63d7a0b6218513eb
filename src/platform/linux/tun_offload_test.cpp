// TCP segmentation and joining for the TUN device's offloads, on hand-built
// packets whose checksums are checked by a plain word-by-word sum.
#include <gtest/gtest.h>

#include "platform/linux/tun_offload.h"

namespace merivane::platform::tunoffload {
namespace {

using Bytes = std::vector<uint8_t>;

// RFC 1071, one 16-bit word at a time.
uint16_t plainChecksum(const Bytes& b, size_t from, size_t to, uint32_t s = 0) {
  // Adds big-endian 16-bit words and pads an odd final byte with zero; over a region whose stored
  // checksum is right, the result is 0 after inversion.
  for (size_t i = from; i < to; i += 2) s += uint32_t(b[i] << 8 | (i + 1 < to ? b[i + 1] : 0));
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return uint16_t(~s);
}

// The unfolded pseudo-header sum: the addresses, protocol 6 and the TCP length.
uint32_t pseudoSum(const Bytes& p, bool v6, size_t tcpLen) {
  uint32_t s = 0;
  size_t from = v6 ? 8 : 12, to = v6 ? 40 : 20;
  for (size_t i = from; i < to; i += 2) s += uint32_t(p[i] << 8 | p[i + 1]);
  return s + 6 + uint32_t(tcpLen);
}

// Checks the IPv4 header checksum and the TCP checksum without using the code under test.
bool tcpChecksumValid(const Bytes& p, bool v6) {
  size_t ip = v6 ? 40 : 20;
  if (!v6 && plainChecksum(p, 0, 20) != 0) return false;
  return plainChecksum(p, ip, p.size(), pseudoSum(p, v6, p.size() - ip)) == 0;
}

// The defaults describe one 100-byte ACK segment; tests change fields to vary the flow or the
// segment.
struct Spec {
  bool v6 = false;
  uint32_t seq = 1000;
  size_t payload = 100;
  uint8_t flags = 0x10;  // ACK
  uint16_t srcPort = 40000;
  uint16_t id = 7;
  uint32_t tsval = 12345;
  uint8_t fill = 0;
};

// IPv4 (20 bytes) or IPv6 (40) with TCP and a 12-byte timestamp option.
Bytes makeTcp(const Spec& s) {
  // The TCP header is 32 bytes: 20 fixed plus the 12 option bytes.
  size_t ip = s.v6 ? 40 : 20, tcp = 32;
  Bytes p(ip + tcp + s.payload);
  if (s.v6) {
    p[0] = 0x60;
    p[4] = uint8_t((tcp + s.payload) >> 8);
    p[5] = uint8_t(tcp + s.payload);
    p[6] = 6;
    p[7] = 64;
    p[8 + 15] = 1;   // fd00::1
    p[24 + 15] = 2;  // fd00::2
    p[8] = p[24] = 0xfd;
  } else {
    p[0] = 0x45;
    p[2] = uint8_t(p.size() >> 8);
    p[3] = uint8_t(p.size());
    p[4] = uint8_t(s.id >> 8);
    p[5] = uint8_t(s.id);
    p[6] = 0x40;  // DF
    p[8] = 64;
    p[9] = 6;
    p[12] = 10, p[15] = 1;
    p[16] = 10, p[19] = 2;
    // The IPv4 header checksum is computed while its field is still zero.
    uint16_t c = plainChecksum(p, 0, 20);
    p[10] = uint8_t(c >> 8);
    p[11] = uint8_t(c);
  }
  uint8_t* t = p.data() + ip;
  t[0] = uint8_t(s.srcPort >> 8), t[1] = uint8_t(s.srcPort);
  t[2] = 0x14, t[3] = 0x51;
  for (int i = 0; i < 4; ++i) t[4 + i] = uint8_t(s.seq >> (24 - 8 * i));
  t[8] = 0, t[9] = 0, t[10] = 0x30, t[11] = 0x39;  // ack
  t[12] = uint8_t((tcp / 4) << 4);
  t[13] = s.flags;
  t[14] = 0x01, t[15] = 0xf5;  // window
  // The option bytes are the same in every packet except the timestamp value, which one case
  // alters to break a run.
  t[20] = 1, t[21] = 1, t[22] = 8, t[23] = 10;
  for (int i = 0; i < 4; ++i) t[24 + i] = uint8_t(s.tsval >> (24 - 8 * i));
  // Payload bytes depend on the sequence number, so a segment copied from the wrong offset fails
  // the comparison.
  for (size_t i = 0; i < s.payload; ++i) p[ip + tcp + i] = uint8_t(s.fill + i * 13 + (s.seq + i) % 251);
  // The TCP checksum is computed last, while its field is still zero.
  uint16_t c = plainChecksum(p, ip, p.size(), pseudoSum(p, s.v6, tcp + s.payload));
  t[16] = uint8_t(c >> 8);
  t[17] = uint8_t(c);
  return p;
}

// Reads the packets back through segment() as the kernel would hand the
// joined one over.
std::vector<Bytes> resegment(const Bytes& joined) {
  // Parses the header join() wrote and segments the packet after it.
  VnetHdr h = parseHdr(joined.data());
  std::span<const uint8_t> pkt(joined.data() + kHdrLen, joined.size() - kHdrLen);
  auto count = segmentCount(h, pkt);
  EXPECT_TRUE(count);
  if (!count) return {};
  // 70000-byte buffers hold any packet up to kMaxPacket past the 16-byte offset.
  std::vector<Bytes> store(*count, Bytes(70000));
  std::vector<std::span<uint8_t>> out(store.begin(), store.end());
  std::vector<size_t> sizes(*count);
  // All segments go out in one call, each written 16 bytes into its buffer; the offset is stripped
  // again below.
  size_t n = segment(h, pkt, 0, out, sizes, 16);
  EXPECT_EQ(n, *count);
  std::vector<Bytes> res;
  for (size_t i = 0; i < n; ++i) res.emplace_back(store[i].begin() + 16, store[i].begin() + 16 + long(sizes[i]));
  return res;
}

TEST(TunOffload, SegmentsLargeReadsWithCorrectHeaders) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    Spec s;
    s.v6 = v6;
    // 4000 bytes at 1388 per segment give 1388, 1388 and 1224.
    s.payload = 4000;
    s.flags = 0x18;  // ACK | PSH
    // The sequence starts 16 below 2^32, so the second segment's number wraps past zero.
    s.seq = 0xfffffff0;  // wraps
    Bytes big = makeTcp(s);
    size_t ip = v6 ? 40 : 20;
    // As the kernel hands it over: the TCP checksum left as the pseudo-header sum.
    uint32_t ps = pseudoSum(big, v6, big.size() - ip);
    while (ps >> 16) ps = (ps & 0xffff) + (ps >> 16);
    // Stores the folded, not inverted, pseudo-header sum, which segment() has to replace.
    big[ip + 16] = uint8_t(ps >> 8);
    big[ip + 17] = uint8_t(ps);
    // hdrLen is 52 or 72, the IP header plus the 32-byte TCP header; csumStart points at the TCP
    // header and csumOffset 16 at its checksum field.
    VnetHdr h{kNeedsCsum, v6 ? kGsoTcp6 : kGsoTcp4, uint16_t(ip + 32), 1388, uint16_t(ip), 16};
    ASSERT_EQ(*segmentCount(h, big), 3u);
    // Two buffers now, the third in a second call.
    std::vector<Bytes> store(3, Bytes(1600));
    std::vector<std::span<uint8_t>> out(store.begin(), store.end());
    size_t sizes[3];
    ASSERT_EQ(segment(h, big, 0, std::span(out).first(2), std::span(sizes, 2), 16), 2u);
    // Resumes at segment 2, as a reader with too few buffers would in a second call.
    ASSERT_EQ(segment(h, big, 2, std::span(out).subspan(2), std::span(sizes + 2, 1), 16), 1u);
    Bytes payload;
    const size_t want[] = {1388, 1388, 1224};
    for (int i = 0; i < 3; ++i) {
      Bytes p(store[i].begin() + 16, store[i].begin() + 16 + long(sizes[i]));
      ASSERT_EQ(p.size(), ip + 32 + want[i]);
      EXPECT_TRUE(tcpChecksumValid(p, v6)) << "segment " << i;
      uint32_t seq = uint32_t(p[ip + 4]) << 24 | uint32_t(p[ip + 5]) << 16 | uint32_t(p[ip + 6]) << 8 | p[ip + 7];
      EXPECT_EQ(seq, s.seq + uint32_t(1388 * i));
      EXPECT_EQ(p[ip + 13], i == 2 ? 0x18 : 0x10) << "push only on the last";
      if (v6) {
        EXPECT_EQ(size_t(p[4] << 8 | p[5]), 32 + want[i]);
      } else {
        EXPECT_EQ(size_t(p[2] << 8 | p[3]), p.size());
        // Only the low byte is checked; the identifications are 7, 8 and 9.
        EXPECT_EQ(p[5], 7 + i) << "IP identification counts up";
      }
      payload.insert(payload.end(), p.begin() + long(ip + 32), p.end());
    }
    // The concatenated payloads must equal the original payload.
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), big.begin() + long(ip + 32)));
  }
}

TEST(TunOffload, CompletesChecksumOfSinglePackets) {
  Spec s;
  // An odd length exercises the tail padding in sum().
  s.payload = 333;  // odd
  Bytes p = makeTcp(s);
  Bytes want = p;
  uint32_t ps = pseudoSum(p, false, p.size() - 20);
  while (ps >> 16) ps = (ps & 0xffff) + (ps >> 16);
  // Byte 36 is the TCP checksum field: the 20-byte IPv4 header plus offset 16.
  p[36] = uint8_t(ps >> 8);
  p[37] = uint8_t(ps);
  VnetHdr h{kNeedsCsum, kGsoNone, 0, 0, 20, 16};
  Bytes buf(2000);
  std::span<uint8_t> out[] = {buf};
  size_t size = 0;
  ASSERT_EQ(segment(h, p, 0, out, std::span(&size, 1), 16), 1u);
  // The completed packet must match the one built with its full checksum.
  EXPECT_EQ(Bytes(buf.begin() + 16, buf.begin() + 16 + long(size)), want);

  // With csumStart at the packet's end, the field at csumStart+16 lies past it.
  h.csumStart = uint16_t(p.size());
  EXPECT_FALSE(segmentCount(h, p)) << "checksum field past the end";
  // Segmentation type 3 is neither none nor a TCP type, so it is refused.
  VnetHdr udp{0, 3, 0, 1000, 0, 0};
  EXPECT_FALSE(segmentCount(udp, p)) << "unsupported segmentation type";
  // An IPv4 packet under an IPv6 segmentation type fails the family check.
  VnetHdr wrongFamily{kNeedsCsum, kGsoTcp6, 52, 1000, 20, 16};
  EXPECT_FALSE(segmentCount(wrongFamily, p));
}

std::vector<std::span<const uint8_t>> spans(const std::vector<Bytes>& v) {
  return {v.begin(), v.end()};
}

// A run of segments of one flow; seq and IP identification consecutive.
std::vector<Bytes> run(bool v6, std::vector<size_t> sizes) {
  std::vector<Bytes> out;
  Spec s;
  s.v6 = v6;
  for (size_t i = 0; i < sizes.size(); ++i) {
    s.payload = sizes[i];
    out.push_back(makeTcp(s));
    // Each packet starts where the previous payload ended and takes the next identification, as
    // segment() would produce them.
    s.seq += uint32_t(sizes[i]);
    s.id++;
  }
  return out;
}

TEST(TunOffload, JoinsOneFlowAndSplitsBackExactly) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    auto pkts = run(v6, {1368, 1368, 1368, 500});
    // Byte 13 of the TCP header holds the flags.
    pkts.back()[(v6 ? 40 : 20) + 13] = 0x18;  // push on the last
    // Recompute the last one's checksum after the flag change.
    {
      Bytes& p = pkts.back();
      size_t ip = v6 ? 40 : 20;
      // joinable() checks every checksum, so the last packet's checksum must be made valid again
      // after its flags change.
      p[ip + 16] = p[ip + 17] = 0;
      uint16_t c = plainChecksum(p, ip, p.size(), pseudoSum(p, v6, p.size() - ip));
      p[ip + 16] = uint8_t(c >> 8);
      p[ip + 17] = uint8_t(c);
    }
    auto sp = spans(pkts);
    // Three full segments and a shorter one with push form one run of four.
    ASSERT_EQ(joinable(sp), 4u);
    Bytes joined;
    join(sp, joined);
    VnetHdr h = parseHdr(joined.data());
    EXPECT_EQ(h.gsoType, v6 ? kGsoTcp6 : kGsoTcp4);
    EXPECT_EQ(h.flags, kNeedsCsum);
    EXPECT_EQ(h.gsoSize, 1368);
    EXPECT_EQ(h.csumStart, v6 ? 40 : 20);
    EXPECT_EQ(h.csumOffset, 16);
    EXPECT_EQ(joined.size(), kHdrLen + (v6 ? 40u : 20u) + 32 + 1368 * 3 + 500);
    auto back = resegment(joined);
    ASSERT_EQ(back.size(), pkts.size());
    // Byte-for-byte equality shows that splitting restores flags, lengths, identifications and
    // checksums.
    for (size_t i = 0; i < pkts.size(); ++i) EXPECT_EQ(back[i], pkts[i]) << "packet " << i;
  }
  // One packet: the plain header in front of it.
  auto one = run(false, {100});
  // A single packet comes out behind a plain header with no segmentation.
  Bytes joined;
  join(spans(one), joined);
  EXPECT_EQ(parseHdr(joined.data()).gsoType, kGsoNone);
  EXPECT_EQ(Bytes(joined.begin() + kHdrLen, joined.end()), one[0]);
}

TEST(TunOffload, JoinsNeverAcrossFlowsOrOddPackets) {
  struct Case {
    const char* what;
    std::function<void(std::vector<Bytes>&)> change;  // applied to a run of four 1000-byte segments
    size_t want;
  };
  // Recomputes the IPv4 header checksum (for IPv4) and the TCP checksum after a change, so only
  // the changed field decides each case.
  auto resum = [](Bytes& p, bool v6) {
    size_t ip = v6 ? 40 : 20;
    if (!v6) {
      p[10] = p[11] = 0;
      uint16_t c = plainChecksum(p, 0, 20);
      p[10] = uint8_t(c >> 8), p[11] = uint8_t(c);
    }
    p[ip + 16] = p[ip + 17] = 0;
    uint16_t c = plainChecksum(p, ip, p.size(), pseudoSum(p, v6, p.size() - ip));
    p[ip + 16] = uint8_t(c >> 8), p[ip + 17] = uint8_t(c);
  };
  // Offsets are into IPv4 packets with TCP at byte 20: 21 is the source port's low byte, 27 the
  // sequence number's, 31 the acknowledgment's, 33 the flags, 47 the timestamp value's last byte
  // and 60 a payload byte; cases without resum keep a wrong checksum.
  std::vector<Case> cases = {
      {"all joinable", [](auto&) {}, 4},
      {"another source port", [&](auto& v) { v[2][21] ^= 1; resum(v[2], false); }, 2},
      {"a SYN first", [&](auto& v) { v[0][33] = 0x12; resum(v[0], false); }, 1},
      {"a FIN in the middle", [&](auto& v) { v[1][33] = 0x11; resum(v[1], false); }, 1},
      {"a push in the middle ends the run", [&](auto& v) { v[1][33] = 0x18; resum(v[1], false); }, 2},
      {"a push first goes alone", [&](auto& v) { v[0][33] = 0x18; resum(v[0], false); }, 1},
      {"a gap in sequence", [&](auto& v) { v[2][27] ^= 1; resum(v[2], false); }, 2},
      {"another timestamp", [&](auto& v) { v[3][47] ^= 1; resum(v[3], false); }, 3},
      {"another acknowledgment", [&](auto& v) { v[1][31] ^= 1; resum(v[1], false); }, 1},
      {"another TTL", [&](auto& v) { v[2][8] = 3; resum(v[2], false); }, 2},
      {"a bad checksum", [&](auto& v) { v[1][60] ^= 0xff; }, 1},
      {"a bad checksum first", [&](auto& v) { v[0][60] ^= 0xff; }, 1},
      {"a fragment", [&](auto& v) { v[1][6] = 0x20; resum(v[1], false); }, 1},
      {"IPv4 options", [&](auto& v) { v[0][0] = 0x46; }, 1},
      {"a shorter one ends the run", [&](auto& v) {
         Spec s;
         s.seq = 3000, s.payload = 200, s.id = 9;
         // A 200-byte segment at 3000 follows on but is shorter, so it ends the run as the third
         // packet.
         v[2] = makeTcp(s);
         Spec t;
         t.seq = 3200, t.payload = 1000, t.id = 10;
         v[3] = makeTcp(t);
       }, 3},
      {"a larger one", [&](auto& v) {
         Spec s;
         s.seq = 2000, s.payload = 1200, s.id = 9;
         // 1200 bytes is more than the first payload, so the run stops before this packet.
         v[2] = makeTcp(s);
       }, 2},
      {"a pure ACK first", [&](auto& v) {
         Spec s;
         s.payload = 0;
         // With no payload in the first packet, nothing joins.
         v[0] = makeTcp(s);
       }, 1},
  };
  for (auto& c : cases) {
    // Each case starts from a fresh run at sequence numbers 1000, 2000, 3000 and 4000.
    auto pkts = run(false, {1000, 1000, 1000, 1000});
    c.change(pkts);
    EXPECT_EQ(joinable(spans(pkts)), c.want) << c.what;
  }
  // IPv6 with an extension header (hop-by-hop) before TCP.
  auto v6 = run(true, {1000, 1000});
  // A next header of 0 makes parseTcp() refuse the packet, since only TCP directly after the fixed
  // header is accepted.
  v6[1][6] = 0;
  EXPECT_EQ(joinable(spans(v6)), 1u) << "IPv6 extension header";
  // Once the first packet is refused too, it goes alone.
  v6[0][6] = 0;
  EXPECT_EQ(joinable(spans(v6)), 1u);
  // Mixed families.
  auto mixed = run(false, {1000});
  mixed.push_back(run(true, {1000})[0]);
  EXPECT_EQ(joinable(spans(mixed)), 1u);
  // Never past the largest packet.
  auto many = run(false, std::vector<size_t>(60, 1400));
  auto sm = spans(many);
  size_t n = joinable(sm);
  // 52 header bytes plus n payloads of 1400 must stay within 65535, which gives 46.
  EXPECT_EQ(n, (65535 - 52) / 1400);
  Bytes joined;
  join(std::span(sm).first(n), joined);
  // The joined packet, without its device header, fits the device's limit.
  EXPECT_LE(joined.size() - kHdrLen, kMaxPacket);
}

}  // namespace
}  // namespace merivane::platform::tunoffload
