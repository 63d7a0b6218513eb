// The magic socket: the socket layer under the WireGuard engine. One IPv4
// UDP socket carries WireGuard packets, discovery messages and STUN; each
// peer is reached by its key ("pk:" endpoints) over the direct path that
// discovery last confirmed, through the home relay, or, with neither, at
// every endpoint the coordination server listed for it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "base/record.h"
#include "magicsock/paths.h"
#include "magicsock/relay.h"
#include "proto/disco.h"
#include "proto/messages.h"
#include "wg/bind.h"
#include "wg/chan.h"
#include "wg/clock.h"

namespace merivane::magicsock {

using PrivateKeyBytes = proto::PrivateKeyBytes;

// A function applied to every socket the Conn opens (the raw descriptor).
using SocketOption = std::function<base::Status(int fd)>;

struct Options {
  Key Self;                  // this device's public key at start
  PrivateKeyBytes Private{}; // the matching private key
  base::Logf Logf;
  std::function<void(const std::vector<std::string>&)> OnEndpoints;
  bool ForceRelay = false;   // never use direct paths
  bool NoRelay = false;      // never use relays
  std::string BindIP;        // local IPv4 address; empty means all
  std::function<void(const std::string&)> OnHomeRelay;
  std::string PinRelay;
  TunnelDialer Tunnel;
  bool TunnelAlways = false;
  bool DropUDPForTests = false;  // discard every datagram arriving over UDP
  // The time source; the system clock when null. Tests drive a manual one.
  std::shared_ptr<wg::Clock> Clock;
  // Sees every datagram before it is written on the UDP socket; false keeps
  // it off the wire. Tests count sends with it and keep addresses that are
  // not on this machine from being written to.
  std::function<bool(std::span<const uint8_t>, const IPPort&)> SendFilterForTests;
};

// One peer as the network map describes it.
struct PeerInfo {
  std::string ID;
  proto::Key Key;
  std::vector<std::string> Endpoints;
  std::string HomeRelay;  // host:port, may be empty
  bool Sealed = false;    // the peer seals its discovery messages
  bool Timed = false;     // the peer times them
  std::string SeenIP;
};
PeerInfo peerInfoFrom(const proto::Peer& p);

struct PeerStatus {
  proto::Key Key;
  std::string Path;  // "direct", "relay", "relay-forward" or "none"
  std::string Addr;
  std::string RTT;
  std::vector<std::string> Candidates;

  static constexpr auto fields() {
    using namespace base::rec;
    return std::make_tuple(field("key", &PeerStatus::Key), field("path", &PeerStatus::Path),
                           field("addr", &PeerStatus::Addr, kOmit), field("rtt", &PeerStatus::RTT, kOmit),
                           field("candidates", &PeerStatus::Candidates));
  }
};

struct RelayStat {
  std::string Addr;
  std::string RTT;
  bool Home = false;

  static constexpr auto fields() {
    using namespace base::rec;
    return std::make_tuple(field("addr", &RelayStat::Addr), field("rtt", &RelayStat::RTT, kOmit),
                           field("home", &RelayStat::Home));
  }
};

struct ConnStatus {
  int Port = 0;
  std::string PublicAddr;
  std::vector<std::string> Endpoints;
  std::string Relay;
  bool RelayUp = false;
  bool RelayOverHTTPS = false;
  std::string NAT;
  std::vector<RelayStat> Relays;
  std::vector<PeerStatus> Peers;

