// The lwIP core shared by every stack of the process: one lock, one timer
// thread while any stack exists, and the hooks that lwIP calls.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

#include <sodium.h>

#include "lwip/init.h"
#include "lwip/ip.h"
#include "lwip/timeouts.h"
#include "netstack/internal.h"
#include "wg/crypto.h"

namespace merivane::netstack {
namespace {

// Lifetime state of the shared core. lifeMu serializes acquireCore and releaseCore so that
// starting and joining the thread never overlap, while stop is read by timerLoop under the core
// lock. initialized stays true after the last release, so lwip_init runs at most once per process
// even when stacks come and go.
struct Core {
  std::mutex lifeMu;  // guards refs and thread
  int refs = 0;
  std::thread thread;
  bool stop = false;  // guarded by the core lock
  bool initialized = false;
  std::condition_variable wake;
};

Core& core() {
  // Never deleted, so no destructor runs at process exit.
  static Core* c = new Core;  // lives as long as the process
  return *c;
}

// The core lock is held except while waiting, and wait_for releases it so other threads can call
// into lwIP. Only releaseCore notifies wake, so timeouts added by other threads are noticed within
// the 100 ms cap.
void timerLoop() {
  std::unique_lock l(coreMutex());
  while (!core().stop) {
    sys_check_timeouts();
    u32_t sleep = sys_timeouts_sleeptime();
    core().wake.wait_for(l, std::chrono::milliseconds(std::min<u32_t>(sleep, 100)));
  }
}

// Writes 18 bytes: the 16-byte address, then the port big-endian. For example, port 443 (0x01BB)
// gives at[16]=0x01 and at[17]=0xBB.
void putAddrPort(uint8_t* at, const proto::IPPort& a) {
  auto b = a.addr().as16();
  std::copy(b.begin(), b.end(), at);
  at[16] = static_cast<uint8_t>(a.port() >> 8);
  at[17] = static_cast<uint8_t>(a.port());
}

}  // namespace

// Hashes local then remote (36 bytes), takes the first 4 hash bytes little-endian as an offset,
// and adds micros/4 modulo 2^32. For one tuple the offset is fixed: at micros=1000 the result is
// 250 plus the offset, growing by one every 4 microseconds.
uint32_t initialSequence(const std::array<uint8_t, 16>& key, const proto::IPPort& local,
                         const proto::IPPort& remote, uint64_t micros) {
  // The buffers below are sized to these libsodium constants.
  static_assert(crypto_shorthash_KEYBYTES == 16 && crypto_shorthash_BYTES == 8);
  std::array<uint8_t, 36> in;
  putAddrPort(in.data(), local);
  putAddrPort(in.data() + 18, remote);
  std::array<uint8_t, 8> h;
  crypto_shorthash(h.data(), in.data(), in.size(), key.data());  // SipHash-2-4
  uint32_t f = static_cast<uint32_t>(h[0]) | static_cast<uint32_t>(h[1]) << 8 | static_cast<uint32_t>(h[2]) << 16 |
               static_cast<uint32_t>(h[3]) << 24;
  return static_cast<uint32_t>(micros / 4) + f;
}

std::mutex& coreMutex() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}

void acquireCore() {
  std::lock_guard life(core().lifeMu);
  // Only the first reference (0 to 1) starts the core. stop is cleared first, or the new thread
  // would see the previous release's stop and exit at once.
  if (core().refs++ > 0) return;
  {
    std::lock_guard l(coreMutex());
    if (!core().initialized) {
      lwip_init();
      core().initialized = true;
    }
    core().stop = false;
  }
  // Started under lifeMu, so a concurrent release cannot join before the thread is assigned.
  core().thread = std::thread(timerLoop);
}

void releaseCore() {
  std::lock_guard life(core().lifeMu);
  if (--core().refs > 0) return;
  {
    std::lock_guard l(coreMutex());
    // Set and notified under the core lock, so timerLoop cannot miss it between its check and its
    // wait.
    core().stop = true;
    core().wake.notify_all();
  }
  // Joined outside the core lock, because timerLoop needs that lock to leave its wait.
  core().thread.join();
}

}  // namespace merivane::netstack

using merivane::netstack::Stack;

extern "C" {

u32_t sys_now(void) {
  using namespace std::chrono;
  // Milliseconds of the steady clock truncated to 32 bits, so the value wraps.
  return static_cast<u32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void merivane_lwip_assert(const char* msg, const char* file, int line) {
  std::fprintf(stderr, "lwip assertion \"%s\" failed at %s:%d\n", msg, file, line);
  std::abort();
}

// Seeded once. The TCP hook below uses its own keyed hash, not this generator.
uint32_t merivane_lwip_rand(void) {
  static std::mt19937 gen{std::random_device{}()};
  return static_cast<uint32_t>(gen());
}

uint32_t merivane_lwip_tcp_isn(const struct ip_addr* local_ip, uint16_t local_port, const struct ip_addr* remote_ip,
                               uint16_t remote_port) {
  using namespace merivane::netstack;
  // One secret for the life of the process.
  static const std::array<uint8_t, 16> key = [] {
    std::array<uint8_t, 16> k;
    merivane::wg::crypto::randomBytes(k);
    return k;
  }();
  using namespace std::chrono;
  auto micros = static_cast<uint64_t>(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
  return initialSequence(key, merivane::proto::IPPort(fromLwip(*local_ip), local_port),
                         merivane::proto::IPPort(fromLwip(*remote_ip), remote_port), micros);
}

int merivane_lwip_ip4_input(struct pbuf* p, struct netif* inp) {
  auto* s = static_cast<Stack::Impl*>(inp->state);
  // Returns 0 (not consumed) when the interface has no stack attached.
  return s ? s->input4(p) : 0;
}

int merivane_lwip_ip6_input(struct pbuf* p, struct netif* inp) {
  auto* s = static_cast<Stack::Impl*>(inp->state);
  return s ? s->input6(p) : 0;
}

// Replies to a packet leave on the interface it came in on; everything else
// on the interface that owns the source address (connections are bound to
// their stack's interface, so this serves resets and errors).
struct netif* merivane_lwip_ip4_route(const void* src, const void* dest) {
  (void)dest;
  // Set while lwIP handles an inbound packet, so replies stay on the receiving stack's interface.
  if (struct netif* in = ip_current_input_netif()) return in;
  if (src == nullptr) return nullptr;
  auto* s4 = static_cast<const ip4_addr_t*>(src);
  struct netif* n;
  NETIF_FOREACH(n) {
    if (netif_is_up(n) && ip4_addr_cmp(s4, netif_ip4_addr(n))) return n;
  }
  return nullptr;
}

struct netif* merivane_lwip_ip6_route(const void* src, const void* dest) {
  (void)dest;
  if (struct netif* in = ip_current_input_netif()) return in;
  if (src == nullptr) return nullptr;
  auto* s6 = static_cast<const ip6_addr_t*>(src);
  struct netif* n;
  NETIF_FOREACH(n) {
    if (!netif_is_up(n)) continue;
    for (int i = 0; i < LWIP_IPV6_NUM_ADDRESSES; i++) {
      // Every valid address slot is checked, and zones are ignored.
      if (ip6_addr_isvalid(netif_ip6_addr_state(n, i)) && ip6_addr_cmp_zoneless(s6, netif_ip6_addr(n, i))) return n;
    }
  }
  return nullptr;
}

}  // extern "C"
