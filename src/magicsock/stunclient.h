// The STUN side of the magic socket: rounds of Binding requests to the STUN
// server and up to three relays, the answers, the NAT verdict and the
// endpoint list published to the agent.
//
// It owns no socket and reads no clock of its own: the Conn hands it a send
// function that writes on the magic socket, its local port (0 while the
// socket is closed), the relay list and a clock, and calls round() and
// publish() from its housekeeping loop and handleSTUN() from its receive
// path. It keeps its own lock; no send and no callback happens under it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "magicsock/conn.h"
#include "proto/netaddr.h"
#include "stun/stun.h"
#include "wg/clock.h"

namespace merivane::magicsock {

// Timings of the STUN rounds.
inline constexpr std::chrono::seconds kStunRoundEvery{20};   // housekeeping starts a round after this
inline constexpr std::chrono::seconds kStunPublishEvery{5};  // and publishes after this
inline constexpr std::chrono::seconds kStunTxLife{60};       // unanswered requests are forgotten
inline constexpr std::chrono::seconds kStunServerFresh{40};  // relays stand in for a silent STUN server
inline constexpr size_t kStunRelayTargets = 3;

// A request awaiting its answer.
struct stunProbe {
  IPPort to;
  Mono sentAt{};
  uint64_t round = 0;
};

// The latest answer from one target.
struct stunResult {
  IPPort mapped;
  Mono at{};
  uint64_t round = 0;
};

struct StunTxIDHash {
  size_t operator()(const stun::TxID& t) const noexcept;
};

class StunClient final : public StunHook {
 public:
  struct Env {
    // Writes one datagram from the magic socket.
    std::function<base::Status(std::span<const uint8_t>, const IPPort&)> send;
    // The magic socket's local port; 0 while it is closed.
    std::function<uint16_t()> localPort;
    // The relay list (in the Conn's order); the first three are asked too.
    std::function<std::vector<IPPort>()> relays;
    // The machine's IPv4 interface addresses; interfaceIPv4Addrs when null.
    std::function<base::Result<std::vector<IPAddr>>()> interfaces;
    // Receives each newly published endpoint list.
    std::function<void(const std::vector<std::string>&)> onEndpoints;
    std::shared_ptr<wg::Clock> clock;  // the system clock when null
    base::Logf logf;
    bool noRelay = false;  // relays are switched off: ask the STUN server only
  };

  explicit StunClient(Env env);

  // The STUN server (invalid for none). True when it changed; the caller
  // then starts a round so that the new server is asked at once.
  bool setServer(const IPPort& server) override;
  // Local address ranges never published (the mesh prefix).
  void skipLocalPrefixes(std::vector<proto::IPPrefix> skip) override;

  // StunHook.
  // An answer from any source: parsed, matched to its request by
  // transaction ID and source, and recorded.
  void handleSTUN(std::span<const uint8_t> b, const IPPort& from) override;
  // One round: a request to every target (nothing while the socket is closed).
  void round() override;
  // Publishes the endpoint list and NAT type when either changed.
  void publish() override;
  std::vector<std::string> endpoints() override;
  std::string natType() override;
  IPPort stunServer() override;
  IPPort stunMapped() override;
  void notePeerReflexive(const IPPort& a, Mono at) override;

  // For tests and status: the current round number and the latest result
  // per target.
  uint64_t currentRound();
  std::map<IPPort, stunResult> results();
  size_t pendingRequests();

 private:
  Mono now() const { return clock_->mono(); }
  std::string natTypeLocked(Mono t) const;
  void classifyNATLocked(uint64_t round, Mono t);
  // What the endpoint list needs from outside, read without the lock.
  struct LocalView {
    uint16_t port = 0;
    std::vector<IPAddr> interfaces;
  };
  LocalView localView();
  std::vector<std::string> endpointsLocked(const LocalView& v, Mono t);

  Env env_;
  std::shared_ptr<wg::Clock> clock_;
  base::Logf logf_;

  std::mutex mu_;
  IPPort stunAddr_;
  std::unordered_map<stun::TxID, stunProbe, StunTxIDHash> stunTx_;
  std::map<IPPort, stunResult> stunSeen_;
  uint64_t stunRound_ = 0;
  std::string natType_;
  Mono natAt_{};
  IPPort stunMapped_;
  std::unordered_map<IPPort, Mono> peerRefl_;
  std::vector<std::string> lastEps_;
  std::string lastNAT_;
  std::vector<proto::IPPrefix> skip_;

  // Held across one whole publish, callback included, so that lists reach
  // the agent in the order they were computed.
  std::mutex publishMu_;
};

}  // namespace merivane::magicsock