  static constexpr auto fields() {
    using namespace base::rec;
    return std::make_tuple(field("port", &ConnStatus::Port), field("public_addr", &ConnStatus::PublicAddr, kOmit),
                           field("endpoints", &ConnStatus::Endpoints), field("relay", &ConnStatus::Relay, kOmit),
                           field("relay_up", &ConnStatus::RelayUp),
                           field("relay_over_https", &ConnStatus::RelayOverHTTPS, kOmit),
                           field("nat", &ConnStatus::NAT, kOmit), field("relays", &ConnStatus::Relays, kOmit),
                           field("peers", &ConnStatus::Peers));
  }
};

// The relay side of the magic socket: frames to and from relay servers and
// the HTTPS tunnel. The Conn calls it without holding its lock.
class RelayHook {
 public:
  virtual ~RelayHook() = default;
  // Sends payload to peer through the home relay; peerHome is the peer's own
  // home relay (invalid when it has none).
  virtual base::Status sendRelay(std::span<const uint8_t> payload, const Key& peer, const IPPort& peerHome) = 0;
  // A payload that a relay frame carries from a peer.
  struct Delivery {
    std::span<const uint8_t> payload;  // inside the frame
    Key peer;
  };
  // A frame from a relay (over UDP or through the tunnel): a payload to
  // deliver, or nothing when the frame was consumed or dropped.
  virtual std::optional<Delivery> relayFrame(std::span<const uint8_t> frame, const IPPort& from, bool viaTunnel) = 0;
  // Relay upkeep, once per tick (hello, probes, home choice).
  virtual void tick() {}
  // The relay part of the status.
  struct Stat {
    bool up = false, overHTTPS = false;
    std::vector<RelayStat> relays;
  };
  virtual Stat stat() { return {}; }
  // The relay list, the home relay or the ticket changed (SetInfra); with
  // probeSoon the next tick should measure every relay.
  virtual void infraChanged(bool /*probeSoon*/) {}
};

// The STUN side: rounds, NAT type and the published endpoint list. The Conn
// calls it without holding its lock.
class StunHook {
 public:
  virtual ~StunHook() = default;
  virtual void handleSTUN(std::span<const uint8_t> b, const IPPort& from) = 0;
  virtual void round() {}    // every 20 s
  virtual void publish() {}  // every 5 s
  virtual std::vector<std::string> endpoints() { return {}; }
  virtual std::string natType() { return {}; }  // within its validity; empty when unknown
  virtual IPPort stunServer() { return {}; }
  virtual IPPort stunMapped() { return {}; }
  // A pong told us how a peer sees this device.
  virtual void notePeerReflexive(const IPPort&, Mono) {}
  // The STUN server (invalid for none); true when it changed.
  virtual bool setServer(const IPPort&) { return false; }
  // Local address ranges never published.
  virtual void skipLocalPrefixes(std::vector<proto::IPPrefix>) {}
};

class Conn final : public wg::Bind {
 public:
  explicit Conn(Options opts);
  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // The engine's socket layer.
  base::Result<wg::OpenResult> open(uint16_t port) override;
  base::Status close() override;
  base::Status setMark(uint32_t) override { return {}; }
  base::Status send(std::span<const std::span<const uint8_t>> bufs, const wg::Endpoint& ep) override;
  base::Result<wg::EndpointPtr> parseEndpoint(std::string_view text) override;
  size_t batchSize() override { return kBatch; }

  void SetPeers(const std::vector<PeerInfo>& peers);
  // What each network map says about the infrastructure: the STUN server
  // (host:port), the relays (host:port, in the map's order) and the 40-byte
  // relay ticket. A STUN server that resolves to a new address is asked at
  // once; a ticket of another size leaves the relay settings as they were.
  void SetInfra(const std::string& stunServer, const std::vector<std::string>& relays,
                std::span<const uint8_t> ticket);
  // Local address ranges whose interface addresses are never published
  // (the agent passes its IPv4 mesh prefix).
  void SkipLocalPrefixes(std::vector<proto::IPPrefix> skip);
  void SetSelf(const Key& pub, const PrivateKeyBytes& priv);
  base::Status SetSocketOption(SocketOption fn);
  std::string HomeRelay();
  ConnStatus Status();
  // Through the STUN side (empty without one).
  std::vector<std::string> Endpoints();
  std::string NATType();

