// Shared state of the stack objects (stack.cpp) and the lwIP core (core.cpp).
// Everything here except the outbound queue is guarded by coreMutex().
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "lwip/ip_addr.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/tcp.h"
#include "lwip/udp.h"
#include "netstack/stack.h"

namespace merivane::netstack {

// The lock around every call into lwIP, shared by all stacks.
std::mutex& coreMutex();
// Starts the core (lwIP and its timer thread) for one more stack / lets it
// stop with the last one.
void acquireCore();
void releaseCore();

struct FlowKey {
  proto::IPPort src, dst;
  friend bool operator==(const FlowKey&, const FlowKey&) = default;
};
struct FlowKeyHash {
  size_t operator()(const FlowKey& k) const noexcept {
    return std::hash<proto::IPPort>{}(k.src) * 1000003u ^ std::hash<proto::IPPort>{}(k.dst);
  }
};

// The initial sequence number of a TCP connection (RFC 6528): a clock that
// ticks every 4 microseconds plus a hash of the connection's addresses and
// ports keyed with a secret. Outsiders cannot predict it, and for one pair
// of addresses and ports it still grows with time, as TCP needs.
uint32_t initialSequence(const std::array<uint8_t, 16>& key, const proto::IPPort& local,
                         const proto::IPPort& remote, uint64_t micros);

ip_addr_t toLwip(const proto::IPAddr& a);
proto::IPAddr fromLwip(const ip_addr_t& a);

struct ConnState {
  Stack::Impl* st = nullptr;  // valid while pcb is set
  tcp_pcb* pcb = nullptr;
  std::deque<pbuf*> rx;
  bool eof = false, connected = false, userClosed = false, wrClosed = false;
  std::optional<base::Error> err;
  std::condition_variable cv;
  // Called (core lock held) whenever the connection may have become
  // readable or writable, or ended: for callers that do not block.
  std::function<void()> notify;
  Deadline rd, wd;
  proto::IPPort local, remote;
  // Wakes blocked callers and the notify callback.
  void wake() {
    cv.notify_all();
    if (notify) notify();
  }
  ~ConnState();
};

struct ListenerState {
  Stack::Impl* st = nullptr;  // valid while pcb is set
  tcp_pcb* pcb = nullptr;
  std::deque<std::shared_ptr<ConnState>> q;
  bool closed = false;
  std::condition_variable cv;
  proto::IPPort addr;
};

struct PendingSyn {
  std::weak_ptr<Stack> stack;
  FlowKey key;
  std::vector<uint8_t> syn;  // the SYN packet, injected again on completion
  bool done = false, waiting = false;
  bool counted = false;  // holds one of its source's slots (Impl::tcpPerPeer)
  std::shared_ptr<ConnState> conn;
  std::condition_variable cv;
};

struct UdpState {
  Stack::Impl* st = nullptr;  // valid while pcb is set
  udp_pcb* pcb = nullptr;
  std::deque<std::vector<uint8_t>> q;
  bool closed = false;
  std::condition_variable cv;
  std::function<void()> notify;  // as ConnState's
  Deadline rd;
  FlowKey key;
  void wake() {
    cv.notify_all();
    if (notify) notify();
  }
};

struct PromListener {
  tcp_pcb* pcb = nullptr;
  int refs = 0;
};

struct Stack::Impl {
  Options opt;
  std::weak_ptr<Stack> self;
  netif nif{};
  bool added = false;
  bool closed = false;
  bool hasV4 = false, hasV6 = false;
  proto::IPAddr addr4, addr6;

  // Outbound queue: fixed slots, guarded by outMu (taken after the core
  // lock, never before it).
  std::mutex outMu;
  std::condition_variable outCv;
  std::vector<uint8_t> ring;
  std::vector<uint16_t> lens;
  size_t slot = 0, head = 0, count = 0;
  bool outClosed = false;
  std::atomic<uint64_t> dropped{0};

  std::unordered_map<ConnState*, std::shared_ptr<ConnState>> conns;
  std::unordered_map<ListenerState*, std::shared_ptr<ListenerState>> listeners;
  std::unordered_map<UdpState*, std::shared_ptr<UdpState>> udps;

  std::function<void(TcpRequest)> tcpHandler;
  std::function<void(std::unique_ptr<UdpConn>)> udpHandler;
  std::unordered_map<FlowKey, std::shared_ptr<PendingSyn>, FlowKeyHash> pending;
  std::unordered_set<FlowKey, FlowKeyHash> approved;
  // Accepted requests waiting for their handshake to complete.
  std::unordered_map<FlowKey, std::shared_ptr<PendingSyn>, FlowKeyHash> pendingAccept;
  std::unordered_map<FlowKey, UdpState*, FlowKeyHash> udpFlows;
  // Requests in progress (pending or accepting) and UDP flows per source
  // address.
  std::unordered_map<proto::IPAddr, size_t> tcpPerPeer, udpPerPeer;
  std::map<proto::IPPort, PromListener> promListeners;
  // Requests found while the core lock was held, handed to the handlers
  // after it is released.
  std::vector<std::shared_ptr<PendingSyn>> newTcp;
  std::vector<std::shared_ptr<UdpState>> newUdp;

  void linkOut(pbuf* p);
  // Gives back the per-source slot of a request or flow.
  void releaseTcpSlot(PendingSyn& ps);
  void releaseUdpSlot(const UdpState& us);
  // Runs the handlers for requests collected under the lock. Call without
  // the lock.
  void drain();
  // Hook entry points (core lock held).
  int input4(pbuf* p);
  int input6(pbuf* p);
};

}  // namespace merivane::netstack
