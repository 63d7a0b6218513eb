// Two agents enrolled at the development coordination server (in this
// process, plain HTTP on loopback) with in-memory tunnel devices handed to
// them as supplied devices: they get each other in their network maps, and a
// packet sent to the other's mesh address arrives there over UDP.
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/agent.h"
#include "agent/fakecoord_test.h"
#include "coord/server.h"
#include "proto/netaddr.h"
#include "wg/memory.h"

namespace merivane {
namespace {

using namespace std::chrono_literals;
using agent::testing::LogLines;
using agent::testing::TempDir;

bool eventually(const std::function<bool()>& cond, std::chrono::seconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// An IPv4 UDP packet with a valid header checksum (UDP checksum left 0).
std::vector<uint8_t> udp4(const proto::IPAddr& src, const proto::IPAddr& dst, uint16_t sport, uint16_t dport,
                          std::string_view payload) {
  // 28 bytes are a 20-byte IPv4 header without options plus an 8-byte UDP header. The vector
  // starts zeroed, so unset fields (type of service, ID, flags, UDP checksum) stay 0. Example: the
  // 22-byte payload "hello through the mesh" gives a total of 50, so p[2] = 0 and p[3] = 0x32.
  std::vector<uint8_t> p(28 + payload.size());
  size_t total = p.size();
  // Version 4 in the high nibble, header length of 5 32-bit words in the low one.
  p[0] = 0x45;
  p[2] = uint8_t(total >> 8);
  p[3] = uint8_t(total);
  p[8] = 64;
  // Protocol 17 is UDP; the byte before it is a TTL of 64.
  p[9] = 17;
  std::copy_n(src.bytes(), 4, p.begin() + 12);
  std::copy_n(dst.bytes(), 4, p.begin() + 16);
  // The checksum is the ones'-complement sum of the ten 16-bit header words. It is taken while
  // p[10] and p[11] are still zero, carries are folded back in, and the result is inverted.
  uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += (p[i] << 8) | p[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  p[10] = uint8_t(~sum >> 8);
  p[11] = uint8_t(~sum);
  // Ports and the UDP length are stored big-endian, like the IPv4 fields above.
  p[20] = uint8_t(sport >> 8);
  p[21] = uint8_t(sport);
  p[22] = uint8_t(dport >> 8);
  p[23] = uint8_t(dport);
  size_t ulen = 8 + payload.size();
  p[24] = uint8_t(ulen >> 8);
  p[25] = uint8_t(ulen);
  std::copy(payload.begin(), payload.end(), p.begin() + 28);
  return p;
}

struct Node;
std::string dump(const Node& n);

// One agent with its own state directory, log and in-memory device. seen keeps the DeviceConfig
// the agent passed to Device, so the test can check the address and MTU it was given.
struct Node {
  TempDir dir;
  LogLines log;
  std::shared_ptr<wg::MemTun> tun = std::make_shared<wg::MemTun>("mem0", 1280);
  std::unique_ptr<agent::Agent> agent;
  // The context is made cancellable at construction, so the destructor can cancel it even if start
  // was never called.
  base::Context ctx = base::Context::background().withCancel();
  std::future<base::Status> run;
  agent::DeviceConfig seen;

  void start(const std::string& url, const std::string& host) {
    agent::Config c;
    c.CoordURL = url;
    c.AuthKey = "run-test-key";
    c.StateDir = dir.path();
    c.Hostname = host;
    c.BindIP = "127.0.0.1";
    c.Logf = log.logf();
    // The lambda captures this, so a started Node must not move. It returns the same tun on every
    // call, and that is the device the test injects into and reads from.
    c.Device = [this](const agent::DeviceConfig& dc) -> base::Result<std::shared_ptr<wg::TunDevice>> {
      seen = dc;
      return tun;
    };
    agent = agent::New(std::move(c));
    run = std::async(std::launch::async, [this] { return agent->Run(ctx); });
  }
  std::string address() {
    return agent->store().read([](const agent::nodeState& s) { return s.address; });
  }
  ~Node() {
    ctx.cancel();
    // A Node that was never started has no future to wait on.
    if (run.valid()) {
      auto st = run.get();
      EXPECT_TRUE(st.has_value()) << st.error().message();
    }
  }
};

std::string dump(const Node& n) {
  std::string out;
  for (const auto& l : n.log.lines()) out += l + "\n";
  return out;
}

TEST(TwoAgents, ReachEachOtherByMeshAddress) {
  coord::Options o;
  o.authKey = "run-test-key";
  o.pollHold = 1s;
  o.log = base::Logf::discard();
  coord::Listeners l;
  // Port 0 lets the system choose a free port; httpURL reports the one it got.
  l.http = "127.0.0.1:0";
  auto srv = coord::Server::start(std::move(o), std::move(l));
  ASSERT_TRUE(srv.has_value()) << srv.error().message();

  Node a, b;
  a.start((*srv)->httpURL(), "alpha");
  b.start((*srv)->httpURL(), "beta");
  ASSERT_TRUE(eventually([&] { return a.agent->Ready().done() && b.agent->Ready().done(); }))
      << dump(a) << dump(b);

  // Each sees the other in a map with endpoints to try.
  auto seesPeer = [](Node& n) {
    auto nm = n.agent->currentNetmap();
    if (!nm) return false;
    for (const auto& p : nm->peers) {
      // A peer counts only if its key is not this node's own and it lists endpoints.
      if (p.node_key != n.agent->store().publicKey() && !p.endpoints.empty()) return true;
    }
    return false;
  };
  ASSERT_TRUE(eventually([&] { return seesPeer(a) && seesPeer(b); })) << dump(a) << dump(b);

  auto aAddr = proto::parseIPAddr(a.address()), bAddr = proto::parseIPAddr(b.address());
  ASSERT_TRUE(aAddr && bAddr);
  // The device receives the mesh address with a /10 prefix, and the MTU of 1280 set on the MemTun.
  EXPECT_EQ(a.seen.Address, a.address() + "/10");
  EXPECT_EQ(a.seen.MTU, 1280);

  // A packet to the other's mesh address arrives on its device, both ways.
  auto through = [](Node& from, Node& to, const proto::IPAddr& src, const proto::IPAddr& dst) {
    // Each pass of eventually injects the same packet again and drains up to 100 ms per pop from
    // the other device. Non-matching packets are dropped until an identical copy arrives.
    auto pkt = udp4(src, dst, 40000, 7, "hello through the mesh");
    return eventually([&] {
      from.tun->inject(pkt);
      while (auto got = to.tun->delivered().popFor(100ms)) {
        if (*got == pkt) return true;
      }
      return false;
    });
  };
  EXPECT_TRUE(through(a, b, *aAddr, *bAddr)) << dump(a) << dump(b);
  EXPECT_TRUE(through(b, a, *bAddr, *aAddr)) << dump(a) << dump(b);

  auto lines = a.log.lines();
  EXPECT_THAT(lines, ::testing::Contains(::testing::StartsWith("agent: this device is " + a.address() +
                                                                " (alpha) in network ")));
  EXPECT_THAT(lines, ::testing::Contains(::testing::MatchesRegex("agent: netmap v[0-9]+: 1 peer\\(s\\) beta=.*")));
}

}  // namespace
}  // namespace merivane
