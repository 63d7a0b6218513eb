// In-memory tunnel device and socket layer: engines in one process talk to
// each other through a MemNet, and tests put packets in and take them out
// on the tunnel side.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "wg/bind.h"
#include "wg/tun.h"

namespace merivane::wg {

using Packet = std::vector<uint8_t>;

class MemTun final : public TunDevice {
 public:
  explicit MemTun(std::string name = "mem0", int mtu = 1420, size_t batch = 16)
      : name_(std::move(name)), mtu_(mtu), batch_(batch) {}

  // A packet from the operating system's side, towards the engine.
  void inject(Packet p) { toEngine_.push(std::move(p)); }
  // Packets that the engine reads together, in one read (up to the batch size).
  bool injectAll(std::vector<Packet> ps) { return toEngine_.tryPushAll(std::move(ps)); }
  // Packets the engine delivered towards the operating system.
  Chan<Packet>& delivered() { return fromEngine_; }

  Result<size_t> read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                      size_t offset) override;
  Result<size_t> write(std::span<const std::span<uint8_t>> bufs, size_t offset) override;
  Result<int> mtu() override { return mtu_.load(); }
  // Changes the MTU and announces it, as an interface whose MTU was set.
  void setMtu(int mtu) {
    mtu_ = mtu;
    events_.tryPush(TunEvent::MtuUpdate);
  }
  Result<std::string> name() override { return name_; }
  Chan<TunEvent>& events() override { return events_; }
  Status close() override;
  size_t batchSize() override { return batch_; }

 private:
  std::string name_;
  std::atomic<int> mtu_;
  size_t batch_;
  Chan<Packet> toEngine_{1024};
  Chan<Packet> fromEngine_{0};
  Chan<TunEvent> events_{16};
};

class MemBind;

struct MemDatagram {
  Packet data;
  uint16_t from;
};

// Connects MemBinds by port. The filter sees every datagram and may drop it
// (return false); tests use it to watch, lose or copy packets.
class MemNet : public std::enable_shared_from_this<MemNet> {
 public:
  using Filter = std::function<bool(uint16_t from, uint16_t to, std::span<const uint8_t> data)>;
  void setFilter(Filter f) {
    std::lock_guard l(mu_);
    filter_ = std::move(f);
  }
  // Delivers a datagram as if sent from port `from`; false when nobody listens.
  bool deliver(uint16_t from, uint16_t to, std::span<const uint8_t> data, bool filtered = true);
  // Delivers datagrams (source port, bytes) unfiltered and all at once, so
  // that the receiver takes them in one receive call (up to its batch size).
  bool deliverBatch(uint16_t to, std::vector<MemDatagram> batch);

 private:
  friend class MemBind;
  std::mutex mu_;
  // The receive queue of each open MemBind, by port. Only MemBind takes its
  // own lock and then this one, never the other way round.
  std::map<uint16_t, std::shared_ptr<Chan<MemDatagram>>> binds_;
  Filter filter_;
  uint16_t nextPort_ = 40000;
};

class MemEndpoint final : public Endpoint {
 public:
  explicit MemEndpoint(uint16_t port) : port(port) {}
  std::string dstToString() const override { return "mem:" + std::to_string(port); }
  std::vector<uint8_t> dstToBytes() const override { return {uint8_t(port), uint8_t(port >> 8)}; }
  uint16_t port;
};

class MemBind final : public Bind {
 public:
  explicit MemBind(std::shared_ptr<MemNet> net) : net_(std::move(net)) {}
  ~MemBind() override { (void)close(); }

  Result<OpenResult> open(uint16_t port) override;
  Status close() override;
  Status setMark(uint32_t) override { return {}; }
  Status send(std::span<const std::span<const uint8_t>> bufs, const Endpoint& ep) override;
  Result<EndpointPtr> parseEndpoint(std::string_view text) override;
  size_t batchSize() override { return 8; }
  uint16_t port() const { return port_; }

 private:
  friend class MemNet;
  using Datagram = MemDatagram;
  std::shared_ptr<MemNet> net_;
  std::mutex mu_;
  std::shared_ptr<Chan<Datagram>> in_;
  uint16_t port_ = 0;
};

}  // namespace merivane::wg
