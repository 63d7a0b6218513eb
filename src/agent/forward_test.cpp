/*
 * Tests startForwards end to end with two connected in-process stacks. One stack exposes a local
 * OS echo server on a mesh port, and the other forwards local OS ports to it by address and by
 * name. Helpers capture log lines, which also supply the listen addresses the OS chose. Round
 * trips send a message, half-close and read the full echo. Further tests cover connections that
 * cannot be carried, the total and per-peer bounds, and bad items that fail with their exact
 * messages.
 */
#include "agent/forward.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "netstack/ostcp.h"
#include "netstack/pair.h"

namespace merivane::agent {
namespace {

using namespace std::chrono_literals;
using netstack::Conn;
using proto::IPAddr;
using proto::IPPort;

// Log lines of one test.
struct LogCapture {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  // Each line is stored under mu and wakes any waitFor.
  base::Logf logf() {
    return base::Logf([this](std::string_view l) {
      std::lock_guard g(mu);
      lines.emplace_back(l);
      cv.notify_all();
    });
  }
  // The first line starting with prefix, waiting a while for it.
  std::string waitFor(const std::string& prefix) {
    std::unique_lock g(mu);
    std::string found;
    // Returns an empty string if no such line arrives within five seconds. The comma expression
    // records the match and ends the wait.
    cv.wait_for(g, 5s, [&] {
      for (auto& l : lines)
        if (l.rfind(prefix, 0) == 0) return found = l, true;
      return false;
    });
    return found;
  }
};

std::string readAll(Conn& c) {
  std::string out;
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto n = c.read(buf);
    // A failed read and end of stream both end the text, so a connection closed without data reads
    // as empty.
    if (!n || *n == 0) return out;
    out.append(buf.begin(), buf.begin() + static_cast<long>(*n));
  }
}

// A local OS server that answers "echo:" + what it read until the client's
// half-close.
struct EchoServer {
  std::shared_ptr<netstack::Listener> ln;
  std::thread t;
  EchoServer() {
    // Port 0 lets the OS choose a free port, which addr reads back.
    auto l = netstack::OsTcpListener::listen("127.0.0.1:0");
    if (!l) throw std::runtime_error(l.error().message());
    ln = std::move(*l);
    t = std::thread([l = ln] {
      // The handler reads until the client half-closes, then answers once and closes. Without the
      // client's closeWrite it would keep waiting.
      acceptLoop(l, [](std::unique_ptr<Conn> c) {
        std::string got = "echo:" + readAll(*c);
        (void)c->write(std::span(reinterpret_cast<const uint8_t*>(got.data()), got.size()));
        c->close();
      });
    });
  }
  ~EchoServer() {
    // Closing the listener makes accept fail, which ends acceptLoop so the join can return.
    ln->close();
    t.join();
  }
  std::string addr() const { return ln->addr(); }
};

// Sends msg to a local port, half-closes and returns the whole answer.
std::string roundTrip(const std::string& addr, const std::string& msg) {
  auto c = netstack::osDialTCP(addr, 5s);
  if (!c) return "dial failed: " + c.error().message();
  (void)(*c)->write(std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()));
  (void)(*c)->closeWrite();
  // The half-close lets the far side see end of stream and answer. The answer is then read until
  // that side closes.
  return readAll(**c);
}

std::string listenAddrFromLog(const std::string& line) {
  // "agent: forwarding ADDR -> REMOTE over the mesh"
  auto start = std::string("agent: forwarding ").size();
  return line.substr(start, line.find(" -> ") - start);
}

