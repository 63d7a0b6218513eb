// The plain UDP socket layer: one IPv4 and one IPv6 socket on the same port,
// batched with recvmmsg and sendmmsg. Where the kernel offers them, a peer's
// run of datagrams leaves as one segmented send (UDP GSO) and runs that the
// kernel coalesced arrive as one buffer that is split again (UDP GRO);
// MERIVANE_UDP_OFFLOAD=0 or setOffload(false) keeps to one datagram per
// message. Endpoints are "ip:port" and "[ip6]:port".
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>

#include "wg/bind.h"

namespace merivane::platform {

class UdpEndpoint final : public wg::Endpoint {
 public:
  explicit UdpEndpoint(const sockaddr_storage& sa);
  std::string dstToString() const override { return text_; }
  std::vector<uint8_t> dstToBytes() const override;
  std::string dstIP() const override;
  bool sameAs(const wg::Endpoint& other) const override;
  const sockaddr_storage& addr() const { return sa_; }
  socklen_t len() const { return sa_.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in); }

 private:
  sockaddr_storage sa_{};
  std::string text_;
};

// "1.2.3.4:5" or "[::1]:5"; IPv4-mapped IPv6 addresses become plain IPv4.
base::Result<sockaddr_storage> parseUdpAddress(std::string_view text);

class UdpBind final : public wg::Bind {
 public:
  UdpBind();
  ~UdpBind() override { (void)close(); }

  base::Result<wg::OpenResult> open(uint16_t port) override;
  base::Status close() override;
  base::Status setMark(uint32_t mark) override;
  base::Status send(std::span<const std::span<const uint8_t>> bufs, const wg::Endpoint& ep) override;
  base::Result<wg::EndpointPtr> parseEndpoint(std::string_view text) override;
  size_t batchSize() override { return 128; }

  // Turns the offloads on or off for the next open (on by default unless the
  // environment turns them off).
  void setOffload(bool on) { offload_ = on; }
  // Whether segmented sends are in use; receive coalescing per family.
  bool gsoActive() const { return gso_.load(std::memory_order_relaxed); }
  bool groActive(int family) const { return family == AF_INET6 ? gro6_ : gro4_; }
  // Datagrams that left in segmented sends and that arrived coalesced.
  uint64_t segmentedSent() const { return segmentedSent_.load(std::memory_order_relaxed); }
  uint64_t coalescedReceived() const { return coalescedReceived_.load(std::memory_order_relaxed); }

 private:
  wg::ReceiveFunc receiver(int fd, bool gro);
  base::Status sendSegmented(int fd, const UdpEndpoint& u, std::span<const std::span<const uint8_t>> bufs);
  std::shared_mutex mu_;  // exclusive for open/close; shared while a socket is in use
  int fd4_ = -1, fd6_ = -1;
  std::atomic<bool> closing_{false};
  uint32_t mark_ = 0;
  bool offload_;
  std::atomic<bool> gso_{false};
  bool gro4_ = false, gro6_ = false;
  std::atomic<uint64_t> segmentedSent_{0}, coalescedReceived_{0};
};

}  // namespace merivane::platform
