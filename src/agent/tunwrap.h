// The filtered tunnel device: stands between the operating system's tunnel
// device and the WireGuard engine. Outgoing packets: mesh DNS queries are
// answered here, every other packet's flow is recorded in the access filter.
// Incoming packets: checked against the access rules; packets for networks
// behind this device go to the userspace forwarder. In pump mode a reader
// thread queues the device's packets so that the forwarder can inject its
// own packets on the same read path.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "agent/filter.h"
#include "proto/netaddr.h"
#include "wg/tun.h"

namespace merivane::agent {

// The mesh name service, as the tunnel wrapper sees it.
class meshResolver {
 public:
  virtual ~meshResolver() = default;
  // True when pkt (an IPv4 packet from the operating system) is a query this
  // resolver takes; the packet is then consumed. reply gets the answer
  // packet, or stays empty for none.
  virtual bool handlePacket(std::span<const uint8_t> pkt, std::vector<uint8_t>& reply) = 0;
  // The name-service address.
  virtual proto::IPAddr address() const = 0;
};

// The userspace forwarder for subnet routes and exit traffic.
class packetForwarder {
 public:
  virtual ~packetForwarder() = default;
  // Whether inbound packets to dst (not this device) are the forwarder's.
  virtual bool wants(const proto::IPAddr& dst) = 0;
  // An inbound packet that the filter allowed; the forwarder copies what it keeps.
  virtual void handle(std::span<const uint8_t> pkt) = 0;
};

struct tunPacket {
  std::vector<uint8_t> b;
  bool injected = false;  // made by the forwarder, not read from the OS
};

class filteredTUN final : public wg::TunDevice {
 public:
  static constexpr size_t kQueueLen = 1024;
  static constexpr size_t kPumpBufSize = 65535 + wg::kHeadroom;

  // dev is the operating system's side; dns may be null. self6 is invalid
  // when the device has no IPv6 mesh address. The IPv6 mesh prefix is the
  // filter's.
  filteredTUN(std::shared_ptr<wg::TunDevice> dev, std::shared_ptr<packetFilter> f,
              std::shared_ptr<meshResolver> dns, proto::IPAddr self, proto::IPAddr self6);
  ~filteredTUN() override;

  filteredTUN(const filteredTUN&) = delete;
  filteredTUN& operator=(const filteredTUN&) = delete;

  // Packets from the OS towards the engine.
  base::Result<size_t> read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                            size_t offset) override;
  // Packets from peers towards the OS; returns bufs.size() (refused packets
  // included) or the device's write error.
  base::Result<size_t> write(std::span<const std::span<uint8_t>> bufs, size_t offset) override;
  base::Result<int> mtu() override { return dev_->mtu(); }
  base::Result<std::string> name() override { return dev_->name(); }
  wg::Chan<wg::TunEvent>& events() override { return dev_->events(); }
  base::Status close() override;
  size_t batchSize() override { return dev_->batchSize(); }

  // Switches to pump mode; call once, before the engine starts reading.
  void startPump();
  // Queues a packet towards the engine (the forwarder's output). Waits while
  // the queue is full; dropped when the pump has stopped or was never started.
  void inject(std::span<const uint8_t> pkt);
  // Writes one packet to the OS side (the resolver's delivery); errors are ignored.
  void toOS(std::span<const uint8_t> pkt);

  // The outbound step for one packet from the OS: true when it was consumed
  // (a name-service query); otherwise its flow is recorded.
  bool fromOS(std::span<const uint8_t> pkt);
  // Whether an inbound packet is addressed to this device.
  bool forUs(std::span<const uint8_t> pkt) const;
  // The destination of an inbound packet and whether it is someone else's
  // (IPv4: not this device; IPv6: outside the mesh prefix).
  std::pair<proto::IPAddr, bool> forwardDst(std::span<const uint8_t> pkt) const;
  // Read in pump mode.
  base::Result<size_t> readPump(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                size_t offset);

  // The forwarder, replaced as routing changes; null for none.
  void setForwarder(std::shared_ptr<packetForwarder> fwd) { fwd_.store(std::move(fwd)); }
  std::shared_ptr<packetForwarder> forwarder() const { return fwd_.load(); }

  bool pumping() const { return pumping_.load(); }
  const std::shared_ptr<packetFilter>& filter() const { return f_; }
  const std::shared_ptr<wg::TunDevice>& device() const { return dev_; }

 private:
  void pump();
  // Takes a queued packet, waiting for one when wait is set; nullopt when
  // none (or, waiting, once the pump has stopped).
  std::optional<tunPacket> take(bool wait);

  std::shared_ptr<wg::TunDevice> dev_;
  std::shared_ptr<packetFilter> f_;
  std::shared_ptr<meshResolver> dns_;
  proto::IPAddr dnsAddr_;
  proto::IPAddr self_;
  proto::IPAddr self6_;
  std::optional<proto::IPPrefix> mesh6_;
  std::atomic<std::shared_ptr<packetForwarder>> fwd_;

  // Pump mode.
  std::atomic<bool> pumping_{false};
  std::mutex qmu_;  // guards in_, dead_, closed_, pumpErr_
  std::condition_variable qReady_, qRoom_;
  std::deque<tunPacket> in_;
  bool dead_ = false;    // the pump stopped
  bool closed_ = false;  // close() was called
  std::optional<base::Error> pumpErr_;
  std::thread pump_;
};

// An IPv4 packet: a 20-byte header (no options, TTL 64, checksum) and the
// payload. Empty when the payload does not fit an IPv4 packet.
std::vector<uint8_t> buildIPv4(uint8_t proto, std::span<const uint8_t> payload, const proto::IPAddr& src,
                               const proto::IPAddr& dst);
// A UDP datagram in an IPv4 packet, with the UDP checksum.
std::vector<uint8_t> buildUDP4(uint16_t srcPort, uint16_t dstPort, std::span<const uint8_t> payload,
                               const proto::IPAddr& src, const proto::IPAddr& dst);

}  // namespace merivane::agent
