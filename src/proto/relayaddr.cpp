/*
 * Encodes and decodes the 18-byte relay address field and builds length-prefixed tunnel frames. An
 * address is stored as 16 IPv6 bytes followed by a big-endian port, and decoding unmaps IPv4.
 * Stream errors become base errors, with EOF split by whether any bytes had arrived.
 */
#include "proto/relayaddr.h"

#include <cstring>

namespace merivane::proto {

namespace ip = boost::asio::ip;

void PutRelayAddr(std::span<uint8_t> dst, const ip::address& addr, uint16_t port) {
  // IPv4 is written in its ::ffff: mapped form, so the field always holds 16 address bytes.
  ip::address_v6 v6 = addr.is_v4() ? ip::make_address_v6(ip::v4_mapped, addr.to_v4()) : addr.to_v6();
  auto raw = v6.to_bytes();
  std::memcpy(dst.data(), raw.data(), raw.size());
  dst[16] = uint8_t(port >> 8);
  dst[17] = uint8_t(port);
}

std::optional<ip::udp::endpoint> ReadRelayAddr(std::span<const uint8_t> src) {
  if (src.size() < kRelayAddrLen) {
    return std::nullopt;
  }
  ip::address_v6::bytes_type raw;
  std::memcpy(raw.data(), src.data(), raw.size());
  ip::address_v6 v6(raw);
  uint16_t port = static_cast<uint16_t>(src[16] << 8 | src[17]);
  // A mapped address is returned as plain IPv4, the reverse of PutRelayAddr.
  if (v6.is_v4_mapped()) {
    return ip::udp::endpoint(ip::make_address_v4(ip::v4_mapped, v6), port);
  }
  return ip::udp::endpoint(v6, port);
}

base::Result<std::vector<uint8_t>> encodeTunnelFrame(std::span<const uint8_t> b) {
  if (b.size() > kMaxTunnelFrame) {
    return base::fail("frame too large");
  }
  // The two length bytes come first, high byte first. kMaxTunnelFrame keeps the length within 16
  // bits.
  std::vector<uint8_t> out(2 + b.size());
  out[0] = uint8_t(b.size() >> 8);
  out[1] = uint8_t(b.size());
  if (!b.empty()) {
    std::memcpy(out.data() + 2, b.data(), b.size());
  }
  return out;
}

base::Error tunnelStreamError(const boost::system::error_code& ec, size_t got) {
  if (ec == boost::asio::error::eof) {
    // got counts the bytes of the current part. Zero means the stream ended cleanly between parts.
    if (got == 0) {
      return base::Error("EOF").withKind("eof");
    }
    return base::Error("unexpected EOF").withKind("unexpected_eof");
  }
  base::Error e(ec.message());
  // Only system-category codes carry an errno value.
  if (ec.category() == boost::system::system_category()) {
    e.setErrno(ec.value());
  }
  return e;
}

}  // namespace merivane::proto