TEST(StartForwards, ExposeOnOneStackForwardOnTheOtherByAddressAndName) {
  netstack::StackPair pair;
  EchoServer echo;
  LogCapture logA, logB;
  auto ctx = base::Context::background().withCancel();

  forwardConfig a{.expose = {"8080=" + echo.addr()}, .addr4 = pair.a4, .addr6 = pair.a6};
  ASSERT_TRUE(startForwards(ctx, pair.a, a, logA.logf()));
  // The exposing log line names stack A's IPv4 mesh address.
  EXPECT_EQ(logA.waitFor("agent: exposing"), "agent: exposing 100.64.0.1:8080 -> " + echo.addr());

  int lookups = 0;
  forwardConfig b{.forward = {"127.0.0.1:0=100.64.0.1:8080", "127.0.0.1:0=laptop:8080",
                              "127.0.0.1:0=[fd7a:115c:a1e0::1]:8080"},
                  .addr4 = pair.b4,
                  .addr6 = pair.b6,
                  .lookup = [&](const std::string& name) -> std::optional<IPAddr> {
                    lookups++;
                    if (name == "laptop") return pair.a4;
                    return std::nullopt;
                  }};
  ASSERT_TRUE(startForwards(ctx, pair.b, b, logB.logf()));
  std::vector<std::string> addrs;
  {
    std::lock_guard g(logB.mu);
    // startForwards logs each forward before it returns, so all three lines are there without
    // waiting.
    ASSERT_EQ(logB.lines.size(), 3u);
    for (auto& l : logB.lines) {
      EXPECT_TRUE(l.ends_with(" over the mesh")) << l;
      addrs.push_back(listenAddrFromLog(l));
    }
  }
  EXPECT_EQ(logB.lines[1], "agent: forwarding " + addrs[1] + " -> laptop:8080 over the mesh");
  for (size_t i = 0; i < addrs.size(); i++) {
    SCOPED_TRACE(logB.lines[i]);
    // Each forward, by IPv4, by name and by IPv6, reaches the echo server through both stacks.
    EXPECT_EQ(roundTrip(addrs[i], "ping " + std::to_string(i)), "echo:ping " + std::to_string(i));
  }
  EXPECT_EQ(lookups, 1);  // the name is looked up at connect time; addresses never

  // A larger transfer keeps every byte through both stacks.
  std::string big(3 << 20, '\0');
  // A position-dependent byte pattern, so lost, repeated or reordered chunks would show in the
  // comparison.
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 7 + i / 4096);
  EXPECT_TRUE(roundTrip(addrs[0], big) == "echo:" + big);

  // The run's end closes the listeners.
  ctx.cancel();
  for (auto& ad : addrs) {
    auto c = netstack::osDialTCP(ad, 2s);
    // After the cancel, the OS listeners of the forwards refuse new connections.
    EXPECT_FALSE(c) << ad;
  }
  auto m = pair.b->dialTCP(base::Context::background().withTimeout(2s), IPPort(pair.a4, 8080));
  ASSERT_FALSE(m);
  // The expose's mesh listener is closed too.
  EXPECT_EQ(m.error().message(), "dial tcp 100.64.0.1:8080: connection refused");
}

TEST(StartForwards, ConnectionsThatCannotBeCarriedAreClosedAndLogged) {
  netstack::StackPair pair;
  LogCapture logA, logB;
  auto ctx = base::Context::background().withCancel();
  // A port nobody listens on.
  std::string closed;
  {
    auto l = netstack::OsTcpListener::listen("127.0.0.1:0");
    ASSERT_TRUE(l);
    // The listener lives only in this block, just to get a port number from the OS.
    closed = (*l)->addr();
  }
  ASSERT_TRUE(startForwards(ctx, pair.a, {.expose = {"8081=" + closed}, .addr4 = pair.a4}, logA.logf()));
  ASSERT_TRUE(startForwards(ctx, pair.b,
                            {.forward = {"127.0.0.1:0=nosuch:80", "127.0.0.1:0=100.64.0.1:8081",
                                         "127.0.0.1:0=100.64.0.1:9"},
                             .addr4 = pair.b4,
                             .lookup = [](const std::string&) { return std::nullopt; }},
                            logB.logf()));
  std::vector<std::string> addrs;
  {
    std::lock_guard g(logB.mu);
    for (auto& l : logB.lines) addrs.push_back(listenAddrFromLog(l));
  }
  ASSERT_EQ(addrs.size(), 3u);

  // Each failing connection is closed at once, so the round trip reads nothing and only the log
  // tells why.
  EXPECT_EQ(roundTrip(addrs[0], "x"), "");
  // The lookup finds no such name, so the forward side closes the connection.
  EXPECT_EQ(logB.waitFor("agent: forward to nosuch"), "agent: forward to nosuch:80: no device named \"nosuch\" (yet)");

  EXPECT_EQ(roundTrip(addrs[1], "x"), "");  // exposed, but the local service is down
  // The OS dial error appears in stack A's log, because the dial happens on the exposing side.
  EXPECT_EQ(logA.waitFor("agent: expose 8081: dial "),
            "agent: expose 8081: dial " + closed + ": dial tcp " + closed + ": connect: Connection refused");

  EXPECT_EQ(roundTrip(addrs[2], "x"), "");  // nothing exposed on the mesh port
  EXPECT_EQ(logB.waitFor("agent: forward to 100.64.0.1:9 "),
            "agent: forward to 100.64.0.1:9 (100.64.0.1:9): dial tcp 100.64.0.1:9: connection refused");
  ctx.cancel();
}

