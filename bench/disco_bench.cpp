// Sealing and opening one timed discovery message (a pong with its
// address), in ns per operation. The reference measured in the same run is
// the bare NaCl secretbox of the same plaintext (and its opening): the
// ratios show what framing and allocation add to the cryptography.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "proto/disco.h"

using namespace merivane;

namespace {

proto::Disco pong() {
  proto::Disco d;
  d.Type = proto::kDiscoPong;
  d.Sender.bytes.fill(7);
  d.TxID.fill(9);
  d.Payload = "198.51.100.7:41641";
  return d;
}

proto::DiscoSecret key() {
  proto::DiscoSecret k;
  k.fill(42);
  return k;
}

constexpr size_t kPlainLen = proto::kDiscoTimedPlainMin + 18;  // the pong's plaintext

void BM_SealTimed(benchmark::State& state) {
  auto d = pong();
  auto k = key();
  base::Time t = base::Time::now();
  for (auto _ : state) benchmark::DoNotOptimize(proto::SealDiscoTimed(d, k, t));
}
BENCHMARK(BM_SealTimed);

void BM_OpenTimed(benchmark::State& state) {
  auto k = key();
  auto m = proto::SealDiscoTimed(pong(), k, base::Time::now());
  for (auto _ : state) benchmark::DoNotOptimize(proto::OpenDisco(m, k));
}
BENCHMARK(BM_OpenTimed);

void BM_SecretboxRef(benchmark::State& state) {
  auto k = key();
  std::vector<uint8_t> plain(kPlainLen, 1), box(kPlainLen + crypto_secretbox_MACBYTES);
  uint8_t nonce[crypto_secretbox_NONCEBYTES];
  for (auto _ : state) {
    randombytes_buf(nonce, sizeof nonce);
    crypto_secretbox_easy(box.data(), plain.data(), plain.size(), nonce, k.data());
    benchmark::DoNotOptimize(box.data());
  }
}
BENCHMARK(BM_SecretboxRef);

void BM_SecretboxOpenRef(benchmark::State& state) {
  auto k = key();
  std::vector<uint8_t> plain(kPlainLen, 1), box(kPlainLen + crypto_secretbox_MACBYTES);
  uint8_t nonce[crypto_secretbox_NONCEBYTES] = {};
  crypto_secretbox_easy(box.data(), plain.data(), plain.size(), nonce, k.data());
  for (auto _ : state) {
    benchmark::DoNotOptimize(crypto_secretbox_open_easy(plain.data(), box.data(), box.size(), nonce, k.data()));
  }
}
BENCHMARK(BM_SecretboxOpenRef);

// Keeps each benchmark's time per iteration for the closing ratios.
class Recorder : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ns;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Iteration && r.iterations > 0) {
        ns[r.benchmark_name()] = r.GetAdjustedCPUTime();  // CPU time: steadier on a shared machine (ns)
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  benchmark::Initialize(&argc, argv);
  Recorder rec;
  benchmark::RunSpecifiedBenchmarks(&rec);
  auto ratio = [&](const char* a, const char* b) {
    if (rec.ns.count(a) && rec.ns.count(b) && rec.ns[b] > 0) {
      std::printf("%s: %.0f ns/op, %s: %.0f ns/op, ratio %.2f\n", a, rec.ns[a], b, rec.ns[b], rec.ns[a] / rec.ns[b]);
    }
  };
  ratio("BM_SealTimed", "BM_SecretboxRef");
  ratio("BM_OpenTimed", "BM_SecretboxOpenRef");
  benchmark::Shutdown();
  return 0;
}
