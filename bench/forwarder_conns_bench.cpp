// Many TCP connections open at once through the forwarder, as an exit node
// carries them: a peer's stack opens N connections to an internet address,
// each sends a little data, and once all are open every one reads its bytes
// back from an echo server on this machine. Reports whether all completed,
// the process's memory growth per connection and its thread count while all
// were open, and the time against the same connections made directly over
// loopback in the same run.
//
//   forwarder_conns_bench [--conns N] [--bytes B]     (defaults 1000, 4096)
#include <fmt/format.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "netstack/ostcp.h"
#include "netstack/stack.h"
#include "routes/forwarder.h"

using namespace merivane;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

struct EchoServer {
  asio::io_context io;
  asio::ip::tcp::acceptor acc{io, {asio::ip::make_address("127.0.0.1"), 0}};
  std::thread thread;

  EchoServer() {
    next();
    thread = std::thread([this] { io.run(); });
  }
  ~EchoServer() {
    io.stop();
    thread.join();
  }
  uint16_t port() const { return acc.local_endpoint().port(); }
  void next() {
    acc.async_accept([this](boost::system::error_code ec, asio::ip::tcp::socket s) {
      if (ec) return;
      echo(std::make_shared<asio::ip::tcp::socket>(std::move(s)), std::make_shared<std::array<char, 4096>>());
      next();
    });
  }
  static void echo(std::shared_ptr<asio::ip::tcp::socket> s, std::shared_ptr<std::array<char, 4096>> b) {
    s->async_read_some(asio::buffer(*b), [s, b](boost::system::error_code ec, size_t n) {
      if (ec) {
        s->shutdown(asio::socket_base::shutdown_send, ec);
        return;
      }
      asio::async_write(*s, asio::buffer(b->data(), n), [s, b](boost::system::error_code ec, size_t) {
        if (!ec) echo(s, b);
      });
    });
  }
};

int64_t rssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6));
  }
  return -1;
}

size_t threads() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Writes msg on every connection, then half-closes each and reads its echo;
// the number that came back whole.
template <class C>
int echoBack(std::vector<C>& conns, const std::string& msg) {
  std::span<const uint8_t> out(reinterpret_cast<const uint8_t*>(msg.data()), msg.size());
  int ok = 0;
  std::vector<uint8_t> buf(16384);
  for (auto& c : conns) {
    if (!c->closeWrite()) continue;
    size_t got = 0;
    bool same = true;
    for (;;) {
      auto n = c->read(buf);
      if (!n || *n == 0) break;
      same = same && got + *n <= out.size() && std::memcmp(buf.data(), out.data() + got, *n) == 0;
      got += *n;
    }
    if (same && got == out.size()) ok++;
    c->close();
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  int conns = 1000;
  size_t bytes = 4096;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--conns") conns = std::stoi(argv[i + 1]);
    else if (a == "--bytes") bytes = std::stoul(argv[i + 1]);
  }
  std::string msg(bytes, 0);
  for (size_t i = 0; i < bytes; i++) msg[i] = static_cast<char>('a' + i % 26);
  std::span<const uint8_t> out(reinterpret_cast<const uint8_t*>(msg.data()), msg.size());
  EchoServer echo;
  const std::string direct = fmt::format("127.0.0.1:{}", echo.port());

  // The reference: the same connections straight to the echo server.
  auto t0 = Clock::now();
  std::vector<std::unique_ptr<netstack::Conn>> os;
  for (int i = 0; i < conns; i++) {
    auto c = netstack::osDialTCP(direct, std::chrono::seconds(10));
    if (!c || !(*c)->write(out)) {
      std::fprintf(stderr, "direct connection %d failed\n", i);
      return 1;
    }
    os.push_back(std::move(*c));
  }
  int directOK = echoBack(os, msg);
  double directSecs = std::chrono::duration<double>(Clock::now() - t0).count();
  os.clear();

  // Through the forwarder: the peer's stack, wired to the forwarder's.
  auto peer = *netstack::Stack::create({.addrs = {*proto::parseIPAddr("100.64.0.1")}, .maxPendingTcp = 4096,
                                        .maxPendingTcpPerPeer = 4096});
  routes::ForwarderOptions o;
  o.out = [&](std::span<const uint8_t> p) { (void)peer->inject(p); };
  o.isInternet = [](const proto::IPAddr&) { return true; };
  o.maxConns = static_cast<size_t>(conns) + 16;
  o.maxConnsPerPeer = static_cast<size_t>(conns) + 16;
  const uint16_t port = echo.port();
  o.dial = [port](std::string_view network, std::string_view) -> base::Result<int> {
    if (network != "tcp") return base::fail("tcp only");
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd);
      return base::fail("connection refused");
    }
    return fd;
  };
  auto fwd = *routes::Forwarder::create(std::move(o));
  fwd->set({}, true);
  base::Context ctx = base::Context::background().withCancel();
  std::thread pump([&] {
    std::vector<std::vector<uint8_t>> store(64, std::vector<uint8_t>(1500));
    std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
    std::vector<size_t> sizes(store.size());
    for (;;) {
      auto n = peer->readPackets(ctx, bufs, sizes);
      if (!n) return;
      for (size_t i = 0; i < *n; i++) fwd->handle(std::span(store[i]).first(sizes[i]));
    }
  });

  const int64_t rss0 = rssKiB();
  const size_t threads0 = threads();
  t0 = Clock::now();
  std::vector<std::unique_ptr<netstack::TcpConn>> in;
  const proto::IPPort far(*proto::parseIPAddr("198.51.100.10"), port);
  for (int i = 0; i < conns; i++) {
    auto c = peer->dialTCP(ctx, far);
    if (!c || !(*c)->write(out)) {
      std::fprintf(stderr, "connection %d through the forwarder failed: %s\n", i,
                   c ? "write" : c.error().message().c_str());
      break;
    }
    in.push_back(std::move(*c));
  }
  // Every connection open and its bytes sent: the peak.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const int64_t rssOpen = rssKiB();
  const size_t carried = fwd->active();
  const size_t threadsOpen = threads();
  int fwdOK = echoBack(in, msg);
  double fwdSecs = std::chrono::duration<double>(Clock::now() - t0).count();
  in.clear();

  ctx.cancel();
  peer->close();
  pump.join();
  fwd->close();

  std::printf("connections: %d of %d completed through the forwarder (%d of %d direct), %zu bytes each way\n",
              fwdOK, conns, directOK, conns, bytes);
  std::printf("carried at once: %zu\n", carried);
  std::printf("memory: %+.1f MiB with all open (both stacks and the forwarder) = %.1f KiB per connection\n",
              double(rssOpen - rss0) / 1024, double(rssOpen - rss0) / conns);
  std::printf("threads: %zu before, %zu with all open\n", threads0, threadsOpen);
  std::printf("time: forwarder %.3f s, direct loopback %.3f s, ratio direct/forwarder %.2f\n", fwdSecs, directSecs,
              directSecs / fwdSecs);
  return fwdOK == conns ? 0 : 1;
}