  // For the relay and STUN sides.
  void setRelayHook(std::shared_ptr<RelayHook> h);
  void setStunHook(std::shared_ptr<StunHook> h);
  // The home relay (invalid for none) and the relays of the current list.
  void setRelayState(const IPPort& home, std::vector<IPPort> relays);
  std::vector<IPPort> relayList();
  // The relay ticket of the latest SetInfra (empty before one).
  std::vector<uint8_t> relayTicket();
  // Writes one datagram on the UDP socket.
  base::Status writeTo(std::span<const uint8_t> b, const IPPort& to);
  // Queues a frame read from the relay tunnel for the tunnel receive
  // function; waits while the queue is full; false once closed.
  bool queueTunnelFrame(const IPPort& relay, std::span<const uint8_t> frame);
  // A discovery message from `from` (invalid when it came through a relay).
  void handleDisco(std::span<const uint8_t> b, const IPPort& from, bool viaRelay);
  // The once-a-second work: relay upkeep, pings and call-me messages.
  void tick();
  // One round of the tunnel loop (it runs every second while the socket is
  // open and a tunnel dialer is set): drops a tunnel that is no longer
  // wanted, dials one that is. Rounds never overlap.
  void tunnelStep();
  uint16_t localPort();
  Key selfKey() const;

  static constexpr size_t kBatch = 128;

 private:
  struct Socket;
  struct Out;
  class Notifier;
  struct TunFrame {
    IPPort from;
    std::vector<uint8_t> b;
  };

  wg::ReceiveFunc udpReceiver(std::shared_ptr<Socket> s);
  wg::ReceiveFunc tunnelReceiver(std::shared_ptr<Socket> s);
  bool deliverRelayed(std::span<const uint8_t> frame, const IPPort& from, bool viaTunnel,
                      std::span<uint8_t> buf, size_t& size, wg::EndpointPtr& ep);
  void housekeeping(std::shared_ptr<Socket> s);
  void fillDiscoKeys();
  bool addCandidateLocked(peerState& p, const IPPort& a, Mono now);
  void discoOutLocked(peerState& p, const proto::Disco& d, const IPPort& to, bool viaRelay,
                      std::vector<Out>& out);
  void sendOut(std::vector<Out>& out);
  bool freshLocked(peerState& p, const proto::Disco& d, Mono now);
  std::vector<IPPort> sprayLocked(peerState& p, const std::string& hint, const std::string& nat, Mono now);
  void sendSpray(const Key& peer, const peerState* ident, const std::vector<IPPort>& addrs);
  void probePort(Key peer, const peerState* ident);
  std::string hintLocked(const peerState& p, const std::string& nat, Mono now) const;
  bool relayUsableLocked() const;
  // The home relay has acknowledged our hello (through the tunnel when the
  // tunnel serves it): frames sent to it now reach their peer.
  bool relayReadyLocked() const;
  void setHomeLocked(const IPPort& home);
  // How packets to a peer go now.
  enum class Way { direct, relay, spray, hold };
  struct Route {
    Way way = Way::hold;
    IPPort direct, peerHome;
    std::vector<IPPort> spray;
  };
  Way wayLocked(const peerState& p, Mono now) const;
  base::Status sendOn(const std::shared_ptr<Socket>& s, const std::shared_ptr<RelayHook>& relay, const Key& peer,
                      Way way, const IPPort& direct, const IPPort& peerHome, std::span<const IPPort> spray,
                      std::span<const std::span<const uint8_t>> bufs);
  // Keeps packets for a peer without a way (lock held); the oldest go past
  // kHeldPackets.
  void holdLocked(peerState& p, std::span<const std::span<const uint8_t>> bufs, Mono now);
  // Sends the held packets of every peer that has a way now.
  void flushHeld();
  // Runs a tick on the housekeeping thread soon, not at the next second:
  // a new home relay hears our hello, a new peer gets its pings at once.
  void kickLocked();

