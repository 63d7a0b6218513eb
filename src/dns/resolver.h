// The mesh name service: a small DNS server that lives on the name-service
// address and takes its queries straight out of the tunnel adapter's
// outbound packets. It answers device names under the network's domain (A,
// AAAA, PTR) and the map's extra records itself, forwards split domains to
// the servers the administrator named and everything else, when upstream
// servers are set, upstream; over UDP and, through a second small userspace
// TCP/IP stack on the same address, over TCP.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "proto/messages.h"
#include "proto/netaddr.h"

namespace merivane::platform {
class UdpConn;
}
namespace merivane::netstack {
class Conn;
}

namespace merivane::dns {

inline constexpr uint32_t kTTL = 60;
inline constexpr size_t kMaxInflight = 128;
inline constexpr size_t kMaxTCPConns = 64;
inline constexpr size_t kMaxTCPQueries = 32;
inline constexpr std::chrono::seconds kTCPReadTimeout{10};
inline constexpr size_t kTCPQueueLen = 256;

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using NameTable = std::unordered_map<std::string, proto::IPAddr, StringHash, std::equal_to<>>;

// The name tables of one network map, built without any lock held.
struct Tables {
  std::string domain;  // lower case; empty when names are off
  NameTable names;     // full name (no trailing dot) to IPv4 address
  NameTable names6;    // full name to IPv6 mesh address
  std::unordered_map<proto::IPAddr, std::string> rev;  // IPv4 address to its name
  std::vector<proto::SplitDNS> split;                  // accepted entries, in map order

  // Same domain, names, IPv6 names and split entries.
  bool sameAs(const Tables& o) const;
};

// The tables for map nm on the name-service address addr.
Tables buildTables(const proto::NetMap& nm, const proto::IPAddr& addr);

// The IPv4 address of a reverse name d.c.b.a.in-addr.arpa (lower case, no
// trailing dot); none for anything else.
std::optional<proto::IPAddr> reverseName(std::string_view name);

// A server-failure reply to query (its ID and first question, recursion
// desired copied); empty when the query does not parse.
std::vector<uint8_t> servfail(std::span<const uint8_t> query);

// A UDP datagram in an IPv4 packet (20-byte header, TTL 64, both checksums).
std::vector<uint8_t> udp4Packet(uint16_t srcPort, uint16_t dstPort, std::span<const uint8_t> payload,
                                const proto::IPAddr& src, const proto::IPAddr& dst);

// Opens a UDP connection for forwarding: network "udp", address
// "host:port", time limit.
using Dialer = std::function<base::Result<std::unique_ptr<platform::UdpConn>>(
    std::string_view network, const std::string& address, std::chrono::milliseconds timeout)>;

struct Options {
  proto::IPAddr addr;  // the name-service address (IPv4)
  std::chrono::milliseconds forwardTimeout{2000};
  size_t maxInflight = kMaxInflight;
  std::vector<std::string> upstream{};  // upstream servers, IP address texts
  // Dial address of a server text; "host:53" when empty.
  std::function<std::string(const std::string&)> serverAddr{};
  // Dialer for UDP forwarding; the system's when empty.
  Dialer dial{};
  base::Logf logf{};
};

class Resolver : public std::enable_shared_from_this<Resolver> {
 public:
  explicit Resolver(Options opt);
  ~Resolver();
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // ---- set up by the run
  // This device's IPv4 mesh address (only queries from it are served) and
  // whether it has an IPv6 mesh address (AAAA answers only then).
  void setSelf(const proto::IPAddr& self, bool ipv6);
  // Where reply packets towards the operating system go.
  void setDeliver(std::function<void(std::span<const uint8_t>)> deliver);

  // ---- name tables
  struct Update {
    std::string domain;
    std::shared_ptr<const Tables> tables;  // what was stored
    bool changed = false;
  };
  // Builds the tables of a map and swaps them in.
  Update update(const proto::NetMap& nm);
  // Swaps in tables built beforehand.
  Update store(Tables t);

  // ---- queries
  // For every IPv4 packet from the operating system: true when it was for
  // the name service (then it is consumed); reply gets the answer packet,
  // or stays empty for none (dropped, or answered later through deliver).
  bool handlePacket(std::span<const uint8_t> pkt, std::vector<uint8_t>& reply);
  // The answer to one DNS message; empty for no answer.
  std::vector<uint8_t> answer(std::span<const uint8_t> msg);
  // The IPv4 address of a name, tried as given and then under the domain.
  std::optional<proto::IPAddr> lookup(std::string_view name);
  // The domains of the accepted split entries, in order.
  std::vector<std::string> splitDomains();
  // The servers a query for name goes to; empty: answered here.
  std::vector<std::string> splitFor(std::string_view name);
  // Whether name is the device-names domain or below it.
  bool inDomain(std::string_view name);

  // ---- forwarding
  // The first good answer from servers over UDP; empty when none answers.
  std::vector<uint8_t> forward(std::span<const uint8_t> query, const std::vector<std::string>& servers);
  // The same over TCP.
  std::vector<uint8_t> forwardTCP(std::span<const uint8_t> query, const std::vector<std::string>& servers);

  // ---- DNS over TCP
  // Starts the TCP service on its own userspace stack; it runs until ctx
  // ends. Fails with "DNS over TCP: ...".
  base::Status startTCP(const base::Context& ctx, int mtu);
  // A TCP packet for the name service, copied into the TCP service's stack
  // (dropped while it does not run).
  void tcpPacket(std::span<const uint8_t> pkt);

  // Ends background forwards and the TCP service, and waits for them.
  void close();

  const proto::IPAddr& address() const { return opt_.addr; }
  // Forwards under way (for tests).
  size_t inflight() const { return inflight_.load(); }

 private:
  struct TCPService;
  std::string dialAddr(const std::string& server) const;
  bool forwardable(std::span<const uint8_t> query, std::vector<std::string>& servers);
  void deliverUDP(std::span<const uint8_t> payload, const proto::IPAddr& dst, uint16_t dstPort);
  void serveTCP(netstack::Conn& c);
  // Ends the TCP service and waits until it has stopped.
  void stopTCP();

  Options opt_;
  const std::string addrText_;

  mutable std::shared_mutex mu_;  // guards what follows
  std::shared_ptr<const Tables> t_;
  proto::IPAddr self_;
  bool ipv6_ = false;
  std::shared_ptr<TCPService> tcp_;  // while the TCP service runs
  std::function<void(std::span<const uint8_t>)> deliver_;

  std::mutex tcpOwnerMu_;
  std::shared_ptr<TCPService> tcpOwner_;  // until stopTCP has waited for it

  base::Context life_ = base::Context::background().withCancel();
  std::atomic<size_t> inflight_{0};
  std::mutex doneMu_;
  std::condition_variable doneCv_;
  size_t running_ = 0;    // background forwards still running; under doneMu_
  bool closing_ = false;  // close() was called; under doneMu_
};

}  // namespace merivane::dns
