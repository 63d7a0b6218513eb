// The data path's ChaCha20-Poly1305 on 1420-byte packets against the crypto
// library measured in the same run, two references:
//  - streaming: one context fed 1420-byte updates with no nonce, tag or
//    set-up per packet (what the library's speed tool measures);
//  - per message: the library's own quickest way to make one sealed message
//    (a keyed context, a new nonce, update, final, tag), in a bare loop.
// A sealed message costs one more ChaCha20 block (the Poly1305 key) and the
// tag on top of streaming, so the first ratio cannot reach 1.
// Times are the thread's CPU time. Prints GB/s and ours / reference; the
// per-packet seal of the handshake path is shown for comparison.
// Usage: wg_aead_bench [SECONDS-PER-ROUND]
#include <openssl/evp.h>

#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "wg/crypto.h"

using namespace merivane::wg;

namespace {

constexpr size_t kLen = 1420;
constexpr size_t kBatch = 128;

// The thread's own CPU time: other work on a shared machine does not count.
double cpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Runs fn (which processes one batch of kBatch packets) for about secs seconds
// of CPU time; GB/s.
template <class F>
double rate(double secs, F&& fn) {
  double start = cpuSeconds();
  uint64_t bytes = 0;
  double el = 0;
  do {
    for (int i = 0; i < 8; ++i) fn();
    bytes += 8 * kBatch * kLen;
    el = cpuSeconds() - start;
  } while (el < secs);
  return double(bytes) / el / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  double secs = argc > 1 ? std::atof(argv[1]) : 1.0;
  crypto::Key key = crypto::generatePrivateKey();
  std::vector<uint8_t> store(kBatch * (kLen + 32));
  std::vector<crypto::Aead::Packet> pkts(kBatch);
  uint64_t counter = 0;

  EVP_CIPHER_CTX* ref = EVP_CIPHER_CTX_new();
  uint8_t iv[12] = {};
  EVP_EncryptInit_ex(ref, EVP_chacha20_poly1305(), nullptr, key.data(), iv);
  auto reference = [&] {
    int n = 0;
    for (size_t i = 0; i < kBatch; ++i) {
      uint8_t* d = store.data() + i * (kLen + 32);
      EVP_EncryptUpdate(ref, d, &n, d, int(kLen));
    }
  };
  EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  EVP_CIPHER_CTX* msg = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(msg, fetched, nullptr, key.data(), nullptr, 1);
  auto perMessage = [&] {
    int n = 0;
    for (size_t i = 0; i < kBatch; ++i) {
      uint8_t* d = store.data() + i * (kLen + 32);
      uint64_t c = counter++;
      std::memcpy(iv + 4, &c, 8);
      EVP_CipherInit_ex(msg, nullptr, nullptr, nullptr, iv, 1);
      EVP_CipherUpdate(msg, d, &n, d, int(kLen));
      EVP_CipherFinal_ex(msg, d + kLen, &n);
      EVP_CIPHER_CTX_ctrl(msg, EVP_CTRL_AEAD_GET_TAG, 16, d + kLen);
    }
  };
  crypto::Aead aead(key);
  auto seal = [&] {
    for (size_t i = 0; i < kBatch; ++i) pkts[i] = {counter++, store.data() + i * (kLen + 32), kLen, false};
    aead.sealBatch(pkts);
  };
  // Opening needs packets sealed under the counters it is given.
  std::vector<uint8_t> sealed(store.size());
  std::vector<uint64_t> counters(kBatch);
  for (size_t i = 0; i < kBatch; ++i) {
    counters[i] = 1000 + i;
    aead.seal(counters[i], std::span(store).subspan(i * (kLen + 32), kLen), {},
              sealed.data() + i * (kLen + 32));
  }
  std::vector<uint8_t> work(sealed.size());
  bool allOk = true;
  auto open = [&] {
    for (size_t i = 0; i < kBatch; ++i) {
      std::memcpy(work.data() + i * (kLen + 32), sealed.data() + i * (kLen + 32), kLen + 16);
      pkts[i] = {counters[i], work.data() + i * (kLen + 32), kLen + 16, false};
    }
    aead.openBatch(pkts);
    for (auto& p : pkts) allOk &= p.ok;
  };
  // The copy that open needs for fresh input each round, measured on its own.
  auto copyOnly = [&] {
    for (size_t i = 0; i < kBatch; ++i)
      std::memcpy(work.data() + i * (kLen + 32), sealed.data() + i * (kLen + 32), kLen + 16);
  };
  auto perPacket = [&] {
    for (size_t i = 0; i < kBatch; ++i) {
      uint8_t* d = store.data() + i * (kLen + 32);
      crypto::seal(key, counter++, std::span(d, kLen), {}, d);
    }
  };

  double best[6] = {};
  for (int round = 0; round < 3; ++round) {
    double r[6] = {rate(secs, reference), rate(secs, seal), rate(secs, open), rate(secs, copyOnly),
                   rate(secs, perPacket), rate(secs, perMessage)};
    for (int i = 0; i < 6; ++i) best[i] = std::max(best[i], r[i]);
  }
  EVP_CIPHER_CTX_free(ref);
  EVP_CIPHER_CTX_free(msg);
  EVP_CIPHER_free(fetched);
  if (!allOk) {
    std::fprintf(stderr, "open failed\n");
    return 1;
  }
  // Open's time less the copy's: 1/open = 1/(open alone) + 1/copy.
  double openAlone = 1.0 / (1.0 / best[2] - 1.0 / best[3]);
  auto line = [&](const char* what, double v) {
    std::printf("%-34s %6.2f GB/s  / streaming %.2f  / per message %.2f\n", what, v, v / best[0],
                v / best[5]);
  };
  line("reference: library, streaming", best[0]);
  line("reference: library, per message", best[5]);
  line("seal batch, 1420-byte packets", best[1]);
  line("open batch, 1420-byte packets", openAlone);
  line("seal per packet (handshake path)", best[4]);
  return 0;
}
