// The lwIP core shared by every stack of the process: one lock, one timer
// thread while any stack exists, and the hooks that lwIP calls.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

#include "lwip/init.h"
#include "lwip/ip.h"
#include "lwip/timeouts.h"
#include "netstack/internal.h"

namespace merivane::netstack {
namespace {

struct Core {
  std::mutex lifeMu;  // guards refs and thread
  int refs = 0;
  std::thread thread;
  bool stop = false;  // guarded by the core lock
  bool initialized = false;
  std::condition_variable wake;
};

Core& core() {
  static Core* c = new Core;  // lives as long as the process
  return *c;
}

void timerLoop() {
  std::unique_lock l(coreMutex());
  while (!core().stop) {
    sys_check_timeouts();
    u32_t sleep = sys_timeouts_sleeptime();
    core().wake.wait_for(l, std::chrono::milliseconds(std::min<u32_t>(sleep, 100)));
  }
}

}  // namespace

std::mutex& coreMutex() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}

void acquireCore() {
  std::lock_guard life(core().lifeMu);
  if (core().refs++ > 0) return;
  {
    std::lock_guard l(coreMutex());
    if (!core().initialized) {
      lwip_init();
      core().initialized = true;
    }
    core().stop = false;
  }
  core().thread = std::thread(timerLoop);
}

void releaseCore() {
  std::lock_guard life(core().lifeMu);
  if (--core().refs > 0) return;
  {
    std::lock_guard l(coreMutex());
    core().stop = true;
    core().wake.notify_all();
  }
  core().thread.join();
}

}  // namespace merivane::netstack

using merivane::netstack::Stack;

extern "C" {

u32_t sys_now(void) {
  using namespace std::chrono;
  return static_cast<u32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void merivane_lwip_assert(const char* msg, const char* file, int line) {
  std::fprintf(stderr, "lwip assertion \"%s\" failed at %s:%d\n", msg, file, line);
  std::abort();
}

uint32_t merivane_lwip_rand(void) {
  static std::mt19937 gen{std::random_device{}()};
  return static_cast<uint32_t>(gen());
}

int merivane_lwip_ip4_input(struct pbuf* p, struct netif* inp) {
  auto* s = static_cast<Stack::Impl*>(inp->state);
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
      if (ip6_addr_isvalid(netif_ip6_addr_state(n, i)) && ip6_addr_cmp_zoneless(s6, netif_ip6_addr(n, i))) return n;
    }
  }
  return nullptr;
}

}  // extern "C"
