// Applying a network map of 1,000 peers with 2,000 approved routes to the
// route state: the time to work out the wanted routes and reconcile them
// (plan, apply and one round), against decoding the same map from its JSON
// text in the same run (the poll loop does both for every map); and the
// number of operating-system route commands when one route changes (one
// delete and one add, not thousands).
//   build/bench/routes_bench
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/record.h"
#include "proto/messages.h"
#include "routes/routes.h"

using namespace merivane;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kPeers = 1000;

proto::NetMap bigMap(int changed) {
  proto::NetMap m;
  m.version = 1;
  for (int i = 0; i < kPeers; ++i) {
    proto::Peer p;
    p.hostname = "device-" + std::to_string(i);
    p.address = "100.64." + std::to_string((i + 2) >> 8 & 255) + "." + std::to_string((i + 2) & 255);
    p.online = true;
    for (int k = 0; k < 2; ++k) {
      int n = i * 2 + k;
      if (n == 0 && changed) n = 5000;  // one route differs between the two maps
      p.routes.push_back("10." + std::to_string(n >> 8 & 255) + "." + std::to_string(n & 255) + ".0/24");
    }
    m.peers.push_back(std::move(p));
  }
  return m;
}

struct CountingOS : routes::OSRoutes {
  long commands = 0;
  base::Status addRoute(const routes::IPPrefix&) override { return ++commands, base::Status(); }
  base::Status delRoute(const routes::IPPrefix&) override { return ++commands, base::Status(); }
  base::Status addBlackhole(const routes::IPPrefix&) override { return ++commands, base::Status(); }
  base::Status delBlackhole(const routes::IPPrefix&) override { return ++commands, base::Status(); }
};

template <class F>
double perRun(int runs, F&& f) {
  auto t0 = Clock::now();
  for (int i = 0; i < runs; ++i) f(i);
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / runs;
}

}  // namespace

int main() {
  const proto::NetMap maps[2] = {bigMap(0), bigMap(1)};
  const std::string json = base::rec::toJSON(maps[0]);
  auto os = std::make_shared<CountingOS>();
  routes::State st(base::Logf::discard(), os, {[] { return true; }, [] {}});
  const std::vector<routes::IPPrefix> local{*proto::parseIPPrefix("192.168.1.0/24")};
  auto applyMap = [&](int i) {
    auto w = routes::plan(maps[i & 1], local, false, std::nullopt, "", false, std::nullopt);
    st.apply(w);
    st.round();
  };
  applyMap(0);
  long first = os->commands;
  const int runs = 50;
  double decode = perRun(runs, [&](int) {
    proto::NetMap m;
    (void)base::rec::fromJSON(json, m);
  });
  os->commands = 0;
  double apply = perRun(runs, applyMap);
  double perChange = static_cast<double>(os->commands) / runs;
  std::printf("map of %d peers, %zu routes (JSON %zu bytes)\n", kPeers, st.installed().size(), json.size());
  std::printf("  first map: %ld route commands\n", first);
  std::printf("  apply (plan + reconcile): %.0f us per map\n", apply);
  std::printf("  decode the map's JSON:    %.0f us per map\n", decode);
  std::printf("  ratio apply/decode: %.2f\n", apply / decode);
  std::printf("  route commands per one-route change: %.1f (a delete and an add)\n", perChange);
  return perChange <= 2.0 ? 0 : 1;
}
