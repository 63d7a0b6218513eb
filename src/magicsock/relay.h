// The relay side of the magic socket: frames between the device and relay
// servers (over UDP, or over an HTTPS tunnel when UDP does not get through),
// the home relay choice and the tunnel's timing rules. The Conn keeps the
// state under its lock; this header holds the records and the frame codec.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "proto/key.h"
#include "proto/netaddr.h"
#include "wg/clock.h"

namespace merivane::magicsock {

using namespace std::chrono_literals;

// The relay tunnel's byte stream (an upgraded HTTPS connection).
class TunnelStream {
 public:
  virtual ~TunnelStream() = default;
  virtual base::Result<size_t> read(std::span<uint8_t> b) = 0;
  virtual base::Status write(std::span<const uint8_t> b, const base::Context& ctx) = 0;
  virtual base::Status close() = 0;
};
using TunnelDialer =
    std::function<base::Result<std::shared_ptr<TunnelStream>>(const base::Context& ctx, const std::string& relay)>;

// Frame types. Device to relay: hello, deliver, probe, forward. Relay to
// device: acknowledgement (1), payload from a peer (2), probe answer (4).
inline constexpr uint8_t kRelayHello = 1;
inline constexpr uint8_t kRelayAck = 1;
inline constexpr uint8_t kRelayDeliver = 2;
inline constexpr uint8_t kRelayProbe = 3;
inline constexpr uint8_t kRelayPong = 4;
inline constexpr uint8_t kRelayForward = 5;

inline constexpr size_t kRelayTicketLen = 40;
// A hello with a ticket: type, key, the ticket's first 8 bytes, a stamp (8),
// and a MAC (32) that proves the rest of the ticket.
inline constexpr size_t kRelayHelloLen = 1 + 32 + 8 + 8 + 32;
inline constexpr size_t kRelayNonceLen = 8;
inline constexpr size_t kRelayProbeLen = 1 + kRelayNonceLen;  // probe and answer: 9 bytes
inline constexpr size_t kRelayDeliverHeader = 1 + 32;          // type and key

inline constexpr auto kRelayHelloEvery = 10s;   // more than this since the last hello
inline constexpr auto kRelayProbeEvery = 20s;   // more than this since the last round
inline constexpr auto kRelayPongFresh = 60s;    // a relay answering within this is a candidate home
inline constexpr auto kRelaySilent = 30s;       // no acknowledgement for more than this
inline constexpr auto kRelayUp = 30s;           // status: acknowledged within this
inline constexpr auto kTunnelOpenGrace = 8s;    // no tunnel this soon after the socket opened
inline constexpr auto kTunnelNoAck = 18s;       // without a tunnel: no UDP ack for more than this
inline constexpr auto kTunnelMinAge = 30s;      // a tunnel is kept at least this long
inline constexpr auto kTunnelKeepNoAck = 20s;   // with a tunnel: no UDP ack for more than this
inline constexpr auto kTunnelRedial = 5s;       // more than this between dial attempts
inline constexpr auto kTunnelDialTimeout = 15s;
inline constexpr size_t kTunnelBuffer = 65535;  // the reader's frame buffer
inline constexpr size_t kTunnelQueue = 512;     // frames queued towards the engine

// One relay of the current list and what its probes measured.
struct relayProbe {
  proto::IPPort addr;
  std::array<uint8_t, kRelayNonceLen> nonce{};  // of the last probe
  wg::Mono sentAt{};                            // the unanswered probe; zero when answered
  std::chrono::nanoseconds rtt{0};              // smoothed; 0 until the first answer
  wg::Mono lastPong{};                          // the last answer

  explicit relayProbe(const proto::IPPort& a);
  // A probe answer with this nonce arrived at now: updates the smoothed RTT
  // (new = (sample + 3 × old) / 4); false when the nonce is not ours.
  bool answer(std::span<const uint8_t> nonce, wg::Mono now);
  // Answered a probe within kRelayPongFresh.
  bool answering(wg::Mono now) const { return lastPong != wg::Mono{} && now - lastPong < kRelayPongFresh; }
};

// The home relay choice among the probed relays: the index of the relay to
// move home to, or nothing to stay. `silent`: no acknowledgement from the
// home relay for more than kRelaySilent.
std::optional<size_t> chooseHome(const std::vector<relayProbe>& relays, const proto::IPPort& home, bool silent,
                                 wg::Mono now);

// The open HTTPS tunnel to one relay. Writes are serialised; reads belong to
// the tunnel's reader alone.
struct tunnelConn {
  proto::IPPort relay;
  std::shared_ptr<TunnelStream> rwc;
  std::mutex wmu;
  wg::Mono opened{};

  tunnelConn(const proto::IPPort& r, std::shared_ptr<TunnelStream> s) : relay(r), rwc(std::move(s)) {}
  // One frame with a single write on the stream.
  base::Status write(std::span<const uint8_t> frame);
};

// Frames a device writes. The relay address field names a peer's home relay
// (its IPv6 form; IPv4 as ::ffff:a.b.c.d).
// A hello shows the ticket's first 8 bytes and proves the other 32 with
// HMAC-SHA256 under them of "merivane-relay-hello-v1", the key, those 8
// bytes and the stamp (big-endian), so that a copy of it is no ticket of its
// own; the relay takes a hello from a new address only with a stamp newer
// than the last it took. Without a 40-byte ticket: type, key and whatever
// ticket there is.
std::vector<uint8_t> helloFrame(const proto::Key& self, std::span<const uint8_t> ticket, uint64_t stamp);
// Stamps for hellos: the wall clock in Unix nanoseconds, strictly growing
// within the process.
uint64_t nextHelloStamp();
std::vector<uint8_t> probeFrame(std::span<const uint8_t, kRelayNonceLen> nonce);
// A type-2 frame (peerHome invalid or equal to home) or a type-5 frame into
// out, which is reused.
void payloadFrame(std::vector<uint8_t>& out, std::span<const uint8_t> payload, const proto::Key& peer,
                  const proto::IPPort& home, const proto::IPPort& peerHome);

}  // namespace merivane::magicsock
