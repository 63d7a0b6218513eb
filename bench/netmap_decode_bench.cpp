// Decoding a large network map into NetMap, against a plain JSON parse of
// the same text measured in the same run.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <cstdio>
#include <map>
#include <random>
#include <string>

#include <unistd.h>

#include "base/record.h"
#include "proto/messages.h"

namespace {

using merivane::proto::Key;
using merivane::proto::NetMap;
using merivane::proto::Peer;

constexpr int kPeers = 10000;

// A network map of kPeers devices with the fields a real one carries.
const std::string& mapText() {
  // Built once on first call and shared by all three benchmarks and by main's size line. The
  // generator is seeded with 42, so the text is the same on every run. The helpers draw from rng
  // in a fixed order, so adding, removing or reordering a field changes every value generated
  // after it.
  static const std::string text = [] {
    std::mt19937_64 rng(42);
    auto key = [&] {
      Key k;
      // Each byte takes the low 8 bits of one 64-bit draw.
      for (auto& b : k.bytes) b = static_cast<uint8_t>(rng());
      return k;
    };
    auto ip4 = [&](int i) {
      return "100.64." + std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255);
    };
    auto pub = [&] {
      // The first octet falls in 20..219 and the last in 1..254, so the result is never a .0
      // address.
      return std::to_string(rng() % 200 + 20) + "." + std::to_string(rng() % 256) + "." +
             std::to_string(rng() % 256) + "." + std::to_string(rng() % 254 + 1);
    };
    // Seconds vary within one day of the base. A fractional part is drawn only when frac is set,
    // and the offset field is 3600 or 0 at random, so the text holds several time forms.
    auto time = [&](bool frac) {
      merivane::base::Time t = merivane::base::Time::fromUnix(
          1709280000 + static_cast<int64_t>(rng() % 86400),
          frac ? static_cast<int32_t>(rng() % 1000000000) : 0);
      t.offset = (rng() % 2) ? 3600 : 0;
      return t;
    };
    NetMap m;
    m.version = 123456;
    m.network_name = "Acme Corporation";
    m.stun = "stun.acme.example:3478";
    m.relay_ticket = std::string(80, 'a');
    m.relays = {"relay1.acme.example:3478", "relay2.acme.example:3478"};
    m.relay_regions = {{"relay1.acme.example:3478", "eu-west"}, {"relay2.acme.example:3478", "us-east"}};
    m.coordinators = {"https://coord1.acme.example", "https://coord2.acme.example"};
    m.patch.enabled = true;
    m.patch.scope = "security";
    m.patch.window = {{0, 1, 2, 3, 4, 5, 6}, "02:00", 3};
    m.patch.restart = "auto";
    m.peers.reserve(kPeers);
    // Field mix by index: every 50th peer is quarantined with two reasons (200 peers), every third
    // has an IPv6 endpoint, every 20th a route, every 100th is an exit node, and even ones get a
    // key expiry.
    for (int i = 0; i < kPeers; i++) {
      Peer p;
      p.device_id = "dev-" + std::to_string(100000 + i);
      p.access = i % 50 == 0 ? "quarantined" : "active";
      if (p.access == "quarantined") p.reasons = {"firewall is off", "disk not encrypted"};
      p.hostname = "DESKTOP-" + std::to_string(rng() % 1000000);
      p.user = "user" + std::to_string(i) + "@acme.example";
      p.os = "windows";
      p.node_key = key();
      p.address = ip4(i + 2);
      p.endpoints = {pub() + ":41641", "192.168.1." + std::to_string(i % 250 + 2) + ":41641"};
      if (i % 3 == 0) p.endpoints.push_back("[2001:db8::" + std::to_string(i) + "]:41641");
      p.last_seen = time(true);
      p.online = i % 4 != 0;
      p.home_relay = i % 2 ? "relay1.acme.example:3478" : "relay2.acme.example:3478";
      p.dns_name = "desktop-" + std::to_string(i);
      if (i % 20 == 0) p.routes = {"192.168." + std::to_string(i % 256) + ".0/24"};
      p.exit_node = i % 100 == 0;
      if (i % 2 == 0) p.key_expiry = time(false);
      p.disco_time = true;
      p.sealed_disco = true;
      p.seen_ip = pub();
      p.address6 = "fd3e:a9c3:5ca0::6440:" + std::to_string(i % 9999);
      m.peers.push_back(std::move(p));
    }
    // self is a copy of the first peer, so its fields are encoded twice.
    m.self = m.peers.front();
    return merivane::base::rec::toJSON(m);
  }();
  return text;
}

void BM_RecordDecode(benchmark::State& state) {
  const std::string& text = mapText();
  for (auto _ : state) {
    // A fresh NetMap each iteration, so every decode starts from an empty record.
    NetMap m;
    auto st = merivane::base::rec::fromJSON(text, m);
    if (!st) {
      // A failed decode marks the run as an error. Collector then ignores it, and main prints
      // "unavailable".
      state.SkipWithError(st.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(m);
  }
  // Reporting iterations times text size lets the library print a byte throughput.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RecordDecode)->Unit(benchmark::kMillisecond);

void BM_PlainParse(benchmark::State& state) {
  const std::string& text = mapText();
  for (auto _ : state) {
    boost::json::value v = boost::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_PlainParse)->Unit(benchmark::kMillisecond);

// The same parse into an arena, as the record decoder parses before it
// fills the record: the part of the decode that is not JSON parsing.
void BM_ArenaParse(benchmark::State& state) {
  const std::string& text = mapText();
  for (auto _ : state) {
    // v is declared after mr, so it is destroyed before the arena that holds its memory. All of it
    // is released at the end of each iteration.
    boost::json::monotonic_resource mr;
    boost::json::value v = boost::json::parse(text, &mr);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ArenaParse)->Unit(benchmark::kMillisecond);

// Prints as usual and keeps each benchmark's CPU time per iteration (CPU
// time, so that other work on the machine does not skew the ratio).
class Collector : public benchmark::ConsoleReporter {
 public:
  // Uses tabular output when stdout is not a terminal, such as when it is piped to a file.
  Collector() : ConsoleReporter(isatty(1) ? OO_Defaults : OO_Tabular) {}
  std::map<std::string, double> perIter;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Iteration && !r.error_occurred && r.iterations > 0) {
        // CPU time per iteration. For example, 0.5 s accumulated over 50 iterations is 0.01 s.
        // Aggregate and failed runs are skipped above.
        perIter[r.benchmark_name()] = r.cpu_accumulated_time / static_cast<double>(r.iterations);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::printf("network map: %d peers, %zu bytes of JSON\n", kPeers, mapText().size());
  Collector rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  benchmark::Shutdown();
  // The lookups are by exact benchmark name. A filter that leaves either benchmark out makes main
  // exit with 1.
  auto a = rep.perIter.find("BM_RecordDecode");
  auto b = rep.perIter.find("BM_PlainParse");
  if (a == rep.perIter.end() || b == rep.perIter.end() || b->second <= 0) {
    std::printf("netmap decode ratio: unavailable (both benchmarks must run)\n");
    return 1;
  }
  // For example, 30 ms per decode against 10 ms per parse prints 3.00.
  std::printf("netmap decode ratio: %.2f (record decode / plain parse)\n", a->second / b->second);
  // The arena comparison is optional and is printed only when that benchmark ran.
  if (auto c = rep.perIter.find("BM_ArenaParse"); c != rep.perIter.end() && c->second > 0) {
    std::printf("netmap decode vs arena parse: %.2f (record decode / parse into an arena)\n",
                a->second / c->second);
  }
  return 0;
}
