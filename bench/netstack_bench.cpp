// Throughput of a forward -> expose transfer across two userspace stacks
// wired back to back, against the same transfer over plain loopback TCP in
// the same run:
//   netstack_bench [MiB per transfer, default 32] [rounds, default 3]
// Prints the best round of each and "netstack/loopback ratio: X.XX".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "agent/forward.h"
#include "netstack/ostcp.h"
#include "netstack/pair.h"

using namespace merivane;
using namespace std::chrono_literals;

namespace {

// A local server that reads until the end of the stream and answers with
// one byte.
struct Sink {
  // Shared with the accept thread, which holds its own copy of the pointer.
  std::shared_ptr<netstack::Listener> ln;
  std::thread t;
  Sink() {
    auto l = netstack::OsTcpListener::listen("127.0.0.1:0");
    if (!l) {
      std::fprintf(stderr, "%s\n", l.error().message().c_str());
      std::exit(1);
    }
    ln = std::move(*l);
    t = std::thread([l = ln] {
      agent::acceptLoop(l, [](std::unique_ptr<netstack::Conn> c) {
        // Reads until end of stream or an error, then answers with one byte. The sender waits for
        // that byte, so the timing covers the whole drain.
        std::vector<uint8_t> buf(256 * 1024);
        for (;;) {
          auto n = c->read(buf);
          if (!n || *n == 0) break;
        }
        uint8_t done = 1;
        (void)c->write(std::span(&done, 1));
        c->close();
      });
    });
  }
  ~Sink() {
    // The listener is closed before join, and join waits for the accept thread.
    ln->close();
    t.join();
  }
};

// Seconds to send `bytes` to addr and get the sink's answer.
double transfer(const std::string& addr, size_t bytes) {
  auto c = netstack::osDialTCP(addr, 5s);
  if (!c) {
    std::fprintf(stderr, "dial %s: %s\n", addr.c_str(), c.error().message().c_str());
    std::exit(1);
  }
  std::vector<uint8_t> chunk(256 * 1024, 0x5a);
  auto start = std::chrono::steady_clock::now();
  // bytes is a whole number of MiB, so every write is a full 256 KiB chunk. At 32 MiB that is 128
  // writes.
  for (size_t sent = 0; sent < bytes; sent += chunk.size()) {
    if (!(*c)->write(std::span(chunk).first(std::min(chunk.size(), bytes - sent)))) {
      std::fprintf(stderr, "write failed\n");
      std::exit(1);
    }
  }
  (void)(*c)->closeWrite();
  uint8_t ack = 0;
  auto n = (*c)->read(std::span(&ack, 1));
  if (!n || *n != 1) {
    std::fprintf(stderr, "no answer from the sink\n");
    std::exit(1);
  }
  // The time runs from the first write to the answer and leaves out the dial.
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  // A non-numeric argument yields 0. With 0 MiB nothing is sent, and with 0 rounds the best times
  // stay at 1e9.
  size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 32;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  // For example, 32 << 20 = 33554432 bytes.
  size_t bytes = mib << 20;

  Sink sink;
  std::string sinkAddr = sink.ln->addr();
  netstack::StackPair pair;
  auto ctx = base::Context::background().withCancel();
  if (auto r = agent::startForwards(ctx, pair.a, {.expose = {"8080=" + sinkAddr}, .addr4 = pair.a4},
                                    base::Logf::discard());
      !r) {
    std::fprintf(stderr, "%s\n", r.error().message().c_str());
    return 1;
  }
  std::string fwdAddr;
  if (auto r = agent::startForwards(ctx, pair.b, {.forward = {"127.0.0.1:0=100.64.0.1:8080"}, .addr4 = pair.b4},
                                    base::Logf([&](std::string_view l) {
                                      auto s = std::string(l).substr(std::string("agent: forwarding ").size());
                                      fwdAddr = s.substr(0, s.find(" -> "));
                                    }));
      !r) {
    std::fprintf(stderr, "%s\n", r.error().message().c_str());
    return 1;
  }

  double bestStack = 1e9, bestLoop = 1e9;
  // Loopback and forwarded transfers alternate within each round, and only the fastest time of
  // each is kept.
  for (int i = 0; i < rounds; i++) {
    bestLoop = std::min(bestLoop, transfer(sinkAddr, bytes));
    bestStack = std::min(bestStack, transfer(fwdAddr, bytes));
  }
  // Decimal megabytes, so 32 MiB reports as 33.55 MB.
  double mb = static_cast<double>(bytes) / 1e6;
  std::printf("transfer: %zu MiB, best of %d rounds\n", mib, rounds);
  std::printf("loopback TCP:              %8.1f MB/s\n", mb / bestLoop);
  std::printf("forward->expose netstack:  %8.1f MB/s (dropped at the link queue: %llu)\n", mb / bestStack,
              static_cast<unsigned long long>(pair.a->droppedOutbound() + pair.b->droppedOutbound()));
  // Loop time over stack time, which is netstack throughput as a fraction of loopback. For
  // example, 0.05 s against 0.2 s prints 0.25.
  std::printf("netstack/loopback ratio: %.2f\n", bestLoop / bestStack);
  ctx.cancel();
  return 0;
}
