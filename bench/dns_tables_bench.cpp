// Applying a network map of 10,000 devices to the name service's tables,
// against decoding the same map from its JSON text, measured in the same
// run (the poll loop does both for every map). Also: how long a query
// waits while maps are being applied (the tables are built outside the
// lock, only the swap holds it), against the same query on an idle
// resolver.
//   build/bench/dns_tables_bench
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>
#include <algorithm>
#include <atomic>

#include "base/record.h"
#include "dns/message.h"
#include "dns/resolver.h"
#include "proto/messages.h"

using namespace merivane;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kDevices = 10000;

proto::NetMap bigMap(int variant) {
  proto::NetMap m;
  m.version = 1;
  m.self.dns_name = "self";
  m.self.address = "100.64.0.1";
  for (int i = 0; i < kDevices; ++i) {
    proto::Peer p;
    p.hostname = "Device " + std::to_string(i);
    p.dns_name = "device-" + std::to_string(i);
    p.address = "100.64." + std::to_string((i + 2) >> 8 & 255) + "." + std::to_string((i + 2) & 255);
    p.address6 = "fd00::" + std::to_string(i + 2);
    p.os = "windows";
    m.peers.push_back(std::move(p));
  }
  proto::DNSConfig d;
  d.domain = "corp.mesh";
  for (int i = 0; i < 100; ++i) d.records.push_back({"www" + std::to_string(i), "ALIAS", "device-" + std::to_string(i)});
  d.split = {{"corp.example", {"10.1.1.1", "10.1.1.2"}}};
  m.dns = d;
  m.peers[static_cast<size_t>(variant)].address = "100.65.0." + std::to_string(variant + 1);  // so every apply changes
  return m;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

}  // namespace

int main() {
  dns::Options o;
  o.addr = proto::IPAddr::v4(100, 100, 100, 100);
  auto r = std::make_shared<dns::Resolver>(o);
  r->setSelf(proto::IPAddr::v4(100, 64, 0, 1), true);

  const int rounds = 20;
  std::vector<proto::NetMap> maps{bigMap(0), bigMap(1)};
  std::vector<std::string> texts{base::rec::toJSON(maps[0]), base::rec::toJSON(maps[1])};

  std::vector<double> decode, apply;
  for (int i = 0; i < rounds; ++i) {
    proto::NetMap m;
    auto t0 = Clock::now();
    if (!base::rec::fromJSON(texts[static_cast<size_t>(i % 2)], m)) return std::fprintf(stderr, "decode failed\n"), 1;
    auto t1 = Clock::now();
    auto u = r->update(maps[static_cast<size_t>(i % 2)]);
    auto t2 = Clock::now();
    if (!u.changed) return std::fprintf(stderr, "map did not change\n"), 1;
    decode.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    apply.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  double dm = median(decode), am = median(apply);
  std::printf("map of %d devices: names applied in %.2f ms (median of %d), JSON decode %.2f ms: ratio %.2f\n",
              kDevices, am, rounds, dm, am / dm);

  // Query latency, idle and while maps are applied back to back.
  std::vector<uint8_t> q;
  {
    dns::Builder b(q);
    dns::Header h;
    h.id = 1;
    b.header(h);
    (void)b.question(*dns::Name::fromText("device-4242.corp.mesh"), dns::kTypeA, dns::kClassIN);
  }
  auto measure = [&](bool busy) {
    std::atomic<bool> stop{false};
    std::thread applier;
    if (busy) {
      applier = std::thread([&] {
        for (int i = 0; !stop; ++i) r->update(maps[static_cast<size_t>(i % 2)]);
      });
    }
    std::vector<double> lat;
    auto end = Clock::now() + std::chrono::seconds(2);
    while (Clock::now() < end) {
      auto t0 = Clock::now();
      auto a = r->answer(q);
      auto t1 = Clock::now();
      if (a.empty()) std::abort();
      lat.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    stop = true;
    if (applier.joinable()) applier.join();
    return lat;
  };
  auto idle = measure(false), busy = measure(true);
  std::printf("query while maps are applied: p99 %.1f us (max %.1f us); idle p99 %.1f us (max %.1f us): p99 ratio %.2f\n",
              quantile(busy, 0.99), quantile(busy, 1.0), quantile(idle, 0.99), quantile(idle, 1.0),
              quantile(busy, 0.99) / quantile(idle, 0.99));
  return 0;
}
