// Two stacks wired back to back: each one's outbound packets are injected
// into the other. A is driven through its tunnel device (reads and writes
// at the engine's headroom offset), B directly. For tests and benchmarks.
#pragma once

#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "netstack/stack.h"
#include "netstack/tun.h"

namespace merivane::netstack {

// Each direction runs on its own thread with 64 buffers, each holding wg::kHeadroom plus 1280
// bytes. A thread returns when its read fails, and the destructor brings that about by closing
// both ends.
class StackPair {
 public:
  proto::IPAddr a4 = proto::IPAddr::v4(100, 64, 0, 1), b4 = proto::IPAddr::v4(100, 64, 0, 2);
  proto::IPAddr a6 = *proto::parseIPAddr("fd7a:115c:a1e0::1"), b6 = *proto::parseIPAddr("fd7a:115c:a1e0::2");
  std::shared_ptr<Stack> a, b;

  StackPair() {
    // The tunnel's MTU of 1280 matches the packet room in each thread's buffers.
    auto da = createTUN({a4, a6}, {proto::IPAddr::v4(100, 100, 100, 100)}, 1280);
    auto sb = Stack::create({.addrs = {b4, b6}});
    if (!da || !sb) throw std::runtime_error("netstack: cannot create the stack pair");
    tunA_ = da->tun;
    a = da->net;
    b = *sb;

    aToB_ = std::thread([this] {
      std::vector<std::vector<uint8_t>> store(64, std::vector<uint8_t>(wg::kHeadroom + 1280));
      std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
      std::vector<size_t> sizes(store.size());
      for (;;) {
        auto n = tunA_->read(bufs, sizes, wg::kHeadroom);
        if (!n) return;
        // Packets read from the tunnel start kHeadroom bytes into each buffer; only the packet
        // bytes go to b, and inject failures are ignored.
        for (size_t i = 0; i < *n; i++) (void)b->inject(std::span(store[i]).subspan(wg::kHeadroom, sizes[i]));
      }
    });
    bToA_ = std::thread([this] {
      std::vector<std::vector<uint8_t>> store(64, std::vector<uint8_t>(wg::kHeadroom + 1280));
      std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
      std::vector<size_t> sizes(store.size());
      for (;;) {
        auto n = b->readPackets(ctx_, bufs, sizes, wg::kHeadroom);
        if (!n) return;
        std::vector<std::span<uint8_t>> out;
        // readPackets placed each packet after kHeadroom bytes, so the span passed to the tunnel
        // keeps that headroom in front, as write expects with the same offset.
        for (size_t i = 0; i < *n; i++) out.push_back(std::span(store[i]).first(wg::kHeadroom + sizes[i]));
        (void)tunA_->write(out, wg::kHeadroom);
      }
    });
  }
  ~StackPair() {
    // Cancelling ctx_ and closing both ends makes each thread's blocking read fail, so the joins
    // below return; joining before that would wait forever.
    ctx_.cancel();
    (void)tunA_->close();
    b->close();
    aToB_.join();
    bToA_.join();
  }
  StackPair(const StackPair&) = delete;
  StackPair& operator=(const StackPair&) = delete;

 private:
  std::shared_ptr<wg::TunDevice> tunA_;
  // ctx_ is initialised before the constructor body starts the threads that use it.
  base::Context ctx_ = base::Context::background().withCancel();
  std::thread aToB_, bToA_;
};

}  // namespace merivane::netstack
