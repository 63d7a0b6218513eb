// GET /status of a running agent whose network map has 1,000 peers (each
// one in the engine and the socket layer), against a GET of a fixed body of
// the same size from the same HTTP server code, measured in the same run:
//   status_bench [requests, default 500]
// Prints the median time per request of each, the answer's size, the median
// time of the snapshot alone and of the engine's statistics within it, and
// "status/plain ratio: X.XX" (of the medians). Calls of the same phase take
// turns, and the medians leave out most of what the machine's other work
// adds.
//
// The agent talks to a small scripted coordination server on loopback; the
// peers have no endpoints and there is no relay or STUN server, so nothing
// leaves the machine.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "agent/agent.h"
#include "agent/statusapi.h"
#include "base/record.h"
#include "http/client.h"
#include "http/server.h"
#include "proto/endpoints.h"
#include "proto/messages.h"
#include "wg/memory.h"

using namespace merivane;
using namespace std::chrono_literals;

namespace {

constexpr int kPeers = 1000;

http::Response json(std::string body) {
  http::Response r = http::Response::text(200, std::move(body));
  r.header.set("Content-Type", "application/json");
  return r;
}

std::string mapText() {
  proto::NetMap m;
  m.version = 1;
  m.network_name = "Acme Corporation";
  m.self.access = "active";
  m.self.dns_name = "bench";
  m.dns = proto::DNSConfig{"acme.merivane", {}, {}};
  for (int i = 0; i < kPeers; i++) {
    proto::Peer p;
    p.device_id = "dev-" + std::to_string(i);
    p.hostname = "device-" + std::to_string(i);
    p.dns_name = p.hostname;
    p.os = i % 3 ? "windows" : "linux";
    p.node_key.bytes.fill(0);
    p.node_key.bytes[0] = static_cast<uint8_t>(i >> 8);
    p.node_key.bytes[1] = static_cast<uint8_t>(i);
    p.node_key.bytes[31] = 0x42;
    p.address = "100.64." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250);
    p.online = i % 4 != 0;
    if (i % 50 == 0) p.routes = {"10." + std::to_string(i / 50) + ".0.0/16"};
    p.last_seen = base::Time::fromUnix(1709280000 + i);
    m.peers.push_back(std::move(p));
  }
  return base::rec::toJSON(m);
}

// Times of one kind of call: median and mean, in seconds.
struct Times {
  std::vector<double> t;
  template <class F>
  void time(F&& fn) {
    auto start = std::chrono::steady_clock::now();
    fn();
    t.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  double median() {
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
  }
  double mean() const {
    double m = 0;
    for (double x : t) m += x / static_cast<double>(t.size());
    return m;
  }
};

// GET url; its body's size.
size_t get(http::Client& c, const std::string& url) {
  auto a = c.get(url, base::Context::background());
  if (!a || a->status != 200) {
    std::fprintf(stderr, "GET %s: %s\n", url.c_str(), a ? a->body.c_str() : a.error().message().c_str());
    std::exit(1);
  }
  return a->body.size();
}

}  // namespace

int main(int argc, char** argv) {
  int n = std::max(argc > 1 ? std::atoi(argv[1]) : 500, 1);

  // The scripted coordination server.
  const std::string netmap = mapText();
  http::ServerOptions so;
  so.log = base::Logf::discard();
  http::Server coord(so);
  coord.handle("POST", std::string(proto::kRegisterPath), [](const http::ServerRequest&) {
    return json(base::rec::toJSON(proto::RegisterResponse{"dev-bench", "tok", "100.64.0.1", "100.64.0.0/10", "acme"}));
  });
  coord.handle("GET", "/api/v1/netmap", [&](const http::ServerRequest& r) {
    if (r.queryValue("since") != "0") std::this_thread::sleep_for(2s);
    return json(netmap);
  });
  coord.handle("", "/api/v1/", [](const http::ServerRequest&) { return json("{}"); });
  if (!coord.listen("127.0.0.1:0")) return 1;

  agent::Config c;
  c.CoordURL = "http://" + coord.addr();
  c.AuthKey = "bench";
  c.Hostname = "bench";
  c.BindIP = "127.0.0.1";
  c.StatusAddr = "127.0.0.1:0";
  c.KeyRotateEvery = -1ns;
  c.DisablePolicies = true;
  c.Logf = base::Logf::discard();
  c.Device = [](const agent::DeviceConfig&) -> base::Result<std::shared_ptr<wg::TunDevice>> {
    return std::make_shared<wg::MemTun>("mem0", 1280);
  };
  auto a = agent::New(c);
  base::Context ctx = base::Context::background().withCancel();
  auto run = std::async(std::launch::async, [&] { return a->Run(ctx); });
  if (!a->Ready().waitFor(60s)) {
    std::fprintf(stderr, "the agent did not get its map\n");
    return 1;
  }
  std::string api = a->statusAddr();

  // The same HTTP server code with a fixed body of the same size.
  http::Client client;
  const std::string statusURL = "http://" + api + "/status";
  const size_t bytes = get(client, statusURL);
  std::string fixed(bytes, 'x');
  agent::statusServer plain("127.0.0.1:0", base::Logf::discard());
  plain.handle("GET", "/plain", false, [&](const http::ServerRequest&) { return json(fixed); });
  if (!plain.listen()) return 1;
  const std::string plainURL = "http://" + plain.addr() + "/plain";

  // All four take turns, so that the machine's other work falls on each
  // alike: on a busy machine a loop of nothing but snapshots would be
  // preempted far more often than a request that waits on its socket in
  // between.
  size_t peers = a->Status().peers->size();
  Times tPlain, tStatus, tSnapshot, tStats;
  for (int i = 0; i < n; i++) {
    tPlain.time([&] { get(client, plainURL); });
    tStatus.time([&] { get(client, statusURL); });
    tSnapshot.time([&] { (void)a->Status(); });
    tStats.time([&] { (void)a->wgStats(); });
  }
  auto ms = [](Times& t) { return fmt::format("{:8.3f} ms (mean {:.3f})", t.median() * 1e3, t.mean() * 1e3); };
  std::printf("GET /status with %zu peers, %d requests each, median per request\n", peers, n);
  std::printf("answer size:               %zu bytes (%.0f bytes per peer)\n", bytes,
              static_cast<double>(bytes) / static_cast<double>(std::max<size_t>(peers, 1)));
  std::printf("GET /status:               %s\n", ms(tStatus).c_str());
  std::printf("  snapshot alone (Status): %s\n", ms(tSnapshot).c_str());
  std::printf("  engine statistics:       %s\n", ms(tStats).c_str());
  std::printf("GET of a fixed body:       %s\n", ms(tPlain).c_str());
  std::printf("status/plain ratio: %.2f\n", tStatus.median() / tPlain.median());
  plain.stop();
  ctx.cancel();
  run.get();
  coord.stop();
  return 0;
}
