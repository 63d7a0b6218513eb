// The subnet and exit-node forwarder: peers' connections to networks behind
// this device (and, as exit node, to the internet) end in a userspace
// TCP/IP stack and are opened again from this machine's own sockets. TCP
// connections are proxied, UDP flows carried until idle, ICMP echo answered
// after an echo sent from here.
//
// Carrying is event-driven: one I/O thread moves the bytes of every
// connection and flow, woken by the stack's callbacks and by the OS
// sockets. Only setting a connection up (the OS-side connect, then the
// handshake with the peer) blocks, on a small pool of threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <map>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "netstack/conn.h"
#include "netstack/stack.h"
#include "proto/netaddr.h"

namespace merivane::routes {

using proto::IPAddr;
using proto::IPPrefix;

// Opens an OS-side socket: network "tcp" or "udp", address "ip:port"; a
// connected socket descriptor, owned by the caller.
using DialFunc = std::function<base::Result<int>(std::string_view network, std::string_view address)>;

struct ForwarderOptions {
  base::Logf logf{};
  // Packets the stack sends towards the mesh.
  std::function<void(std::span<const uint8_t>)> out{};
  // Exit traffic may also reach private and local networks.
  bool exitPrivateOK = false;
  // This device's local networks; empty: none are known.
  std::function<std::vector<IPPrefix>()> local{};
  // The OS-side dial; empty: the system's sockets (10 s connect limit).
  DialFunc dial{};
  // Whether an address is on the internet (not private, shared, loopback...).
  std::function<bool(const IPAddr&)> isInternet{};
  // The upper-layer protocol of an IPv6 packet after its extension headers;
  // -1 when the header chain does not parse.
  std::function<int(std::span<const uint8_t>)> upper6{};
  // One echo from this machine; empty: the system's ICMP echo.
  std::function<base::Status(const IPAddr&, std::span<const uint8_t>, std::chrono::milliseconds)> ping{};
  // Idle limits of UDP flows (DNS, others) and the connect limit.
  std::chrono::milliseconds udpIdleDNS{30000};
  std::chrono::milliseconds udpIdle{120000};
  std::chrono::milliseconds dialTimeout{10000};
  // Connections and flows carried at once, in all and per peer address;
  // echoes waiting for a reply.
  size_t maxConns = 4096;
  size_t maxConnsPerPeer = 1024;
  size_t maxPings = 64;
};

class Forwarder : public std::enable_shared_from_this<Forwarder> {
 public:
  static constexpr size_t kMaxPingPayload = 1200;
  static constexpr std::chrono::seconds kLocalCache{30};

  // A forwarder with its stack; its read loop starts at once. Errors read
  // "forwarder: ...".
  static base::Result<std::shared_ptr<Forwarder>> create(ForwarderOptions opt);
  ~Forwarder();
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  // The approved subnet routes and whether this device is an approved exit node.
  void set(std::vector<IPPrefix> routes, bool exit);
  // Whether inbound packets to dst are this forwarder's.
  bool wants(const IPAddr& dst);
  bool onLocalNet(const IPAddr& a);
  // An inbound packet from a peer that the access filter allowed (copied).
  void handle(std::span<const uint8_t> pkt);
  // Ends everything: the read loop, the stack and every carried connection;
  // waits for the forwarder's threads.
  void close();

  // Connections and flows carried now.
  size_t active() const;

  // Threads that set connections up at most.
  static constexpr size_t kSetupThreads = 16;
  struct Loop;
  struct Flow;

 private:
  explicit Forwarder(ForwarderOptions opt);
  void readLoop();
  void acceptTCP(netstack::TcpRequest req);
  void acceptUDP(std::unique_ptr<netstack::UdpConn> c);
  void ping(std::vector<uint8_t> pkt, size_t ihl);
  // A slot for one connection of peer, or false when none is free.
  bool take(const IPAddr& peer);
  void give(const IPAddr& peer);
  // Runs fn on its own thread, counted so that close() can wait for it.
  void spawn(std::function<void()> fn);
  // Runs fn on the set-up pool; false once closed.
  bool setup(std::function<void()> fn);
  void setupLoop();
  // Starts carrying a flow on the I/O thread; false once closed.
  bool carry(const std::shared_ptr<Flow>& f);
  void finished(const std::shared_ptr<Flow>& f, const IPAddr& peer);
  void setupTCP(netstack::TcpRequest& req, const IPAddr& peer);

  ForwarderOptions opt_;
  std::shared_ptr<netstack::Stack> stack_;
  base::Context ctx_ = base::Context::background().withCancel();
  std::thread reader_;
  std::unique_ptr<Loop> loop_;

  mutable std::mutex mu_;  // guards routes_ and exit_
  std::vector<IPPrefix> routes_;
  bool exit_ = false;

  std::mutex localMu_;
  std::shared_ptr<const std::vector<IPPrefix>> localNets_;
  std::atomic<int64_t> localUntil_{0};

  mutable std::mutex workMu_;  // guards what follows
  std::condition_variable workDone_;
  size_t workers_ = 0;
  size_t conns_ = 0;
  size_t pings_ = 0;
  std::map<IPAddr, size_t> perPeer_;
  std::set<std::shared_ptr<Flow>> flows_;
  std::deque<std::function<void()>> setups_;
  size_t setupThreads_ = 0;
  bool closed_ = false;
};

// "ip:port", with brackets around IPv6.
std::string fullAddr(uint16_t port, std::span<const uint8_t> addr);

// Copies both ways; each direction that ends half-closes its destination
// (closes it when it cannot). Both are closed at the end.
void proxyTCP(netstack::Conn& a, netstack::Conn& b);

}  // namespace merivane::routes
