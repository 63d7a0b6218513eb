// Fuzzes the relay path's framing and frame handling: the length-prefixed
// frames of the HTTPS tunnel stream, read from an in-memory stream that
// hands out a few bytes at a time, each frame then handled by the relay as
// a datagram from one of four clients (two tunnels, a UDP address, a peer
// relay), with the relay address field read back and written again.
//
// Input: one byte of settings (bit 0: the relay checks tickets; bits 1-3:
// bytes per read, 0 for all at once), then the tunnel stream. Each input
// starts a fresh relay, so nothing carries over between inputs.
// Nothing may crash; no answer is larger than the frame it answers plus a
// key (no amplification), and every frame read writes back to its bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "proto/relayaddr.h"
#include "relay/relay.h"

using namespace merivane;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

struct MemStream {
  std::span<const uint8_t> rest;
  size_t step;  // bytes per read; 0: as many as asked
  base::Result<size_t> read(std::span<uint8_t> b) {
    if (rest.empty()) return base::fail(base::Error("EOF").withKind("eof"));
    size_t n = std::min(b.size(), rest.size());
    if (step) n = std::min(n, step);
    std::memcpy(b.data(), rest.data(), n);
    rest = rest.subspan(n);
    return n;
  }
};

std::vector<uint8_t> secret() { return std::vector<uint8_t>(32, 0x5c); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  relay::Options o;
  if (data[0] & 1) o.ticketSecret = secret();
  o.peers = {relay::udp::endpoint(boost::asio::ip::make_address("192.0.2.9"), 3478)};
  o.self = relay::udp::endpoint(boost::asio::ip::make_address("192.0.2.1"), 3478);
  o.rate = 50;
  o.burst = 20;
  o.unixNow = [] { return int64_t{1700000000}; };
  relay::Relay r(o, base::Logf::discard());

  const relay::ClientAddr clients[] = {
      relay::ClientAddr::ofTunnel(1),
      relay::ClientAddr::ofUDP(relay::udp::endpoint(boost::asio::ip::make_address("198.51.100.7"), 41641)),
      relay::ClientAddr::ofTunnel(2),
      relay::ClientAddr::ofUDP(o.peers.front()),
  };

  MemStream s{std::span<const uint8_t>(data + 1, size - 1), static_cast<size_t>((data[0] >> 1) & 7)};
  static std::vector<uint8_t> buf(proto::kMaxTunnelFrame);
  auto now = relay::Clock::time_point{} + std::chrono::hours(1000);
  std::vector<relay::Outgoing> out;
  for (size_t i = 0;; i++) {
    auto f = proto::ReadTunnelFrame(s, std::span<uint8_t>(buf));
    if (!f) break;
    auto again = proto::encodeTunnelFrame(*f);
    check(again && again->size() == f->size() + 2 && std::equal(f->begin(), f->end(), again->begin() + 2));

    if (auto ep = proto::ReadRelayAddr(*f)) {
      uint8_t field[proto::kRelayAddrLen];
      proto::PutRelayAddr(field, *ep);
      check(proto::ReadRelayAddr(field) == ep);
    }

    const auto& from = clients[i % 4];
    out.clear();
    r.handle(*f, from, now, out);
    for (const auto& g : out) check(!g.bytes.empty() && g.bytes.size() <= f->size() + proto::Key::kSize);
    now += std::chrono::seconds(7);
    if (i % 8 == 7) r.expire(now);
    if (i % 16 == 15) r.forget(clients[0]);
  }
  return 0;
}
