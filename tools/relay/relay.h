// The relay's frame handling, free of sockets and clocks: a datagram from a
// client (a UDP address or a tunnel connection) goes in, the datagrams to
// send come out. Every input is untrusted; whatever does not fit is dropped
// and counted.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "base/log.h"
#include "proto/key.h"

namespace merivane::relay {

using Clock = std::chrono::steady_clock;
using udp = boost::asio::ip::udp;

// Frame types.
inline constexpr uint8_t kHello = 1;  // also the acknowledgement's first byte
inline constexpr uint8_t kDeliver = 2;
inline constexpr uint8_t kProbe = 3;
inline constexpr uint8_t kProbeAnswer = 4;
inline constexpr uint8_t kForward = 5;

// Where a client's frames come from and its answers go: a UDP address, or
// (tunnel != 0) one tunnel connection.
struct ClientAddr {
  udp::endpoint ep;
  uint64_t tunnel = 0;

  static ClientAddr ofUDP(udp::endpoint e) { return {std::move(e), 0}; }
  static ClientAddr ofTunnel(uint64_t id) { return {udp::endpoint(), id}; }
  bool isTunnel() const { return tunnel != 0; }

  friend bool operator==(const ClientAddr& a, const ClientAddr& b) { return a.tunnel == b.tunnel && a.ep == b.ep; }
  friend bool operator<(const ClientAddr& a, const ClientAddr& b) {
    return a.tunnel != b.tunnel ? a.tunnel < b.tunnel : a.ep < b.ep;
  }
};

std::string toString(const ClientAddr& a);

struct Outgoing {
  ClientAddr to;
  std::vector<uint8_t> bytes;
};

// Why a datagram was dropped.
enum class Drop {
  kSize,          // too short or too long for its type
  kType,          // unknown frame type
  kStun,          // a STUN message other than a Binding request, over a tunnel, or
                  // smaller than its answer would be
  kTicket,        // hello without a valid ticket (or proof of one)
  kSender,        // delivery or forward from an address with no registration
  kDestination,   // no registration for the destination key
  kRelay,         // forward naming a relay that is neither this one nor a peer
  kRate,          // over the per-source rate
  kStale,         // hello no newer than its key's registration, from an address
                  // that registration does not use (a replayed hello)
};
inline constexpr size_t kDropKinds = 9;
std::string_view dropName(Drop d);

struct Stats {
  uint64_t received = 0;
  uint64_t stun = 0;       // Binding requests answered
  uint64_t hellos = 0;     // hellos acknowledged
  uint64_t probes = 0;     // probes answered
  uint64_t delivered = 0;  // payloads delivered to a client registered here
  uint64_t forwarded = 0;  // payloads sent on to a peer relay
  std::array<uint64_t, kDropKinds> drops{};

  uint64_t dropped(Drop d) const { return drops[static_cast<size_t>(d)]; }
  uint64_t droppedTotal() const;
};

struct Options {
  // The relays' shared ticket secret; empty: any ticket (or none) is taken.
  std::vector<uint8_t> ticketSecret;
  // Relays that forwards go to and are taken from.
  std::vector<udp::endpoint> peers;
  // This relay's own address as relay address fields name it; an
  // unspecified address matches any address with this port.
  udp::endpoint self;
  // A registration lasts this long after its last hello.
  std::chrono::nanoseconds registrationTTL = std::chrono::seconds(60);
  // Datagrams per second per source (peer relays exempt); 0: no limit.
  double rate = 0;
  double burst = 0;  // bucket size; the rate when 0
  // The wall clock in Unix seconds, for ticket expiry.
  std::function<int64_t()> unixNow;
};

class Relay {
 public:
  Relay(Options opts, base::Logf logf);

  // Handles one datagram from a client; the datagrams to send are appended
  // to out.
  void handle(std::span<const uint8_t> b, const ClientAddr& from, Clock::time_point now, std::vector<Outgoing>& out);

  // Forgets a client that is gone (a closed tunnel connection).
  void forget(const ClientAddr& who);

  // Removes registrations past their lifetime and idle rate buckets.
  void expire(Clock::time_point now);

  const Stats& stats() const { return stats_; }
  size_t registrations() const { return regs_.size(); }

 private:
  struct Registration {
    ClientAddr addr;
    Clock::time_point lastHello;
    uint64_t stamp = 0;  // of the newest hello taken (with a ticket secret)
  };
  struct Bucket {
    double tokens;
    Clock::time_point last;
  };

  void drop(Drop d) { stats_.drops[static_cast<size_t>(d)]++; }
  bool allow(const ClientAddr& from, Clock::time_point now);
  bool isPeer(const ClientAddr& from) const;
  bool isSelf(const udp::endpoint& ep) const;
  const Registration* lookup(const proto::Key& k, Clock::time_point now) const;
  std::optional<proto::Key> senderOf(const ClientAddr& from, Clock::time_point now) const;
  void hello(std::span<const uint8_t> b, const ClientAddr& from, Clock::time_point now, std::vector<Outgoing>& out);
  void deliver(const proto::Key& dst, const proto::Key& sender, std::span<const uint8_t> payload,
               Clock::time_point now, std::vector<Outgoing>& out);

  Options opts_;
  base::Logf logf_;
  Stats stats_;
  std::unordered_map<proto::Key, Registration> regs_;
  // The key last registered from each address, with the time of that
  // hello. A device may say hello over UDP and through a tunnel at once:
  // it may send from either, and is delivered to where it said hello last.
  struct Seen {
    proto::Key key;
    Clock::time_point at;
  };
  std::map<ClientAddr, Seen> byAddr_;
  std::map<ClientAddr, Bucket> buckets_;
};

}  // namespace merivane::relay
