// Packets per second through two magic sockets on loopback on a confirmed
// direct path, against two plain UDP socket layers doing the same in the
// same run. Datagrams are WireGuard-sized (1420 bytes), sent in batches.
// The rate is packets received per second of processor time spent by the
// sending and the receiving thread together, so that other load on the
// machine does not decide the result. Prints both rates and
// "magicsock/plain ratio: X.XX".
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include <time.h>
#include <vector>

#include "magicsock/conn.h"
#include "platform/linux/udp.h"
#include "wg/crypto.h"

using namespace merivane;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

int64_t threadCpuNs() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

constexpr size_t kPacket = 1420;
constexpr size_t kBatch = 64;
constexpr uint64_t kPackets = 100000;
constexpr int kRounds = 5;

// Runs one receive function until `stop`, counting delivered packets and
// the time of the last one.
struct Counter {
  std::atomic<uint64_t> n{0};
  std::atomic<int64_t> lastNs{0};
  std::atomic<int64_t> cpuNs{0};  // the receiving thread's processor time so far
  std::thread t;
  void run(wg::ReceiveFunc fn) {
    t = std::thread([this, fn] {
      std::vector<std::vector<uint8_t>> store(magicsock::Conn::kBatch, std::vector<uint8_t>(65535 + 64));
      std::vector<std::span<uint8_t>> bufs;
      for (auto& s : store) bufs.emplace_back(s);
      std::vector<size_t> sizes(bufs.size());
      std::vector<wg::EndpointPtr> eps(bufs.size());
      for (;;) {
        auto r = fn(bufs, sizes, eps);
        if (!r) return;
        n += *r;
        lastNs = Clock::now().time_since_epoch().count();
        cpuNs = threadCpuNs();
      }
    });
  }
};

// Sends kPackets through `send` and returns received packets per second,
// measured at the receiver from the first to the last arrival.
template <class SendFn>
double measure(Counter& rx, SendFn send) {
  std::vector<std::vector<uint8_t>> pkts(kBatch, std::vector<uint8_t>(kPacket, 0));
  for (auto& p : pkts) p[0] = 4;  // a transport message
  std::vector<std::span<const uint8_t>> spans(pkts.begin(), pkts.end());
  uint64_t base = rx.n.load();
  int64_t rxCpu0 = rx.cpuNs.load(), txCpu0 = threadCpuNs();
  for (uint64_t sent = 0; sent < kPackets; sent += kBatch) {
    if (sent == 0) rxCpu0 = rx.cpuNs.load();
    if (!send(spans)) {
      std::fprintf(stderr, "send failed\n");
      return 0;
    }
    // Keep the sender within reach of the receiver so that the socket
    // buffer, not the loop, sets the pace.
    // Datagrams lost on the way are given up on after a short stall.
    auto waitStart = Clock::now();
    while (sent - (rx.n.load() - base) > 1024 && Clock::now() - waitStart < 5ms) std::this_thread::sleep_for(20us);
  }
  int64_t txCpu = threadCpuNs() - txCpu0;
  auto deadline = Clock::now() + 2s;
  uint64_t last = 0;
  while (Clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    uint64_t now = rx.n.load() - base;
    if (now >= kPackets || now == last) break;
    last = now;
  }
  uint64_t got = rx.n.load() - base;
  double secs = double(txCpu + (rx.cpuNs.load() - rxCpu0)) / 1e9;
  return secs > 0 ? double(got) / secs : 0;
}

struct Pair {
  magicsock::PrivateKeyBytes privA = wg::crypto::generatePrivateKey(), privB = wg::crypto::generatePrivateKey();
  proto::Key pubA{std::span<const uint8_t, 32>(wg::crypto::publicKey(privA))};
  proto::Key pubB{std::span<const uint8_t, 32>(wg::crypto::publicKey(privB))};
  std::shared_ptr<magicsock::Conn> a, b;
  Counter rxA, rxB;
  Counter rxAtun, rxBtun;
};

}  // namespace

int main() {
  // The magic socket pair with a confirmed direct path A -> B.
  Pair m;
  auto mk = [](const proto::Key& pub, const magicsock::PrivateKeyBytes& priv) {
    magicsock::Options o;
    o.Self = pub;
    o.Private = priv;
    o.Logf = base::Logf::discard();
    o.BindIP = "127.0.0.1";
    return std::make_shared<magicsock::Conn>(o);
  };
  m.a = mk(m.pubA, m.privA);
  m.b = mk(m.pubB, m.privB);
  auto oa = m.a->open(0);
  auto ob = m.b->open(0);
  if (!oa || !ob) {
    std::fprintf(stderr, "open failed\n");
    return 1;
  }
  m.a->SetPeers({{"b", m.pubB, {fmt::format("127.0.0.1:{}", ob->port)}, "", false, false, ""}});
  m.b->SetPeers({{"a", m.pubA, {fmt::format("127.0.0.1:{}", oa->port)}, "", false, false, ""}});
  m.rxA.run(oa->receivers[0]);
  m.rxB.run(ob->receivers[0]);
  m.a->tick();
  for (int i = 0; i < 2000 && m.a->Status().Peers.at(0).Path != "direct"; ++i) std::this_thread::sleep_for(1ms);
  if (m.a->Status().Peers.at(0).Path != "direct") {
    std::fprintf(stderr, "no direct path\n");
    return 1;
  }
  magicsock::PeerEndpoint toB(m.pubB);

  // The plain pair.
  auto pa = std::make_shared<platform::UdpBind>();
  auto pb = std::make_shared<platform::UdpBind>();
  auto poa = pa->open(0);
  auto pob = pb->open(0);
  if (!poa || !pob) {
    std::fprintf(stderr, "plain open failed\n");
    return 1;
  }
  Counter prx;
  prx.run(pob->receivers[0]);
  auto plainTo = pa->parseEndpoint(fmt::format("127.0.0.1:{}", pob->port));

  std::vector<double> ms, ps;
  // Alternating rounds, the order swapped each time; medians compared, so
  // that other load on the machine touches both sides alike.
  auto plainRound = [&] { ps.push_back(measure(prx, [&](auto& spans) { return bool(pa->send(spans, **plainTo)); })); };
  auto magicRound = [&] { ms.push_back(measure(m.rxB, [&](auto& spans) { return bool(m.a->send(spans, toB)); })); };
  for (int round = 0; round < kRounds; ++round) {
    if (round % 2) {
      magicRound();
      plainRound();
    } else {
      plainRound();
      magicRound();
    }
  }
  for (int i = 0; i < kRounds; ++i) std::fprintf(stderr, "round %d: magicsock %.0f plain %.0f\n", i, ms[i], ps[i]);
  std::sort(ms.begin(), ms.end());
  std::sort(ps.begin(), ps.end());
  double mm = ms[kRounds / 2], pm = ps[kRounds / 2];
  std::printf("magicsock: %.0f packets/s (%zu bytes)\n", mm, kPacket);
  std::printf("plain udp: %.0f packets/s (%zu bytes)\n", pm, kPacket);
  std::printf("magicsock/plain ratio: %.2f\n", pm > 0 ? mm / pm : 0);

  (void)m.a->close();
  (void)m.b->close();
  (void)pa->close();
  (void)pb->close();
  for (auto* c : {&m.rxA, &m.rxB, &prx})
    if (c->t.joinable()) c->t.join();
  return 0;
}