  // The relay side (relay.cpp), installed as the default RelayHook.
  class BuiltinRelay;
  void installBuiltinRelay();
  base::Status sendRelay(std::span<const uint8_t> payload, const Key& peer, const IPPort& peerHome);
  base::Status writeRelay(const IPPort& relay, std::span<const uint8_t> frame);
  std::optional<RelayHook::Delivery> relayFrame(std::span<const uint8_t> frame, const IPPort& from, bool viaTunnel);
  void relayUpkeep();
  RelayHook::Stat relayStat();
  void pickHomeLocked(Mono now);
  void rebuildProbesLocked();
  bool tunnelWantedLocked(Mono now) const;
  void tunnelLoop(std::shared_ptr<Socket> s);
  void tunnelStepOn(const std::shared_ptr<Socket>& s);
  void tunnelReader(std::shared_ptr<Socket> s, std::shared_ptr<tunnelConn> tc);
  void dropTunnel(const std::shared_ptr<tunnelConn>& tc, const char* reason);
  void startBackground(std::function<void()> fn);
  void joinBackground();
  // Runs a callback of the agent's on the notifier thread, in order.
  void notify(std::function<void()> fn);
  bool sendAllowed(std::span<const uint8_t> b, const IPPort& to) const {
    return !opts_.SendFilterForTests || opts_.SendFilterForTests(b, to);
  }
  void bumpLocked() { gen_.fetch_add(1, std::memory_order_release); }
  Mono now() const { return clock_->mono(); }

  Options opts_;
  base::Logf logf_;
  std::shared_ptr<wg::Clock> clock_;
  std::mutex mu_;
  std::shared_ptr<Socket> pc_;
  std::thread housekeeping_;
  std::unordered_map<Key, std::unique_ptr<peerState>> peers_;
  std::unordered_map<IPPort, Key> byAddr_;
  IPPort relayAddr_;
  std::vector<IPPort> relays_;
  std::vector<uint8_t> relayTicket_;
  bool pinGone_ = false;
  // Relay upkeep: one probe record per entry of relays_, in the same order.
  std::vector<relayProbe> probes_;
  Mono lastProbe_{};   // last probe round
  Mono relayAck_{};    // last acknowledgement from the home relay over UDP
  Mono relayHello_{};  // last hello
  Mono homeMoved_{};   // when the home relay last moved from one relay to another
  // The HTTPS tunnel.
  std::shared_ptr<tunnelConn> tun_;
  Mono tunAck_{};      // last acknowledgement through the tunnel
  Mono lastDial_{};    // last dial attempt
  std::thread tunnelLoop_;
  std::mutex tunnelStepMu_;
  SocketOption sockOpt_;
  std::atomic<std::shared_ptr<const Key>> selfKey_;
  PrivateKeyBytes priv_{};
  PrivateKeyBytes prevPriv_{};
  Mono prevPrivUntil_{};
  uint64_t keyGen_ = 0;
  Mono openedAt_{};
  std::shared_ptr<RelayHook> relay_;
  std::shared_ptr<StunHook> stun_;
  // Changes whenever the address-to-peer mapping or the relay set changes,
  // so that receive functions can keep their last lookup.
  std::atomic<uint64_t> gen_{1};
  // Short-lived background tasks (STUN rounds, port probes): finished ones
  // are joined when the next starts, the rest on close.
  struct Background {
    std::thread t;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex bgMu_;
  std::vector<Background> bg_;
  std::unique_ptr<Notifier> notifier_;
  bool builtinRelay_ = false;  // relay_ is our own relay side (readiness by its acknowledgements)
};

// The open UDP socket with the signal that Close raises. The descriptor is
// closed when the last user (a receive function, a sender) lets go.
struct Conn::Socket {
  int fd = -1;
  std::atomic<bool> closed{false};
  std::mutex m;
  std::condition_variable cv;
  bool kick = false;  // under m: the housekeeping loop should tick now
  wg::Chan<TunFrame> tunIn{kTunnelQueue};
  // Ends with the socket: cancels a tunnel dial in progress.
  base::Context ctx = base::Context::background().withCancel();
  ~Socket();
  void signalClose();
};

}  // namespace merivane::magicsock
