// The userspace TCP/IP stack: an lwIP network interface on a packet-queue
// link. Packets are injected with inject() and the stack's own packets are
// read with readPackets(). The interface is promiscuous: with handlers set,
// TCP connections and UDP flows to any destination reach them, and the
// stack answers from whatever address the peer asked for.
//
// Every stack of the process shares one lwIP core: one lock and one timer
// thread (core.cpp). The blocking calls below may be used from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "netstack/conn.h"
#include "proto/netaddr.h"

namespace merivane::netstack {

struct Options {
  // The stack's own addresses (one IPv4 and/or one IPv6 address).
  std::vector<proto::IPAddr> addrs{};
  int mtu = 1280;
  // Outbound packets waiting to be read; more are dropped (like a full NIC
  // queue), TCP recovers.
  size_t queueLen = 1024;
  // Connection attempts to other addresses in progress (waiting for the TCP
  // handler's answer or for their handshake) and UDP flows to other
  // addresses, in all and per source address, so that one peer cannot take
  // every slot. Beyond them new SYNs and flows are dropped.
  size_t maxPendingTcp = 1024;
  size_t maxPendingTcpPerPeer = 128;
  size_t maxUdpFlows = 1024;
  size_t maxUdpFlowsPerPeer = 256;
  // Half-open connections per source address to one port of the stack's
  // own listeners (whose backlog is 128); more SYNs from it are dropped.
  size_t maxHalfOpenPerPeer = 32;
};

class Stack;
struct ConnState;
struct ListenerState;
struct UdpState;
struct PendingSyn;

// A TCP connection of the stack.
class TcpConn final : public Conn {
 public:
  explicit TcpConn(std::shared_ptr<ConnState> s) : s_(std::move(s)) {}
  ~TcpConn() override;
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  base::Result<size_t> read(std::span<uint8_t> buf) override;
  base::Result<size_t> write(std::span<const uint8_t> buf) override;
  base::Status closeWrite() override;
  void close() override;
  void setReadDeadline(Deadline d) override;
  void setWriteDeadline(Deadline d) override;
  std::string localAddr() const override;
  std::string remoteAddr() const override;
  // TCP keep-alive probes (idle 60 s, then every 10 s).
  void setKeepAlive(bool on);

  // For callers that do not block a thread per connection: fn runs
  // whenever the connection may have become readable or writable, or has
  // ended. It runs with the stack's lock held, on a thread of the stack: it
  // must only schedule work (and not touch this connection). Empty: none.
  void setNotify(std::function<void()> fn);
  // What has arrived, without waiting: 0 at the end of the stream; fails
  // with kind kKindWouldBlock when nothing is there yet.
  base::Result<size_t> tryRead(std::span<uint8_t> buf);
  // As much of buf as the send buffer takes now (0 when it is full).
  base::Result<size_t> tryWrite(std::span<const uint8_t> buf);

 private:
  std::shared_ptr<ConnState> s_;
};

class TcpListener final : public Listener {
 public:
  explicit TcpListener(std::shared_ptr<ListenerState> s) : s_(std::move(s)) {}
  ~TcpListener() override;
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  base::Result<std::unique_ptr<Conn>> accept() override;
  void close() override;
  std::string addr() const override;

 private:
  std::shared_ptr<ListenerState> s_;
};

// A TCP connection attempt (a SYN) to an address that is not the stack's
// own. Nothing is answered until accept() or reset() (the peer's SYN
// retransmits meanwhile); dropping the request resets it.
class TcpRequest {
 public:
  explicit TcpRequest(std::shared_ptr<PendingSyn> p) : p_(std::move(p)) {}
  TcpRequest(TcpRequest&&) = default;
  TcpRequest& operator=(TcpRequest&&) = default;
  ~TcpRequest();

  proto::IPPort src() const;  // the peer
  proto::IPPort dst() const;  // the destination it asked for

  // Completes the handshake and gives the connection, answering from dst.
  base::Result<std::unique_ptr<TcpConn>> accept(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Refuses the connection: the peer gets a reset.
  void reset();

 private:
  std::shared_ptr<PendingSyn> p_;
};

// A UDP flow to an address that is not the stack's own: datagrams from the
// peer's address and port to dst. The first datagram is already queued.
class UdpConn {
 public:
  explicit UdpConn(std::shared_ptr<UdpState> s) : s_(std::move(s)) {}
  ~UdpConn();
  UdpConn(const UdpConn&) = delete;
  UdpConn& operator=(const UdpConn&) = delete;

  // One datagram (cut to buf's size); fails at the deadline or on close.
  base::Result<size_t> read(std::span<uint8_t> buf);
  // One datagram to the peer, sent from dst.
  base::Status write(std::span<const uint8_t> buf);
  // As TcpConn's: a datagram without waiting (kind kKindWouldBlock when
  // none is queued), and the callback when one arrives or the flow ends.
  base::Result<size_t> tryRead(std::span<uint8_t> buf);
  void setNotify(std::function<void()> fn);
  void setReadDeadline(Deadline d);
  void close();
  proto::IPPort src() const;
  proto::IPPort dst() const;

 private:
  std::shared_ptr<UdpState> s_;
};

class Stack : public std::enable_shared_from_this<Stack> {
 public:
  struct Impl;
  // Fails when an address is invalid or the interface cannot be added.
  static base::Result<std::shared_ptr<Stack>> create(Options opt);
  ~Stack();
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  // Hands the stack one inbound IPv4 or IPv6 packet (copied). Malformed
  // packets are dropped. Fails only after close().
  base::Status inject(std::span<const uint8_t> pkt);

  // Waits for outbound packets and copies up to bufs.size() of them to
  // bufs[i][offset:], sizes in sizes[i]. Fails when the stack is closed or
  // ctx ends. A packet that does not fit its buffer is dropped.
  base::Result<size_t> readPackets(const base::Context& ctx, std::span<const std::span<uint8_t>> bufs,
                                   std::span<size_t> sizes, size_t offset = 0);

  // Listens on one of the stack's addresses, or on all of them when the
  // address is invalid (zero).
  base::Result<std::unique_ptr<TcpListener>> listenTCP(proto::IPPort local);
  // Dials from the stack's address of the remote's family; ctx bounds the
  // handshake.
  base::Result<std::unique_ptr<TcpConn>> dialTCP(const base::Context& ctx, proto::IPPort remote);

  // Handlers for traffic to addresses that are not the stack's own. They
  // run on the thread that injected the packet, outside the stack's lock,
  // and should hand longer work to another thread. Without a handler such
  // packets are dropped. How many requests and flows may be open at a time
  // is set in Options.
  void setTcpHandler(std::function<void(TcpRequest)> h);
  void setUdpHandler(std::function<void(std::unique_ptr<UdpConn>)> h);

  const std::vector<proto::IPAddr>& addrs() const;
  int mtu() const;
  // Outbound packets dropped because the queue was full.
  uint64_t droppedOutbound() const;

  // Ends every connection, listener and flow, and wakes all waiters.
  void close();
  bool closed() const;

  Impl& impl() { return *impl_; }

 private:
  Stack() = default;
  std::unique_ptr<Impl> impl_;
};

}  // namespace merivane::netstack
