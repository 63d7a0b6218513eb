/*
 * Adapts a Stack to wg::TunDevice. createTUN builds the stack from the given addresses and MTU and
 * returns it beside a StackTun that shares it. read hands the engine the stack's outbound packets
 * and write injects inbound ones, both starting at the given offset. close cancels the context
 * that read waits on, then closes the stack and the event channel; any stack failure is reported
 * as wg's closed error.
 */
#include "netstack/tun.h"

namespace merivane::netstack {

base::Result<UserspaceDevice> createTUN(const std::vector<proto::IPAddr>& localAddrs,
                                        const std::vector<proto::IPAddr>& dnsServers, int mtu) {
  Options opt;
  opt.addrs = localAddrs;
  opt.mtu = mtu;
  auto st = Stack::create(std::move(opt));
  if (!st) return std::unexpected(st.error());
  auto tun = std::make_shared<StackTun>(*st, dnsServers);
  return UserspaceDevice{std::move(tun), std::move(*st)};
}

StackTun::StackTun(std::shared_ptr<Stack> stack, std::vector<proto::IPAddr> dns)
    : stack_(std::move(stack)), dns_(std::move(dns)), ctx_(base::Context::background().withCancel()) {
  // Up is pushed once, into a channel with capacity 4.
  events_.tryPush(wg::TunEvent::Up);
}

StackTun::~StackTun() { (void)close(); }

base::Result<size_t> StackTun::read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                    size_t offset) {
  // Zero packets leads to another try, so a caller gets either at least one packet or the closed
  // error.
  for (;;) {
    auto n = stack_->readPackets(ctx_, bufs, sizes, offset);
    if (!n) return std::unexpected(wg::errClosed());
    if (*n > 0) return n;
  }
}

base::Result<size_t> StackTun::write(std::span<const std::span<uint8_t>> bufs, size_t offset) {
  for (const auto& b : bufs) {
    // Buffers no longer than the offset are skipped, but they are still counted in the returned
    // total.
    if (b.size() <= offset) continue;
    if (auto r = stack_->inject(b.subspan(offset)); !r) return std::unexpected(wg::errClosed());
  }
  return bufs.size();
}

base::Status StackTun::close() {
  ctx_.cancel();
  stack_->close();
  events_.close();
  return {};
}

}  // namespace merivane::netstack
