// Key rotation between two agents at the development coordination server (in
// this process, in-memory tunnel devices): the peer gets the new key in its
// map and traffic goes on; a device that stopped after the server took its
// new key, before it stored the answer, finishes the rotation at its next
// start and keeps its identity.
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
#include "http/client.h"
#include "proto/endpoints.h"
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

// An IPv4 UDP packet with a valid header checksum.
std::vector<uint8_t> udp4(const proto::IPAddr& src, const proto::IPAddr& dst, std::string_view payload) {
  std::vector<uint8_t> p(28 + payload.size());
  p[0] = 0x45;
  p[2] = uint8_t(p.size() >> 8);
  p[3] = uint8_t(p.size());
  p[8] = 64;
  p[9] = 17;
  std::copy_n(src.bytes(), 4, p.begin() + 12);
  std::copy_n(dst.bytes(), 4, p.begin() + 16);
  uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += (p[i] << 8) | p[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  p[10] = uint8_t(~sum >> 8);
  p[11] = uint8_t(~sum);
  p[20] = 0x9c, p[21] = 0x40, p[23] = 7;  // 40000 -> 7
  p[24] = uint8_t((8 + payload.size()) >> 8);
  p[25] = uint8_t(8 + payload.size());
  std::copy(payload.begin(), payload.end(), p.begin() + 28);
  return p;
}

struct Node {
  TempDir dir;
  LogLines log;
  std::shared_ptr<wg::MemTun> tun;
  std::unique_ptr<agent::Agent> agent;
  base::Context ctx = base::Context::background();
  std::future<base::Status> run;

  void start(const std::string& url, const std::string& host, std::chrono::nanoseconds rotateEvery) {
    tun = std::make_shared<wg::MemTun>("mem0", 1280);
    agent::Config c;
    c.CoordURL = url;
    c.AuthKey = "rotation-key";
    c.StateDir = dir.path();
    c.Hostname = host;
    c.BindIP = "127.0.0.1";
    c.KeyRotateEvery = rotateEvery;
    c.Logf = log.logf();
    c.Device = [t = tun](const agent::DeviceConfig&) -> base::Result<std::shared_ptr<wg::TunDevice>> { return t; };
    agent = agent::New(std::move(c));
    ctx = base::Context::background().withCancel();
    run = std::async(std::launch::async, [this] { return agent->Run(ctx); });
  }
  void stop() {
    if (!agent) return;
    ctx.cancel();
    auto st = run.get();
    EXPECT_TRUE(st.has_value()) << st.error().message();
    agent.reset();
  }
  ~Node() { stop(); }
  agent::nodeState state() { return agent->store().stateSnapshot(); }
  proto::IPAddr address() { return *proto::parseIPAddr(state().address); }
  bool logged(std::string_view prefix) {
    for (const auto& l : log.lines()) {
      if (l.starts_with(prefix)) return true;
    }
    return false;
  }
  std::string dump() const {
    std::string out;
    for (const auto& l : log.lines()) out += "  " + l + "\n";
    return out;
  }
};

// The key under which the device with this ID appears in the map of `in`.
std::optional<proto::Key> keyInMap(Node& in, const std::string& id) {
  auto nm = in.agent->currentNetmap();
  if (!nm) return std::nullopt;
  for (const auto& p : nm->peers) {
    if (p.device_id == id) return p.node_key;
  }
  return std::nullopt;
}

std::optional<proto::Key> keyInMap(Node& in, Node& of) { return keyInMap(in, of.state().deviceID); }

bool through(Node& from, Node& to) {
  auto pkt = udp4(from.address(), to.address(), "across the rotation");
  return eventually(
      [&] {
        from.tun->inject(pkt);
        while (auto got = to.tun->delivered().popFor(100ms)) {
          if (*got == pkt) return true;
        }
        return false;
      },
      20s);
}

std::unique_ptr<coord::Server> startCoord() {
  coord::Options o;
  o.authKey = "rotation-key";
  o.pollHold = 2s;
  o.log = base::Logf::discard();
  coord::Listeners l;
  l.http = "127.0.0.1:0";
  auto srv = coord::Server::start(std::move(o), std::move(l));
  EXPECT_TRUE(srv.has_value()) << srv.error().message();
  return srv ? std::move(*srv) : nullptr;
}

TEST(KeyRotation, PeerGetsTheNewKeyAndTrafficGoesOn) {
  auto srv = startCoord();
  ASSERT_TRUE(srv);
  Node a, b;
  a.start(srv->httpURL(), "alpha", 3s);  // checked every 750 ms
  b.start(srv->httpURL(), "beta", -1ns);
  ASSERT_TRUE(eventually([&] { return keyInMap(a, b) && keyInMap(b, a); })) << a.dump() << b.dump();
  ASSERT_TRUE(through(a, b)) << a.dump() << b.dump();
  const agent::nodeState before = a.state();

  ASSERT_TRUE(eventually([&] { return a.logged("keys: replaced this device's key ("); })) << a.dump();
  // Rotations go on every 3 s; whatever key a has now, b learns it.
  ASSERT_TRUE(eventually([&] { return keyInMap(b, a) == a.agent->store().publicKey(); }, 10s)) << b.dump();
  EXPECT_TRUE(through(a, b)) << a.dump() << b.dump();
  EXPECT_TRUE(through(b, a)) << a.dump() << b.dump();

  const agent::nodeState after = a.state();
  EXPECT_NE(after.privateKey, before.privateKey);
  EXPECT_EQ(after.deviceID, before.deviceID);
  EXPECT_EQ(after.address, before.address);
  EXPECT_FALSE(a.logged("keys: couldn't replace")) << a.dump();
}

TEST(KeyRotation, StopBetweenTellingTheServerAndSavingIsFinishedAtTheNextStart) {
  auto srv = startCoord();
  ASSERT_TRUE(srv);
  Node a, b;
  a.start(srv->httpURL(), "alpha", -1ns);
  b.start(srv->httpURL(), "beta", -1ns);
  ASSERT_TRUE(eventually([&] { return keyInMap(b, a).has_value(); })) << a.dump() << b.dump();
  const agent::nodeState before = a.state();
  a.stop();
  const std::string id = before.deviceID;

  // What the stopped rotation left: the pending key in the state file, and
  // the server holding its public key and a token the device never got.
  agent::PrivateKey next = agent::newPrivateKey();
  {
    agent::StateStore st(a.dir.path(), base::Logf::discard());
    ASSERT_TRUE(st.loadOrCreateKey().has_value());
    st.update([&](agent::nodeState& s) { s.pendingKey = agent::privateKeyHex(next); });
  }
  proto::Key nextPub = *agent::publicKeyOf(next);
  {
    http::Client c;
    http::Request req;
    req.method = "POST";
    req.url = srv->httpURL() + std::string(proto::kRotateKeyPath);
    req.header.set("Authorization", "Bearer " + before.machineToken);
    req.body = base::rec::toJSON(proto::RotateKeyRequest{nextPub});
    auto r = c.send(req, base::Context::background());
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->status, 200) << r->body;
  }
  ASSERT_TRUE(eventually([&] { return keyInMap(b, id) == nextPub; }));

  // The next start (default period) resumes the rotation with the same key.
  a.start(srv->httpURL(), "alpha", 0ns);
  ASSERT_TRUE(eventually([&] {
    return a.agent->Ready().done() && a.state().pendingKey.empty() &&
           a.agent->store().publicKey() == nextPub;
  })) << a.dump();
  const agent::nodeState after = a.state();
  EXPECT_EQ(after.privateKey, agent::privateKeyHex(next));
  EXPECT_NE(after.machineToken, before.machineToken);
  EXPECT_EQ(after.deviceID, before.deviceID);
  EXPECT_EQ(after.address, before.address);
  EXPECT_EQ(a.agent->store().publicKey(), nextPub);
  EXPECT_TRUE(through(a, b)) << a.dump() << b.dump();
  EXPECT_TRUE(through(b, a)) << a.dump() << b.dump();
  EXPECT_FALSE(a.logged("agent: machine token rejected")) << a.dump();
}

}  // namespace
}  // namespace merivane
