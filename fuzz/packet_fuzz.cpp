// Fuzzes the packet path with arbitrary packets from peers and from the
// system: the filter's parsers, its inbound and outbound decisions and the
// tunnel wrapper's write path. No input may crash them, and what the parser
// reports must lie inside the packet.
//
// The filter lives across inputs with a clock of its own that moves one
// second per input and a small flow table: flows expire and make room as
// they do in a long-running agent, and the table never grows past
// kFlows, so every input costs about the same.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "agent/filter.h"
#include "agent/tunwrap.h"
#include "wg/memory.h"

using namespace merivane;
using agent::packetFilter;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

proto::IPAddr ip(std::string_view s) { return *proto::parseIPAddr(s); }

struct Forwarder : agent::packetForwarder {
  bool wants(const proto::IPAddr& dst) override { return dst.is6() || dst.as4()[0] == 192; }
  void handle(std::span<const uint8_t>) override {}
};

constexpr size_t kFlows = 512;
std::chrono::system_clock::time_point g_now = std::chrono::system_clock::time_point{} + std::chrono::hours(500000);

struct Env {
  Env() {
    filter->SetKnown6(std::vector<proto::IPAddr>{ip("fd11:2233:4455::6440:2")});
    proto::PacketFilter pf;
    pf.allow.push_back({{"100.64.0.2", "fd11:2233:4455::6440:2"}, {{"", 1, 1024}}, {}});
    pf.allow.push_back({{"100.64.0.3"}, {{"udp", 53, 53}}, {"internet", "192.168.0.0/16", "::/0"}});
    filter->Set(pf);
    tun.setForwarder(std::make_shared<Forwarder>());
  }
  std::shared_ptr<wg::MemTun> mem = std::make_shared<wg::MemTun>("fuzz0", 1280, 4);
  std::shared_ptr<packetFilter> filter = std::make_shared<packetFilter>(
      base::Logf::discard(), ip("100.64.0.1"), proto::parseIPPrefix("fd11:2233:4455::/64").value(),
      ip("fd11:2233:4455::6440:1"), [] { return g_now; }, kFlows);
  agent::filteredTUN tun{mem, filter, nullptr, ip("100.64.0.1"), ip("fd11:2233:4455::6440:1")};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Env env;
  std::span<const uint8_t> pkt(data, size);

  auto p = env.filter->parse(pkt);
  if (p.ok) check(size >= 20);
  if (size >= 40 && (data[0] >> 4) == 6) {
    auto up = agent::ip6Upper(pkt);
    if (up.ok) check(up.offset >= 40);
  }

  env.filter->outbound(pkt);
  if (env.filter->allowInbound(pkt)) {
    env.filter->touch(pkt);
  } else {
    env.filter->dropped(pkt);
  }

  std::vector<uint8_t> buf(wg::kHeadroom + size);
  std::copy(pkt.begin(), pkt.end(), buf.begin() + wg::kHeadroom);
  std::span<uint8_t> one(buf);
  auto w = env.tun.write(std::span<const std::span<uint8_t>>(&one, 1), wg::kHeadroom);
  check(w && *w == 1);
  while (env.mem->delivered().tryPop()) {
  }
  check(env.filter->flowCount() <= kFlows);
  g_now += std::chrono::seconds(1);
  if (g_now.time_since_epoch() / std::chrono::seconds(1) % 16 == 0) env.filter->expire();
  return 0;
}