TEST(StartForwards, ConcurrentConnectionsAreBoundedInAllAndPerPeer) {
  netstack::StackPair pair;
  EchoServer echo;
  LogCapture logA;
  auto ctx = base::Context::background().withCancel();
  // Limits of 3 in all and 2 per peer make each bound reachable with a few connections.
  ASSERT_TRUE(startForwards(ctx, pair.a,
                            {.expose = {"8080=" + echo.addr()},
                             .addr4 = pair.a4,
                             .addr6 = pair.a6,
                             .maxForwards = 3,
                             .maxForwardsPerPeer = 2},
                            logA.logf()));
  // B reaches A from two addresses: two peers as far as A can tell.
  auto dial = [&](bool v6) {
    auto c = pair.b->dialTCP(base::Context::background().withTimeout(5s), IPPort(v6 ? pair.a6 : pair.a4, 8080));
    EXPECT_TRUE(c) << c.error().message();
    return c ? std::move(*c) : nullptr;
  };
  // Whether a connection is carried: what it sends comes back echoed.
  auto carried = [](Conn& c) {
    (void)c.write(std::span(reinterpret_cast<const uint8_t*>("x"), 1));
    (void)c.closeWrite();
    return readAll(c) == "echo:x";
  };
  std::vector<std::unique_ptr<Conn>> held;
  held.push_back(dial(false));
  held.push_back(dial(false));
  // A third IPv4 connection goes past the per-peer bound of 2. The mesh dial still succeeds, but
  // the connection is closed before it carries data.
  auto third = dial(false);
  ASSERT_TRUE(third);
  EXPECT_FALSE(carried(*third)) << "a third connection from one peer";
  EXPECT_EQ(logA.waitFor("agent: expose 8080: too many"),
            "agent: expose 8080: too many connections (2 from 100.64.0.2, 2 in all); closing new ones until some end");
  held.push_back(dial(true));  // the other peer still gets in
  auto fourth = dial(true);
  ASSERT_TRUE(fourth);
  // With 2 IPv4 connections and 1 IPv6 connection, the total of 3 is reached. This one is refused
  // even though its peer has only one.
  EXPECT_FALSE(carried(*fourth)) << "a fourth connection in all";

  // A connection that ends gives its slot back.
  EXPECT_TRUE(carried(*held[0]));
  // Carrying data ends the echo and the proxy. The slot is given back when the handler thread
  // finishes, which can lag, so the loop retries up to 50 times, 20ms apart.
  held[0].reset();
  bool again = false;
  for (int i = 0; i < 50 && !again; i++) {
    auto c = dial(false);
    again = c && carried(*c);
    if (!again) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(again);
  ctx.cancel();
}

TEST(StartForwards, BadItemsStopWithTheirMessage) {
  auto st = netstack::Stack::create({.addrs = {IPAddr::v4(100, 64, 0, 1)}});
  ASSERT_TRUE(st);
  auto busy = netstack::OsTcpListener::listen("127.0.0.1:0");
  ASSERT_TRUE(busy);
  std::string busyAddr = (*busy)->addr();
  struct Case {
    std::vector<std::string> expose, forward;
    std::string want;
  };
  // Ports 0 and 70000 and the name http fail port parsing, and a missing '=' fails the split.
  // Target and remote errors come from address splitting. The repeated 8080 fails at listen, and
  // busyAddr is already taken by the listener above.
  const Case cases[] = {
      {{"0=127.0.0.1:80"}, {}, R"(bad --expose "0=127.0.0.1:80" (want PORT=HOST:PORT))"},
      {{"70000=127.0.0.1:80"}, {}, R"(bad --expose "70000=127.0.0.1:80" (want PORT=HOST:PORT))"},
      {{"http=127.0.0.1:80"}, {}, R"(bad --expose "http=127.0.0.1:80" (want PORT=HOST:PORT))"},
      {{"8080"}, {}, R"(bad --expose "8080" (want PORT=HOST:PORT))"},
      {{"8080=127.0.0.1"}, {}, R"(bad --expose target "127.0.0.1": address 127.0.0.1: missing port in address)"},
      {{"8080=::1:80"}, {}, R"(bad --expose target "::1:80": address ::1:80: too many colons in address)"},
      {{"8080=127.0.0.1:80", "8080=127.0.0.1:81"}, {}, "expose 8080: listen tcp :8080: address already in use"},
      {{}, {"127.0.0.1:9000"}, R"(bad --forward "127.0.0.1:9000" (want LOCALHOST:PORT=MESHIP:PORT))"},
      {{}, {"127.0.0.1:9000=laptop"}, R"(bad --forward remote "laptop" (want MESHIP:PORT or NAME:PORT))"},
      {{}, {"127.0.0.1:9000=laptop:0"}, R"(bad --forward remote "laptop:0" (want MESHIP:PORT or NAME:PORT))"},
      {{}, {"127.0.0.1:9000=laptop:70000"}, R"(bad --forward remote "laptop:70000" (want MESHIP:PORT or NAME:PORT))"},
      {{}, {"127.0.0.1:9000=laptop:http"}, R"(bad --forward remote "laptop:http" (want MESHIP:PORT or NAME:PORT))"},
      {{},
       {busyAddr + "=laptop:80"},
       "forward listen " + busyAddr + ": listen tcp " + busyAddr + ": bind: Address already in use"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto ctx = base::Context::background().withCancel();
    LogCapture log;
    // Only IPv4 is given, so expose listens on every stack address, which is why the listen error
    // names ":8080".
    auto r = startForwards(ctx, *st, {.expose = c.expose, .forward = c.forward, .addr4 = IPAddr::v4(100, 64, 0, 1)},
                           log.logf());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    ctx.cancel();
  }
  // The failed calls closed what they had opened: the port is free again.
  auto ctx = base::Context::background().withCancel();
  // Reusing 8080 succeeds only if the duplicate case closed the listener of its first item.
  EXPECT_TRUE(startForwards(ctx, *st, {.expose = {"8080=127.0.0.1:80"}, .addr4 = IPAddr::v4(100, 64, 0, 1)},
                            base::Logf::discard()));
  ctx.cancel();
}

}  // namespace
}  // namespace merivane::agent
