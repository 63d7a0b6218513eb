// Helpers shared by the engine's tests: packets and a pair of engines joined
// by an in-memory network.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/text.h"
#include "wg/device.h"
#include "wg/memory.h"

namespace merivane::wg::testing {

// An IPv4 packet (protocol 253, for experiments) from src to dst with payload.
inline Packet ipv4(std::array<uint8_t, 4> src, std::array<uint8_t, 4> dst, std::string_view payload) {
  Packet p(20 + payload.size());
  p[0] = 0x45;
  p[2] = uint8_t(p.size() >> 8);
  p[3] = uint8_t(p.size());
  p[8] = 64;
  p[9] = 253;
  std::copy(src.begin(), src.end(), p.begin() + 12);
  std::copy(dst.begin(), dst.end(), p.begin() + 16);
  std::copy(payload.begin(), payload.end(), p.begin() + 20);
  return p;
}

inline std::string hexKey(const crypto::Key& k) { return base::hexEncode(k); }

struct Node {
  crypto::Key priv = crypto::generatePrivateKey();
  crypto::Key pub = crypto::publicKey(priv);
  std::shared_ptr<MemTun> tun = std::make_shared<MemTun>();
  std::shared_ptr<MemBind> bind;
  std::unique_ptr<Device> dev;
  uint16_t port = 0;
};

// Two engines, A (10.0.0.1) and B (10.0.0.2), that know each other, driven by
// one manual clock without timer threads.
class PairTest : public ::testing::Test {
 protected:
  void SetUp() override { makePair({}); }
  void TearDown() override {
    a.dev->close();
    b.dev->close();
  }

  void makePair(DeviceOptions bOpts, DeviceOptions aOpts = {}) {
    net = std::make_shared<MemNet>();
    clock = std::make_shared<ManualClock>();
    a.port = 51001;
    b.port = 51002;
    build(a, aOpts);
    build(b, bOpts);
    configure(a, b, "10.0.0.2/32");
    configure(b, a, "10.0.0.1/32");
    ASSERT_TRUE(a.dev->up());
    ASSERT_TRUE(b.dev->up());
  }

  void build(Node& n, DeviceOptions o) {
    o.clock = clock;
    o.timerThread = false;
    o.logf = base::Logf::discard();
    n.bind = std::make_shared<MemBind>(net);
    n.dev = std::make_unique<Device>(n.tun, n.bind, o);
    ASSERT_TRUE(n.dev->ipcSet(fmt::format("private_key={}\nlisten_port={}\n", hexKey(n.priv), n.port)));
  }

  void configure(Node& self, Node& peer, std::string allowed) {
    ASSERT_TRUE(self.dev->ipcSet(fmt::format("public_key={}\nendpoint=mem:{}\nallowed_ip={}\n",
                                             hexKey(peer.pub), peer.port, allowed)));
  }

  // Sends one packet from A's side to B's and returns what B's side got.
  std::optional<Packet> aToB(std::string_view payload) {
    a.tun->inject(ipv4({10, 0, 0, 1}, {10, 0, 0, 2}, payload));
    return b.tun->delivered().popFor(std::chrono::seconds(5));
  }
  std::optional<Packet> bToA(std::string_view payload) {
    b.tun->inject(ipv4({10, 0, 0, 2}, {10, 0, 0, 1}, payload));
    return a.tun->delivered().popFor(std::chrono::seconds(5));
  }

  uint64_t handshakes(Node& n) {
    auto s = n.dev->peerStats();
    return s.empty() ? 0 : s[0].handshakes;
  }

  std::shared_ptr<MemNet> net;
  std::shared_ptr<ManualClock> clock;
  Node a, b;
};

}  // namespace merivane::wg::testing
