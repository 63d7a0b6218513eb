// The tunnel device of userspace mode: the engine reads the packets the
// stack sends and writes the packets meant for it; the stack's network
// (listen and dial on the device's own addresses) is returned beside it.
#pragma once

#include <memory>
#include <vector>

#include "base/error.h"
#include "netstack/stack.h"
#include "proto/netaddr.h"
#include "wg/tun.h"

namespace merivane::netstack {

struct UserspaceDevice {
  std::shared_ptr<wg::TunDevice> tun;
  std::shared_ptr<Stack> net;
};

// A device over a new stack with the given local addresses (the mesh IPv4
// address and, when present, the IPv6 one), DNS servers for the stack's
// users and MTU (1280 in the agent).
base::Result<UserspaceDevice> createTUN(const std::vector<proto::IPAddr>& localAddrs,
                                        const std::vector<proto::IPAddr>& dnsServers, int mtu);

class StackTun final : public wg::TunDevice {
 public:
  StackTun(std::shared_ptr<Stack> stack, std::vector<proto::IPAddr> dns);
  ~StackTun() override;

  base::Result<size_t> read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                            size_t offset) override;
  base::Result<size_t> write(std::span<const std::span<uint8_t>> bufs, size_t offset) override;
  base::Result<int> mtu() override { return stack_->mtu(); }
  base::Result<std::string> name() override { return std::string("netstack"); }
  wg::Chan<wg::TunEvent>& events() override { return events_; }
  base::Status close() override;
  size_t batchSize() override { return 128; }

  const std::vector<proto::IPAddr>& dnsServers() const { return dns_; }

 private:
  std::shared_ptr<Stack> stack_;
  std::vector<proto::IPAddr> dns_;
  base::Context ctx_;
  wg::Chan<wg::TunEvent> events_{4};
};

}  // namespace merivane::netstack
