// Handshakes per second (initiation and response, both sides' processing)
// and the data-path seal of one full-size packet. The X25519 line is the
// reference measured in the same run: a handshake costs about eight of them,
// so "handshake / x25519" near 8-10 means the protocol code adds little.
#include <benchmark/benchmark.h>

#include "wg/noise.h"

using namespace merivane::wg;

static void BM_X25519(benchmark::State& state) {
  crypto::Key a = crypto::generatePrivateKey(), b = crypto::publicKey(crypto::generatePrivateKey()), out;
  for (auto _ : state) benchmark::DoNotOptimize(crypto::x25519(out, a, b));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_X25519);

static void BM_Handshake(benchmark::State& state) {
  noise::Identity i, r;
  i.priv = crypto::generatePrivateKey();
  i.pub = crypto::publicKey(i.priv);
  i.set = true;
  r.priv = crypto::generatePrivateKey();
  r.pub = crypto::publicKey(r.priv);
  r.set = true;
  noise::CookieGenerator gen;
  gen.init(r.pub);
  noise::CookieChecker checker;
  checker.init(r.pub);
  uint8_t init[noise::kInitiationSize], resp[noise::kResponseSize];
  uint32_t index = 1;
  for (auto _ : state) {
    noise::Handshake hi, hr;
    hi.remoteStatic = r.pub;
    hr.remoteStatic = i.pub;
    auto now = std::chrono::steady_clock::now();
    if (!noise::createInitiation(i, hi, index++, std::chrono::system_clock::now(), init)) state.SkipWithError("init");
    gen.addMacs(init, now);
    if (!checker.checkMac1(init)) state.SkipWithError("mac1");
    auto opened = noise::openInitiation(r, init);
    if (!opened) state.SkipWithError("open");
    noise::acceptInitiation(hr, *opened, now);
    if (!noise::createResponse(hr, index++, resp)) state.SkipWithError("response");
    benchmark::DoNotOptimize(noise::deriveKeys(hr));
    if (!noise::consumeResponse(i, hi, resp)) state.SkipWithError("consume");
    benchmark::DoNotOptimize(noise::deriveKeys(hi));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Handshake);

static void BM_Seal1420(benchmark::State& state) {
  crypto::Key k = crypto::generatePrivateKey();
  std::vector<uint8_t> buf(1420 + 16);
  uint64_t n = 0;
  for (auto _ : state) crypto::seal(k, n++, std::span(buf).first(1420), {}, buf.data());
  state.SetBytesProcessed(int64_t(state.iterations()) * 1420);
}
BENCHMARK(BM_Seal1420);

BENCHMARK_MAIN();
